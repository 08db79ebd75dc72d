// The road's stages in their order: the manifest (transferred, named, read and deleted under
// the folder's lock), the offer and its pin, the installer's transfer into an unnamed file,
// the verdict on that file, and its name, held until the caller drops it.
#include "road.h"

#include "download_folder_lock.h"
#include "manifest.h"

#include <wx/filename.h>

#include <optional>

const char kManifestFileName[] = "wininstall.xml";
const char kInstallerFileName[] = "stowinstaller.exe";
const TransferLimits kManifestLimits{64 * 1024, 30};
// Long enough for a second start of the program to wait out the first's hand-over; a run
// whose shell shows a box of its own meanwhile is waited for no longer than this.
const long kFolderTurnSeconds = 30;

wxString PathInFolder(const wxString& folder, const wxString& fileName)
{
    return wxFileName(folder, fileName).GetFullPath();
}

namespace
{

// The manifest under the folder's lock from its transfer to its deletion: two runs never
// read each other's manifest, nor delete one before it is read. A failed transfer leaves
// nothing at the manifest's path. False, with the stop, when the road ends here.
bool FetchManifest(const wxString& address, const wxString& folder, const RoadHooks& hooks,
                   RoadOutcome* outcome)
{
    outcome->stop = RoadStop::ManifestNotDownloaded;
    DownloadFolderLock lock;
    if (!lock.Take(folder, kFolderTurnSeconds))
        return false;
    const wxString path = PathInFolder(folder, kManifestFileName);
    {
        OutputFile manifest(path);
        if (!DownloadIntoFile(address, manifest, nullptr, nullptr, &kManifestLimits,
                              &hooks.transferHooks, &outcome->manifestTransfer) ||
            !manifest.Commit())
            return false;
    }
    outcome->stop = RoadStop::ManifestNotRead;
    return LoadManifest(path, outcome->manifest);
}

// The check a downloaded installer must pass before the desktop may open it, on the file as
// the transfer wrote it, before it has a name: trust/ decides, the pinned digest and the
// build's publishers included.
InstallerRefusal VerifyInstallerSignature(OutputFile& installer, const std::optional<Sha256Digest>& pin)
{
    return JudgeInstallerForThisBuild(installer.File(), installer.WrittenName(), pin);
}

// The offer's installer, from its transfer to its name. A refused, failed or cancelled one
// never gets the name, and leaves what stands there (another run's accepted installer, say)
// alone.
RoadStop FetchInstaller(const std::optional<Sha256Digest>& pin, const wxString& folder,
                        const RoadHooks& hooks, RoadOutcome* outcome)
{
    OutputFile installer(PathInFolder(folder, kInstallerFileName), OutputFile::Unfinished::LeavesEntry);
    if (!DownloadIntoFile(outcome->installerAddress, installer, hooks.progressFunction,
                          hooks.progressContext, nullptr, &hooks.transferHooks,
                          &outcome->installerTransfer))
        return RoadStop::InstallerNotDownloaded;
    outcome->refusal = VerifyInstallerSignature(installer, pin);
    if (outcome->refusal != InstallerRefusal::None)
        return RoadStop::Refused;
    std::unique_ptr<DownloadFolderLock> lock(new DownloadFolderLock);
    if (!lock->Take(folder, kFolderTurnSeconds))
        return RoadStop::NotNamed;
    outcome->installer = installer.CommitAndHold(std::move(lock));
    return outcome->installer ? RoadStop::Ready : RoadStop::NotNamed;
}

} // namespace

void WalkRoad(const wxString& manifestAddress, const wxString& downloadFolder,
              const RoadHooks& hooks, RoadOutcome* outcome)
{
    if (!FetchManifest(manifestAddress, downloadFolder, hooks, outcome))
        return;
    wxXmlNode* root = outcome->manifest.GetRoot();
    if (!FindInstallerAddress(root, &outcome->installerAddress))
    {
        outcome->stop = RoadStop::NoInstallerOffered;
        return;
    }
    // A pin that is not one digest must never mean "no check": nothing is downloaded then.
    std::optional<Sha256Digest> pin;
    outcome->refusal = ReadInstallerPinForThisBuild(root, &pin);
    if (outcome->refusal != InstallerRefusal::None)
    {
        outcome->stop = RoadStop::Refused;
        return;
    }
    if (hooks.installerOffered)
        hooks.installerOffered(root);
    outcome->stop = FetchInstaller(pin, downloadFolder, hooks, outcome);
}
