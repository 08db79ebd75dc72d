#include "notices.h"

#include "manifest.h"
#include "shell.h"

#include <wx/intl.h>
#include <wx/msgdlg.h>

bool LaunchFile(const wxString& path, const wxString& parameters,
                const wxString* workingDirectory, int showCommand)
{
    if (ShellOpenFile(path, parameters, workingDirectory, showCommand))
        return true;
    // The body is used as written; only the caption is translated.
    ShowNativeErrorBox(wxString::Format(L"Failed to launch:\n%s", path),
                       wxGetTranslation("Notice"));
    return false;
}

void ShowInstallationError(wxXmlNode* root)
{
    wxString text;
    if (!FindErrorText(root, &text))
        return;
    // The manifest's text is shown as it stands; only the caption is translated.
    wxMessageBox(text, wxGetTranslation("Installation error"), wxOK | wxCENTRE, nullptr);
}

