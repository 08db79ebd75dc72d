// One run at a time per download folder where a name is given: from the moment a run puts
// a file under a name there until it is done with that name (the desktop has the installer,
// the manifest has been read), no other run of the program names anything in the folder.
// Writes nothing into the folder (Linux: flock on the folder's own descriptor; Windows: a
// named mutex keyed by the folder's path); the system lets go of it when a process dies.
#pragma once

#include <wx/string.h>

class DownloadFolderLock
{
public:
    DownloadFolderLock() = default;
    ~DownloadFolderLock();
    DownloadFolderLock(const DownloadFolderLock&) = delete;
    DownloadFolderLock& operator=(const DownloadFolderLock&) = delete;

    // Waits up to waitSeconds for the folder's turn. False when another run kept it that
    // long, or the system gives no lock. A folder that is missing (Linux: cannot be opened)
    // holds no other run's names: taken at once.
    bool Take(const wxString& folder, long waitSeconds);

private:
    void* m_handle = nullptr; // Windows: the mutex, owned once taken
    int m_descriptor = -1;    // Linux: the folder, locked once taken
};
