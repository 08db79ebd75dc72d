// The output file on Windows: a new file under a temporary name beside the final path,
// marked for deletion from the moment it exists, so that the system removes it when its
// handle closes, also when the process is killed. Commit takes the mark back and renames
// the file through its handle. A file system that refuses the mark keeps the file as a
// plain one under its temporary name, which is then removed by name. The handle reads
// too, so that the file is judged through it, and shares reading only.
#include "output_file.h"
#include "file_by_handle.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

const long OutputFile::kDirectoryError = ERROR_ACCESS_DENIED;

namespace
{
// Bounds the loop that races with other processes over a name.
constexpr int kNameAttempts = 100;

HANDLE HandleOf(const wxFile& file)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(file.fd()));
}
} // namespace

long OutputFile::CreateTemporary()
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt)
    {
        const wxString candidate = TemporaryName();
        const HANDLE handle = CreateNewWithDeleteAccess(candidate);
        if (handle == INVALID_HANDLE_VALUE)
        {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS)
                continue;
            return error;
        }
        m_temporaryPath = candidate;
        m_removedOnClose = MarkForDeletion(handle, true);
        // The toolkit's file class works on the C runtime's descriptors.
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
        if (fd < 0)
        {
            CloseHandle(handle);
            if (!m_removedOnClose)
                DeleteFileW(candidate.wc_str());
            return ERROR_TOO_MANY_OPEN_FILES;
        }
        m_file.Attach(fd);
        return 0;
    }
    return ERROR_FILE_EXISTS;
}

long OutputFile::MoveIntoPlace()
{
    const HANDLE handle = HandleOf(m_file);
    if (m_removedOnClose && !MarkForDeletion(handle, false))
        return GetLastError();
    if (RenameOver(handle, m_finalPath))
        return 0;
    const DWORD error = GetLastError();
    if (m_removedOnClose)
        MarkForDeletion(handle, true);
    return error;
}

long OutputFile::Withdraw()
{
    // The file takes the place of the entry at the final path, the one way to remove it
    // as an entry under Wine as well, and is removed there. It is emptied first: for the
    // moment it stands there unmarked, a killed process would leave an empty file, not
    // part of a download.
    const HANDLE handle = HandleOf(m_file);
    FILE_END_OF_FILE_INFO empty{};
    SetFileInformationByHandle(handle, FileEndOfFileInfo, &empty, sizeof empty);
    // The move fails while another program holds the entry open without delete sharing,
    // and on a read-only file, whose mark is left alone: it is not the program's to change.
    const long error = MoveIntoPlace();
    if (error == 0)
    {
        m_temporaryPath = m_finalPath;
        m_removedOnClose = MarkForDeletion(handle, true);
    }
    m_file.Close();
    if (!m_removedOnClose)
        DeleteFileW(m_temporaryPath.wc_str());
    return error;
}

long OutputFile::HoldCommitted(HeldInstaller* held)
{
    // A handle that denies write sharing cannot be opened while the written one, which
    // writes, is open, and the shell and the loader need that one gone. So a bridge that
    // shares everything is opened from it, the written one closed, and the holder, which
    // shares reading only, opened from the bridge: the same file, never looked up by name.
    // The holder's opening fails if anything took write or delete access in between.
    const HANDLE bridge = ReOpenFile(HandleOf(m_file), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (bridge == INVALID_HANDLE_VALUE)
        return GetLastError();
    m_file.Close();
    const HANDLE holder = ReOpenFile(bridge, GENERIC_READ, FILE_SHARE_READ, 0);
    const DWORD error = holder == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    CloseHandle(bridge);
    if (error != 0)
        return error;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(holder), _O_RDONLY | _O_BINARY);
    if (fd < 0)
    {
        CloseHandle(holder);
        return ERROR_TOO_MANY_OPEN_FILES;
    }
    held->m_file.Attach(fd);
    return 0;
}

HeldInstaller::~HeldInstaller() = default;

void HeldInstaller::AwaitOpening(long)
{
    // The shell has created the installer's process from the file before it answered.
}
