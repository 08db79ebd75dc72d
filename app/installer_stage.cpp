#include "installer_stage.h"

#include "bootstrap.h"
#include "download.h"
#include "manifest.h"
#include "notices.h"
#include "output_file.h"
#include "progress_dialog.h"
#include "shell.h"

namespace
{
// Downloads and checks the installer; true only for a file that may be opened.
// A rejected file is removed: only a verified installer stays on disk.
bool AcquireVerifiedInstaller(const wxString& address, const wxString& installerPath,
                              const wxString& productName, const wxIcon& icon)
{
    OpenProgressDialog(productName, icon);
    if (!DownloadToFile(address, installerPath, ReportProgress, g_progressDialog))
        return false;
    if (!VerifyInstallerSignature(installerPath))
    {
        RemoveEntryThroughOutputFile(installerPath);
        return false;
    }
    return true;
}
} // namespace

void RunInstallerStage(wxXmlNode* root, const wxString& downloadFolder, const wxIcon& icon)
{
    const wxString installerPath = PathInFolder(downloadFolder, kInstallerFileName);
    wxString address;
    if (FindInstallerAddress(root, &address) &&
        AcquireVerifiedInstaller(address, installerPath, ProductDisplayName(root), icon))
    {
        CloseProgressDialog();
        LaunchFile(installerPath, wxString(), nullptr, kShowCommandShow);
        return;
    }
    CloseProgressDialog();
    ShowInstallationError(root);
}
