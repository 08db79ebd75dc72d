// The ends of a run in front of the user: handing the installer to the desktop
// (with its own notice when refused) and the installation-error notice. Notices are
// modal and block until dismissed; the manifest nodes passed in stay the caller's.
#pragma once

#include <wx/string.h>
#include <wx/xml/xml.h>

// Asks the desktop shell to open the file and returns at once when it accepts.
// When it refuses, shows the launch-failure notice and returns false after the
// user has dismissed it.
bool LaunchFile(const wxString& path, const wxString& parameters,
                const wxString* workingDirectory, int showCommand);

// Shows the text of the manifest's "Error" element when it is usable; does nothing
// otherwise (no such direct child of root, empty text, the word "nothing").
void ShowInstallationError(wxXmlNode* root);

