// The run's road from the manifest address to an installer the desktop may open, walked by
// the program and by the publisher's release check alike: the manifest's transfer and reading,
// the offer, the installer's transfer into an unnamed file, trust/'s verdict on that very file,
// and only then its name. Shows nothing: the program adds its windows through RoadHooks, the
// check its report from RoadOutcome.
#pragma once

#include "download.h"
#include "installer_trust.h"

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

// A named, accepted installer that nobody can write, replace or delete while it is held, and
// that no other run sharing the download folder names over (platform/ says how).
class HeldInstaller;

struct RoadHooks
{
    // Called once an installer is offered and its pin read, before its transfer starts, with
    // the manifest's root: the program opens its progress window here.
    std::function<void(wxXmlNode* root)> installerOffered;
    // The installer transfer's progress function and context (Part 2.2's ReportProgress).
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
void WalkRoad(const wxString& manifestAddress, const wxString& downloadFolder,
              const RoadHooks& hooks, RoadOutcome* outcome);
