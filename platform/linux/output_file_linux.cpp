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
#include <poll.h>
#include <string>
#include <sys/inotify.h>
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
    // rename() replaces a link as a link, refuses to replace a directory, and leaves the
    // final path naming the old entry or the new one at every moment, never nothing.
    if (!m_removedOnClose)
        return rename(m_temporaryPath.fn_str(), finalPath) == 0 ? 0 : errno;
    // link() never replaces an entry, so the unnamed file gets a fresh hidden name first.
    // A process killed between the two steps leaves the file under that name, already
    // judged, never under the final one.
    const std::string self = DescriptorPath(m_file.fd());
    for (int attempt = 0; attempt < kNameAttempts; ++attempt)
    {
        const wxString candidate = TemporaryName();
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.fn_str(), AT_SYMLINK_FOLLOW) != 0)
        {
            if (errno == EEXIST)
                continue;
            return errno;
        }
        if (rename(candidate.fn_str(), finalPath) == 0)
            return 0;
        const long error = errno;
        unlink(candidate.fn_str());
        return error;
    }
    return EEXIST;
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

long OutputFile::HoldCommitted(HeldInstaller* held)
{
    // Through the descriptor, not the name, which another process could have changed: the
    // same file, without write access, so that nothing of this process can still write it
    // (nor make its execution fail as busy).
    const int fd = open(DescriptorPath(m_file.fd()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    held->m_file.Attach(fd);
    m_file.Close();
    // Watched from now on, after this process's own openings: the next one is the handler's.
    held->m_openings = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (held->m_openings < 0)
        return errno;
    if (inotify_add_watch(held->m_openings, DescriptorPath(fd).c_str(), IN_OPEN) < 0)
        return errno;
    return 0;
}

HeldInstaller::~HeldInstaller()
{
    if (m_openings >= 0)
        close(m_openings);
}

void HeldInstaller::AwaitOpening(long waitSeconds)
{
    // Any event of the watch is an opening of the file.
    pollfd watch{m_openings, POLLIN, 0};
    while (poll(&watch, 1, static_cast<int>(waitSeconds * 1000)) < 0 && errno == EINTR)
        continue;
}
