// The desktop services used at the end of a run: the shell's "open" action for a
// file and the native modal message box. Both block only as long as the desktop
// needs to accept the request or the user needs to dismiss the box; neither waits
// for the opened file's handler. Paths are not checked here.
#pragma once

#include <wx/string.h>

// The Windows show command SW_SHOW, which the installer is opened with.
constexpr int kShowCommandShow = 5;

// Asks the desktop to open the file with its registered handler, without waiting for
// the handler. True when the desktop accepted the request. The file is handed over
// as a file, never through a command line. Where the desktop has no such notions
// (Linux), parameters, working directory and show command are not used: the
// handler's own registration decides how it starts.
bool ShellOpenFile(const wxString& path, const wxString& parameters,
                   const wxString* workingDirectory, int showCommand);

// A native modal box passing no owner, with the error icon and one OK button.
void ShowNativeErrorBox(const wxString& body, const wxString& caption);

// Makes the desktop's message boxes show the icon of their kind (error, information,
// ...) where the desktop leaves it out, as GTK 3 does. Call once after the toolkit
// has started, before the first box; later calls do nothing.
void EnableMessageBoxIcons();
