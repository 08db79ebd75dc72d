// The output file's portable part: the checks, the log and the temporary name. What a
// platform does with the file is in linux/ and windows/.
#include "output_file.h"

#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>

#include <random>

namespace
{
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
    if (!m_file.IsOpened())
        return;
    if (m_unfinished == Unfinished::RemovesEntry)
        Withdraw();
    else
        Discard();
}

bool OutputFile::Open()
{
    // Only checked here so that nothing is downloaded in vain; Commit never replaces one.
    const long error = IsDirectoryEntry(m_finalPath) ? kDirectoryError : CreateTemporary();
    if (error != 0)
        LogCannotOpen(m_finalPath, error);
    return error == 0;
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

std::unique_ptr<HeldInstaller> OutputFile::CommitAndHold(std::unique_ptr<DownloadFolderLock> lock)
{
    long error = MoveIntoPlace();
    std::unique_ptr<HeldInstaller> held(new HeldInstaller(m_finalPath, std::move(lock)));
    if (error == 0)
        error = HoldCommitted(held.get());
    if (error != 0)
    {
        LogCannotOpen(m_finalPath, error);
        return nullptr;
    }
    return held;
}

void OutputFile::Discard()
{
    m_file.Close();
    if (!m_removedOnClose)
        wxRemoveFile(m_temporaryPath);
}

wxString OutputFile::TemporaryName() const
{
    static std::mt19937 generator{std::random_device{}()};
    wxFileName name(m_finalPath);
    name.SetFullName(
        wxString::Format(".%s.%08x.part", name.GetFullName(), static_cast<unsigned>(generator())));
    return name.GetFullPath();
}
