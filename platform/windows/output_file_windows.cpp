#include "output_file.h"

#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>

#include <fcntl.h>
#include <io.h>
#include <random>
#include <windows.h>

namespace
{
// Bounds the loop that races with other processes over a name.
constexpr int kNameAttempts = 100;

void LogCannotOpen(const wxString& path, DWORD error)
{
    SetLastError(error);
    wxLogSysError(_("can't open file '%s'"), path);
}

bool IsDirectoryEntry(const wxString& path)
{
    const DWORD attributes = GetFileAttributesW(path.wc_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// "folder\name.1a2b3c4d.part", beside the final path.
wxString TemporaryNameFor(const wxString& finalPath)
{
    static std::mt19937 generator{std::random_device{}()};
    wxFileName name(finalPath);
    name.SetFullName(
        wxString::Format("%s.%08x.part", name.GetFullName(), static_cast<unsigned>(generator())));
    return name.GetFullPath();
}
} // namespace

OutputFile::~OutputFile()
{
    Discard();
}

bool OutputFile::Open()
{
    // Only checked here so that nothing is downloaded in vain; Commit never replaces one.
    if (IsDirectoryEntry(m_finalPath))
    {
        LogCannotOpen(m_finalPath, ERROR_ACCESS_DENIED);
        return false;
    }
    for (int attempt = 0; attempt < kNameAttempts; ++attempt)
    {
        // CREATE_NEW never opens an existing entry, a link included.
        const wxString candidate = TemporaryNameFor(m_finalPath);
        const HANDLE handle = CreateFileW(candidate.wc_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
        {
            if (GetLastError() == ERROR_FILE_EXISTS)
                continue;
            break;
        }
        // The toolkit's file class works on the C runtime's descriptors.
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
        if (fd < 0)
        {
            const DWORD error = GetLastError();
            CloseHandle(handle);
            DeleteFileW(candidate.wc_str());
            LogCannotOpen(m_finalPath, error);
            return false;
        }
        m_temporaryPath = candidate;
        m_file.Attach(fd);
        return true;
    }
    LogCannotOpen(m_finalPath, GetLastError());
    return false;
}

bool OutputFile::Commit()
{
    m_file.Close();
    // Replaces a link as a link; a directory is never replaced.
    if (!MoveFileExW(m_temporaryPath.wc_str(), m_finalPath.wc_str(), MOVEFILE_REPLACE_EXISTING))
    {
        const DWORD error = GetLastError();
        Discard();
        LogCannotOpen(m_finalPath, error);
        return false;
    }
    m_temporaryPath.clear();
    return true;
}

void OutputFile::Discard()
{
    if (m_file.IsOpened())
        m_file.Close();
    if (!m_temporaryPath.empty())
        DeleteFileW(m_temporaryPath.wc_str());
    m_temporaryPath.clear();
}
