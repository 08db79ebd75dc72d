// The download folder's lock on Linux: flock on a descriptor of the folder itself, so that
// no lock file is ever written there; not inherited by the desktop's handler.
#include "download_folder_lock.h"

#include <wx/utils.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{
constexpr unsigned long kPollMs = 20;
}

DownloadFolderLock::~DownloadFolderLock()
{
    if (m_descriptor >= 0)
        close(m_descriptor); // lets go of the lock
}

bool DownloadFolderLock::Take(const wxString& folder, long waitSeconds)
{
    // A folder that cannot be opened takes no file, from another run neither: there is
    // nothing to wait for, and what the run then tries fails and is logged as without it.
    const int descriptor = open(folder.fn_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return true;
    // flock cannot wait for a while only: it is asked again until the time is up.
    for (long waited = 0;; waited += kPollMs)
    {
        if (flock(descriptor, LOCK_EX | LOCK_NB) == 0)
        {
            m_descriptor = descriptor;
            return true;
        }
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= waitSeconds * 1000)
            break;
        wxMilliSleep(kPollMs);
    }
    close(descriptor);
    return false;
}
