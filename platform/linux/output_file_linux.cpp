#include "output_file.h"

#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// The toolkit's permissions for new files; the umask applies as usual.
constexpr mode_t kNewFileMode = 0666;
// Bounds the loops that race with other processes over a name.
constexpr int kNameAttempts = 100;

void LogCannotOpen(const wxString& path, int error)
{
    errno = error;
    wxLogSysError(_("can't open file '%s'"), path);
}

bool IsDirectoryEntry(const char* path)
{
    struct stat entry;
    return lstat(path, &entry) == 0 && S_ISDIR(entry.st_mode);
}

// "folder/.name.1a2b3c4d.part": hidden, beside the final path.
wxString TemporaryNameFor(const wxString& finalPath)
{
    static std::mt19937 generator{std::random_device{}()};
    wxFileName name(finalPath);
    name.SetFullName(
        wxString::Format(".%s.%08x.part", name.GetFullName(), static_cast<unsigned>(generator())));
    return name.GetFullPath();
}

// A file of the folder's that no other process can know: created exclusively under a
// fresh name, never through an existing entry or link. -1 with errno set on failure.
int CreateNamedFile(const wxString& finalPath, wxString* temporaryPath)
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt)
    {
        const wxString candidate = TemporaryNameFor(finalPath);
        const int fd = open(candidate.fn_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            kNewFileMode);
        if (fd >= 0)
            *temporaryPath = candidate;
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Gives the unnamed file behind fd the final path. link() never follows or replaces
// the entry it creates, so whatever stands there is unlinked first (a link as a link)
// and the link retried should another process have put something back meanwhile. A
// process killed between the two steps leaves nothing under the final name.
bool LinkIntoPlace(int fd, const char* finalPath)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt)
    {
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, finalPath, AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != EEXIST)
            return false;
        if (IsDirectoryEntry(finalPath))
        {
            errno = EISDIR;
            return false;
        }
        if (unlink(finalPath) != 0 && errno != ENOENT)
            return false;
    }
    errno = EEXIST;
    return false;
}
} // namespace

OutputFile::~OutputFile()
{
    Discard();
}

bool OutputFile::Open()
{
    const wxCharBuffer finalPath = m_finalPath.fn_str();
    // Only checked here so that nothing is downloaded in vain; Commit never replaces one.
    if (IsDirectoryEntry(finalPath))
    {
        LogCannotOpen(m_finalPath, EISDIR);
        return false;
    }
    wxString folder = wxFileName(m_finalPath).GetPath(wxPATH_GET_VOLUME);
    if (folder.empty())
        folder = ".";
    int fd = open(folder.fn_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFileMode);
    // Filesystems without unnamed files give the file a hidden name of its own instead.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR))
        fd = CreateNamedFile(m_finalPath, &m_temporaryPath);
    if (fd < 0)
    {
        LogCannotOpen(m_finalPath, errno);
        return false;
    }
    m_file.Attach(fd);
    return true;
}

bool OutputFile::Commit()
{
    const wxCharBuffer finalPath = m_finalPath.fn_str();
    // rename() replaces a link as a link and refuses to replace a directory.
    const bool placed = m_temporaryPath.empty()
                            ? LinkIntoPlace(m_file.fd(), finalPath)
                            : rename(m_temporaryPath.fn_str(), finalPath) == 0;
    const int error = errno;
    if (placed)
        m_temporaryPath.clear();
    m_file.Close();
    if (!placed)
    {
        Discard();
        LogCannotOpen(m_finalPath, error);
    }
    return placed;
}

void OutputFile::Discard()
{
    if (m_file.IsOpened())
        m_file.Close();
    if (!m_temporaryPath.empty())
        unlink(m_temporaryPath.fn_str());
    m_temporaryPath.clear();
}
