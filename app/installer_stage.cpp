#include "installer_stage.h"

#include "manifest.h"
#include "notices.h"
#include "progress_dialog.h"
#include "shell.h"

void RunInstallerStage(const wxString& manifestAddress, const wxString& downloadFolder,
                       const wxIcon& icon)
{
    RoadHooks hooks;
    hooks.progressFunction = ReportProgress;
    hooks.installerOffered = [&hooks, &icon](wxXmlNode* root) {
        OpenProgressDialog(ProductDisplayName(root), icon);
        hooks.progressContext = g_progressDialog;
    };
    RoadOutcome outcome;
    WalkRoad(manifestAddress, downloadFolder, hooks, &outcome);

    switch (outcome.stop)
    {
    case RoadStop::ManifestNotDownloaded:
    case RoadStop::ManifestNotRead:
        return; // nothing is shown
    case RoadStop::Ready:
        CloseProgressDialog();
        // Held until the desktop's handler has it: until then no other run names a file there.
        if (LaunchFile(outcome.installer->Path(), wxString(), nullptr, kShowCommandShow))
            outcome.installer->AwaitOpening(kFolderTurnSeconds);
        outcome.installer.reset();
        return;
    case RoadStop::NoInstallerOffered:
    case RoadStop::InstallerNotDownloaded:
    case RoadStop::Refused:
    case RoadStop::NotNamed:
        break;
    }
    CloseProgressDialog();
    ShowInstallationError(outcome.manifest.GetRoot());
}
