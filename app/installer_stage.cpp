#include "installer_stage.h"

#include "bootstrap.h"
#include "download.h"
#include "installer_digest.h"
#include "manifest.h"
#include "notices.h"
#include "output_file.h"
#include "progress_dialog.h"
#include "shell.h"

namespace
{
// The digest the manifest pins the installer to, if it names one. True without one; false
// for a "Sha256" element whose text is not a digest, which must never mean "no check".
bool FindPinnedDigest(wxXmlNode* root, bool* pinned, Sha256Digest* digest)
{
    wxString text;
    *pinned = FindInstallerDigest(root, &text);
    return !*pinned || ParseSha256Hex(std::string(text.utf8_str()), digest);
}

// Downloads and checks the installer: its digest first when the manifest pins one, then
// its signature. True only for a file that may be opened; a rejected file is removed, so
// only a verified installer stays on disk.
bool AcquireVerifiedInstaller(const wxString& address, const Sha256Digest* pinnedDigest,
                              const wxString& installerPath, const wxString& productName,
                              const wxIcon& icon)
{
    OpenProgressDialog(productName, icon);
    if (!DownloadToFile(address, installerPath, ReportProgress, g_progressDialog))
        return false;
    if ((pinnedDigest && !FileHasSha256(installerPath, *pinnedDigest)) ||
        !VerifyInstallerSignature(installerPath))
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
    bool pinned = false;
    Sha256Digest digest;
    if (FindInstallerAddress(root, &address) && FindPinnedDigest(root, &pinned, &digest) &&
        AcquireVerifiedInstaller(address, pinned ? &digest : nullptr, installerPath,
                                 ProductDisplayName(root), icon))
    {
        CloseProgressDialog();
        LaunchFile(installerPath, wxString(), nullptr, kShowCommandShow);
        return;
    }
    CloseProgressDialog();
    ShowInstallationError(root);
}
