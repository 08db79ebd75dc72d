// A download's output file that exists under its final name only once it is complete.
// Open makes a new file in the final path's folder, never opening an entry that is
// already there (on Linux the file has no name at all until Commit, so a process killed
// mid-download leaves nothing); Commit moves it to the final path, replacing whatever
// entry stands there, a link as a link. An uncommitted file is removed when destroyed.
#pragma once

#include <wx/file.h>
#include <wx/string.h>

class OutputFile
{
public:
    explicit OutputFile(const wxString& finalPath) : m_finalPath(finalPath) {}
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // False, with the toolkit's "can't open file '%s'" logged for the final path, when
    // the folder takes no new file or a directory stands at the final path.
    bool Open();
    // Where the body is written while the download runs.
    wxFile& File() { return m_file; }
    // Closes the file and puts it in place. False, logged like Open, when it cannot be
    // put there; the file is then gone.
    bool Commit();

private:
    void Discard();

    wxString m_finalPath;
    wxString m_temporaryPath; // empty while the file has no name
    wxFile m_file;
};
