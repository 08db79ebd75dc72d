// The output file on Linux: an unnamed file (O_TMPFILE) in the final path's folder that
// link() names once it is complete; on a file system without unnamed files, a file of
// the folder's created exclusively under a fresh hidden name. Opened for reading too, so
// that it is judged through the descriptor it was written with. Held under its name by a
// read-only descriptor of the same file: Linux has no sharing modes, so that keeps the
// judged file itself at hand, not its name (docs/linux.md).
#include "output_file.h"

#include <wx/filename.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

const long OutputFile::kDirectoryError = EISDIR;

namespace
{
std::string DescriptorPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// The toolkit's permissions for new files; the umask applies as usual.
constexpr mode_t kNewFileMode = 0666;
// Bounds the loops that race with other processes over a name.
constexpr int kNameAttempts = 100;

// Gives the unnamed file behind fd the final path. link() never follows or replaces
// the entry it creates, so whatever stands there is unlinked first (a link as a link;
// unlink() refuses a directory) and the link retried should another process have put
// something back meanwhile. A process killed between the two steps leaves nothing
// under the final name.
bool LinkIntoPlace(int fd, const char* finalPath)
{
    const std::string self = DescriptorPath(fd);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt)
    {
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, finalPath, AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != EEXIST)
            return false;
        if (unlink(finalPath) != 0 && errno != ENOENT)
            return false;
    }
    errno = EEXIST;
    return false;
}
} // namespace

long OutputFile::CreateTemporary()
{
    wxString folder = wxFileName(m_finalPath).GetPath(wxPATH_GET_VOLUME);
    if (folder.empty())
        folder = ".";
    int fd = open(folder.fn_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kNewFileMode);
    m_removedOnClose = fd >= 0;
    long error = fd < 0 ? errno : 0;
    // File systems without unnamed files get a file created exclusively under a fresh
    // name: never through an existing entry or link, and a name no other process knows.
    if (error == EOPNOTSUPP || error == EISDIR)
    {
        error = EEXIST;
        for (int attempt = 0; error == EEXIST && attempt < kNameAttempts; ++attempt)
        {
            const wxString candidate = TemporaryName();
            fd = open(candidate.fn_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      kNewFileMode);
            error = fd < 0 ? errno : 0;
            if (fd >= 0)
                m_temporaryPath = candidate;
        }
    }
    if (error == 0)
        m_file.Attach(fd);
    return error;
}

long OutputFile::MoveIntoPlace()
{
    const wxCharBuffer finalPath = m_finalPath.fn_str();
    // rename() replaces a link as a link and refuses to replace a directory.
    const bool placed = m_removedOnClose ? LinkIntoPlace(m_file.fd(), finalPath)
                                         : rename(m_temporaryPath.fn_str(), finalPath) == 0;
    return placed ? 0 : errno;
}

long OutputFile::Withdraw()
{
    // unlink() removes a link itself and never a directory.
    const long error = unlink(m_finalPath.fn_str()) == 0 || errno == ENOENT ? 0 : errno;
    m_file.Close();
    if (!m_removedOnClose)
        unlink(m_temporaryPath.fn_str());
    return error;
}

long OutputFile::HoldCommitted(wxFile* held)
{
    // Through the descriptor, not the name, which another process could have changed: the
    // same file, without write access, so that nothing of this process can still write it
    // (nor make its execution fail as busy).
    const int fd = open(DescriptorPath(m_file.fd()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    held->Attach(fd);
    m_file.Close();
    return 0;
}
