// The output file's portable part: the checks, the log and the temporary name. What a
// platform does with the file is in linux/ and windows/.
#include "output_file.h"

#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <random>

namespace
{
// A virus scanner opens a new file to look at it and holds it without delete sharing for
// moments; a few tries a quarter of a second apart outlast that without keeping the user
// waiting long for an entry that will not go.
constexpr int kRemovalAttempts = 5;
constexpr unsigned long kRemovalPauseMs = 250;

void LogCannotOpen(const wxString& path, long error)
{
    wxLogSysError(error, _("can't open file '%s'"), path);
}

// A directory entry itself; a link to a directory is not one.
bool IsDirectoryEntry(const wxString& path)
{
    return wxFileName::Exists(path, wxFILE_EXISTS_DIR | wxFILE_EXISTS_NO_FOLLOW);
}
} // namespace

OutputFile::~OutputFile()
{
    // Commit closes the file; one still open belongs to a download that failed, which
    // reports no more than that.
    if (m_file.IsOpened())
        Withdraw();
}

bool OutputFile::Open()
{
    const long error = MakeFile();
    if (error != 0)
        LogCannotOpen(m_finalPath, error);
    return error == 0;
}

long OutputFile::MakeFile()
{
    // Only checked here so that nothing is downloaded in vain; Commit never replaces one.
    return IsDirectoryEntry(m_finalPath) ? kDirectoryError : CreateTemporary();
}

bool OutputFile::Commit()
{
    const long error = MoveIntoPlace();
    if (error != 0)
    {
        LogCannotOpen(m_finalPath, error);
        return false;
    }
    m_file.Close();
    return true;
}

wxString OutputFile::TemporaryName() const
{
    static std::mt19937 generator{std::random_device{}()};
    wxFileName name(m_finalPath);
    name.SetFullName(
        wxString::Format(".%s.%08x.part", name.GetFullName(), static_cast<unsigned>(generator())));
    return name.GetFullPath();
}

void RemoveEntryThroughOutputFile(const wxString& path)
{
    // An output file that is made and never committed takes the entry with it.
    long error = 0;
    for (int attempt = 0; attempt < kRemovalAttempts; ++attempt)
    {
        if (attempt > 0)
            wxMilliSleep(kRemovalPauseMs);
        OutputFile entry(path);
        error = entry.MakeFile();
        if (error == 0)
            error = entry.Withdraw();
        if (error == 0)
            return;
    }
    // The toolkit's own text for a file that wxRemoveFile cannot remove.
    wxLogSysError(error, _("File '%s' couldn't be removed"), path);
}
