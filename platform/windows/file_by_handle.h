// Changes to a file made through its open handle, never through a name, so that a link
// standing at a name is never followed, under Wine as well. The handle needs DELETE
// access, which CreateNewWithDeleteAccess gives.
#pragma once

#include <wx/string.h>

#include <windows.h>

// A new file at path for writing and reading back, shared for reading only, or
// INVALID_HANDLE_VALUE with the system's error. Never opens an existing entry, a link
// included.
HANDLE CreateNewWithDeleteAccess(const wxString& path);

// Marks the file to be removed by the system when its last handle closes, or takes the
// mark back; unlike FILE_FLAG_DELETE_ON_CLOSE, the mark can be taken back.
bool MarkForDeletion(HANDLE file, bool marked);

// Moves the file to path, replacing the entry there as an entry: a link itself, never
// what it points to. A directory is never replaced. (Removing a Unix link by name under
// Wine, with DeleteFileW or a handle opened with FILE_FLAG_OPEN_REPARSE_POINT, which Wine
// ignores, removes what it points to.)
bool RenameOver(HANDLE file, const wxString& path);
