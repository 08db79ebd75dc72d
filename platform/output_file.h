// A download's output file, and the one owner of what stands at the download's path.
// The body gets the final name only when Commit puts it there, replacing whatever entry
// stands there, a link as a link; until then no name shows it and a process killed
// mid-download leaves nothing. An opened file that is never committed goes; by default
// it takes the entry at the final path with it, so that a failed download leaves nothing
// there either.
#pragma once

#include "download_folder_lock.h"

#include <wx/file.h>
#include <wx/string.h>

#include <memory>

// An accepted file under its final name that nobody can write, replace or delete while it
// is held (Linux: as far as the system allows, docs/linux.md), and the lock of its folder,
// so that no other run names a file there meanwhile. Dropping it lets go of both; the file
// stays.
class HeldInstaller
{
public:
    HeldInstaller(const wxString& path, std::unique_ptr<DownloadFolderLock> lock)
        : m_path(path), m_lock(std::move(lock)) {}
    ~HeldInstaller();
    HeldInstaller(const HeldInstaller&) = delete;
    HeldInstaller& operator=(const HeldInstaller&) = delete;

    const wxString& Path() const { return m_path; }
    // The read-only descriptor (Windows: a handle without write or delete sharing) that
    // holds the file.
    wxFile& File() { return m_file; }
    // Once the desktop has accepted the request: waits up to waitSeconds until its handler
    // has opened the file, so that it opens this file under the name and not one another
    // run puts there next. Windows' shell has opened it before it answers; the Linux
    // desktop starts a handler that opens it by name later, which is waited for.
    void AwaitOpening(long waitSeconds);

private:
    friend class OutputFile;

    wxString m_path;
    std::unique_ptr<DownloadFolderLock> m_lock; // released after the file
    wxFile m_file;
    int m_openings = -1; // Linux: an inotify descriptor that reports the file's openings
};

class OutputFile
{
public:
    // What an uncommitted file does to the entry at the final path: takes it with it, or
    // leaves it (an installer: what stands there was accepted by a run, perhaps another's
    // being handed to the desktop right now).
    enum class Unfinished
    {
        RemovesEntry,
        LeavesEntry,
    };

    explicit OutputFile(const wxString& finalPath, Unfinished unfinished = Unfinished::RemovesEntry)
        : m_finalPath(finalPath), m_unfinished(unfinished) {}
    // Unless committed, an opened file goes; with RemovesEntry together with the entry at
    // the final path: a link as a link, never what it points to; a directory is left alone.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Makes a new file in the final path's folder, never opening an entry that is already
    // there. False, with the toolkit's "can't open file '%s'" logged for the final path,
    // when the folder takes no new file or a directory stands at the final path; nothing
    // is removed then.
    bool Open();
    const wxString& FinalPath() const { return m_finalPath; }
    // A name for the platform's checks of the uncommitted file: its temporary name, or the
    // final path while it has none (an unnamed file). Never what the file is read through.
    const wxString& WrittenName() const { return m_temporaryPath.empty() ? m_finalPath : m_temporaryPath; }
    // Where the body is written while the download runs, and read back through the same
    // descriptor (Windows: handle) to be judged before it has a name.
    wxFile& File() { return m_file; }
    // Puts the file at the final path and closes it. False, logged like Open, when it
    // cannot be put there; it then stays uncommitted.
    bool Commit();
    // Commit, then hold the file under its name as HeldInstaller says, with lock (taken by
    // the caller before). Null, logged like Open, when it cannot be put there or held; a
    // file named but not held stays.
    std::unique_ptr<HeldInstaller> CommitAndHold(std::unique_ptr<DownloadFolderLock> lock);

private:
    // The platform's part, one source each, answering 0 or the system's error code.
    // Withdraw moves the uncommitted file over the entry at the final path, or removes
    // that entry, and then closes and removes the file; it answers for the entry.
    // HoldCommitted reopens the committed file read-only into held and closes File().
    long CreateTemporary();
    long MoveIntoPlace();
    long Withdraw();
    long HoldCommitted(HeldInstaller* held);
    // Closes an uncommitted file without touching the final path.
    void Discard();

    // ".NAME.1a2b3c4d.part" beside the final path, new each time; a dot name is hidden on
    // Linux and under Wine.
    wxString TemporaryName() const;

    static const long kDirectoryError; // the system's code for "a directory is there"

    wxString m_finalPath;
    Unfinished m_unfinished;
    wxString m_temporaryPath;     // the file's own name while it has one
    bool m_removedOnClose = false; // by the system, should the process die
    wxFile m_file;
};
