// The run's road from the manifest address to an installer the desktop may open, walked by
// the program and by the publisher's release check alike: the manifest's transfer and reading,
// the offer, the installer's transfer into an unnamed file, trust/'s verdict on that very file,
// and only then its name. Shows nothing: the program adds its windows through RoadHooks, the
// check its report from RoadOutcome.
#pragma once

#include "download.h"
#include "installer_trust.h"
#include "output_file.h"

#include <wx/string.h>
#include <wx/xml/xml.h>

#include <functional>
#include <memory>

// Where a walk ended. Every stop but Ready takes the run's failure branch; the first two end
// the run without a word, the others after the manifest's error text.
enum class RoadStop
{
    ManifestNotDownloaded,  // manifestTransfer says why
    ManifestNotRead,        // not well-formed XML, or no root element
    NoInstallerOffered,     // no Installer element, or its text is empty or "nothing"
    InstallerNotDownloaded, // installerTransfer says why (a cancel included)
    Refused,                // trust/ refused the file (refusal says why): never named
    NotNamed,               // accepted, but it could not be given the installer's name
    Ready,                  // named and held unchangeable: hand it to the shell, then drop it
};

// File names the road writes into the download folder on every run.
extern const char kManifestFileName[];
extern const char kInstallerFileName[];

// A manifest is three short elements, fetched with no window and no Cancel: a larger
// body, or a service that stops answering, ends the run like an unreachable one.
extern const TransferLimits kManifestLimits;

// How long a run waits for another run sharing its download folder to be done with a name
// there (to have read its manifest, or handed its installer to the desktop).
extern const long kFolderTurnSeconds;

// folder joined with fileName by the toolkit's file-name rules.
wxString PathInFolder(const wxString& folder, const wxString& fileName);

// HeldInstaller (output_file.h): a named, accepted installer that nobody can write, replace
// or delete while it is held, and that no other run sharing the download folder names over.

struct RoadHooks
{
    // Called once an installer is offered and its pin read, before its transfer starts, with
    // the manifest's root: the program opens its progress window here.
    std::function<void(wxXmlNode* root)> installerOffered;
    // The installer transfer's progress function and context (ReportProgress and its window).
    // Read once installerOffered has returned, so that the hook may set them.
    curl_progress_callback progressFunction = nullptr;
    void* progressContext = nullptr;
    // Set by a publisher's check only: run on each transfer's handle before and after it.
    TransferHooks transferHooks;
};

struct RoadOutcome
{
    RoadStop stop = RoadStop::ManifestNotDownloaded;
    wxXmlDocument manifest;            // read once the stop is past ManifestNotRead
    wxString installerAddress;         // as the manifest gives it, untrimmed
    TransferReport manifestTransfer;   // what the manifest's transfer met
    TransferReport installerTransfer;  // what the installer's transfer met
    InstallerRefusal refusal = InstallerRefusal::None;
    std::unique_ptr<HeldInstaller> installer; // Ready only
};

// Walks the road once, writing only into downloadFolder (the manifest, then the installer).
// The manifest's transfer, naming and reading, and the installer's naming until the outcome
// drops its HeldInstaller, each take the folder's lock (download_folder_lock.h); the
// installer's transfer and verdict run without it, on a file no other run can see.
void WalkRoad(const wxString& manifestAddress, const wxString& downloadFolder,
              const RoadHooks& hooks, RoadOutcome* outcome);
