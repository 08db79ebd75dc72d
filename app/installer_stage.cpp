#include "installer_stage.h"

#include "bootstrap.h"
#include "download.h"
#include "installer_trust.h"
#include "manifest.h"
#include "notices.h"
#include "output_file.h"
#include "progress_dialog.h"
#include "shell.h"

#include <optional>

namespace
{
// The check a downloaded installer must pass before the desktop may open it: trust/ decides,
// the pinned digest and the build's publishers included.
bool VerifyInstallerSignature(const wxString& path, const std::optional<Sha256Digest>& pin)
{
    return JudgeInstallerForThisBuild(path, pin) == InstallerRefusal::None;
}

// Downloads and checks the installer. True only for a file that may be opened; a rejected
// file is removed, so only a verified installer stays on disk.
bool AcquireVerifiedInstaller(const wxString& address, const std::optional<Sha256Digest>& pin,
                              const wxString& installerPath, const wxString& productName,
                              const wxIcon& icon)
{
    OpenProgressDialog(productName, icon);
    if (!DownloadToFile(address, installerPath, ReportProgress, g_progressDialog))
        return false;
    if (!VerifyInstallerSignature(installerPath, pin))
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
    // A pin that is not one digest must never mean "no check": nothing is downloaded then.
    std::optional<Sha256Digest> pin;
    if (FindInstallerAddress(root, &address) && ReadPinnedDigest(root, &pin) &&
        AcquireVerifiedInstaller(address, pin, installerPath, ProductDisplayName(root), icon))
    {
        CloseProgressDialog();
        LaunchFile(installerPath, wxString(), nullptr, kShowCommandShow);
        return;
    }
    CloseProgressDialog();
    ShowInstallationError(root);
}
