// A download's output file, and the one owner of what stands at the download's path.
// The body gets the final name only when Commit puts it there, replacing whatever entry
// stands there, a link as a link; until then no name shows it and a process killed
// mid-download leaves nothing. An opened file that is never committed takes the entry
// at the final path with it, so that a failed download leaves nothing there either.
#pragma once

#include <wx/file.h>
#include <wx/string.h>

class OutputFile
{
public:
    explicit OutputFile(const wxString& finalPath) : m_finalPath(finalPath) {}
    // Unless committed, an opened file is removed together with the entry at the final
    // path: a link as a link, never what it points to; a directory is left alone.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Makes a new file in the final path's folder, never opening an entry that is already
    // there. False, with the toolkit's "can't open file '%s'" logged for the final path,
    // when the folder takes no new file or a directory stands at the final path; nothing
    // is removed then.
    bool Open();
    // Where the body is written while the download runs.
    wxFile& File() { return m_file; }
    // Puts the file at the final path and closes it. False, logged like Open, when it
    // cannot be put there; it then stays uncommitted.
    bool Commit();

private:
    friend void RemoveEntryThroughOutputFile(const wxString& path);

    // Open without the log: the directory check, then the platform's CreateTemporary.
    long MakeFile();

    // The platform's part, one source each, answering 0 or the system's error code.
    // Withdraw moves the uncommitted file over the entry at the final path, or removes
    // that entry, and then closes and removes the file; it answers for the entry.
    long CreateTemporary();
    long MoveIntoPlace();
    long Withdraw();

    // ".NAME.1a2b3c4d.part" beside the final path, new each time; a dot name is hidden on
    // Linux and under Wine.
    wxString TemporaryName() const;

    static const long kDirectoryError; // the system's code for "a directory is there"

    wxString m_finalPath;
    wxString m_temporaryPath;     // the file's own name while it has one
    bool m_removedOnClose = false; // by the system, should the process die
    wxFile m_file;
};

// Removes the entry at path the way a failed download does: it makes an output file
// there and drops it uncommitted, which takes the entry with it, a link as a link, never
// what it points to. Tried a few times over about a second; when the entry still stands
// (no file can be made in the folder, a directory stands there, another program holds
// the file open without delete sharing, the file is read-only), the toolkit's
// "File '%s' couldn't be removed" is logged as an error with the system's reason.
void RemoveEntryThroughOutputFile(const wxString& path);
