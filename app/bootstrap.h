// The preparations before anything is downloaded: the two platform facts the manifest
// service chooses an installer by, the manifest address, and the download folder.
// Only PrepareDownloadFolder touches the disk (it may create one folder); nothing is
// kept between runs.
#pragma once

#include "road.h" // the files written into the download folder, and the manifest's limit

#include <wx/string.h>

#include <functional>

struct PlatformFacts
{
    wxString osClass; // "Vista" or "Windows"
    bool is64Bit;
};

// The decision itself: Windows 6.0 (Vista, Server 2008) is "Vista" and never 64-bit,
// without asking; everything else is "Windows" with the answer of is64BitTest.
PlatformFacts ClassifyPlatform(bool isWindows, int major, int minor,
                               const std::function<bool()>& is64BitTest);

// ClassifyPlatform applied to the running system.
PlatformFacts ProbePlatform();

// "<built-in scheme>://<built-in host>/dl/wininstaller.php?os=<class>&is64bit=<0|1>"; the
// scheme is http unless the program was built for https.
wxString BuildManifestAddress(const wxString& osClass, bool is64Bit);

// The folder "Downloads" beside the Documents folder: everything up to and including
// the last separator, then "Downloads". Without a separator the path stays as it is.
wxString DownloadFolderFromDocuments(const wxString& documentsFolder, wxUniChar separator);

// The download folder of this user, created (one level) when missing. Whether the
// creation worked is not reported: the toolkit logs a failure and the first download
// into the folder then fails.
wxString PrepareDownloadFolder();

