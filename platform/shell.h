// The desktop services used at the end of a run: the shell's "open" action for a
// file and the native modal message box. Both block only as long as the desktop
// needs to accept the request or the user needs to dismiss the box.
#pragma once

#include <wx/string.h>

// The Windows show command SW_SHOW, which the installer is opened with.
constexpr int kShowCommandShow = 5;

// Asks the desktop to open the file with its registered handler, without waiting for
// the handler. True when the desktop accepted the request.
bool ShellOpenFile(const wxString& path, const wxString& parameters,
                   const wxString* workingDirectory, int showCommand);

// A native modal box with no owner, the error icon and one OK button.
void ShowNativeErrorBox(const wxString& body, const wxString& caption);
