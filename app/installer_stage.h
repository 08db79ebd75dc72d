// The second half of a run: decides from the manifest whether an installer is offered,
// downloads it under the progress window, checks its signature and hands it to the
// desktop, or ends with the manifest's error text. Blocks until the run is over.
// root, downloadFolder and icon are borrowed; the progress window is gone on return.
#pragma once

#include <wx/icon.h>
#include <wx/string.h>
#include <wx/xml/xml.h>

void RunInstallerStage(wxXmlNode* root, const wxString& downloadFolder, const wxIcon& icon);
