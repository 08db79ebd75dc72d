// The download folder's lock on Windows: a mutex of the session named by the SHA-256 of
// the folder's path in upper case (paths are compared without case; a mutex name holds
// no backslash and is limited in length). Not inherited by the programs the shell starts;
// a run that dies leaves it abandoned, which the next one takes.
#include "download_folder_lock.h"
#include "file_sha256.h"

#include <windows.h>

DownloadFolderLock::~DownloadFolderLock()
{
    if (m_handle)
    {
        ReleaseMutex(m_handle);
        CloseHandle(m_handle);
    }
}

bool DownloadFolderLock::Take(const wxString& folder, long waitSeconds)
{
    const wxString key = folder.Upper();
    Sha256Hasher hasher;
    Sha256Digest digest;
    if (!hasher.Add(key.wc_str(), key.length() * sizeof(wchar_t)) || !hasher.Finish(&digest))
        return false;
    wxString name = "Local\\StowlineDownloadFolder-";
    for (const unsigned char byte : digest)
        name += wxString::Format("%02x", byte);
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, name.wc_str());
    if (!mutex)
        return false;
    const DWORD waited = WaitForSingleObject(mutex, static_cast<DWORD>(waitSeconds) * 1000);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED)
    {
        CloseHandle(mutex);
        return false;
    }
    m_handle = mutex;
    return true;
}
