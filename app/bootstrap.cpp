#include "bootstrap.h"

#include "documents_folder.h"
#include "system_probe.h"

#include <wx/filefn.h>
#include <wx/filename.h>

PlatformFacts ClassifyPlatform(bool isWindows, int major, int minor,
                               const std::function<bool()>& is64BitTest)
{
    if (isWindows && major == 6 && minor == 0)
        return PlatformFacts{"Vista", false};
    return PlatformFacts{"Windows", is64BitTest()};
}

PlatformFacts ProbePlatform()
{
    // If the query leaves these untouched, 0.0 does not match 6.0 and the class is "Windows".
    int major = 0;
    int minor = 0;
    QueryOsVersion(&major, &minor);
    return ClassifyPlatform(IsWindowsSystem(), major, minor, QueryIs64BitSystem);
}

wxString BuildManifestAddress(const wxString& osClass, bool is64Bit)
{
    return wxString(STOWLINE_MANIFEST_SCHEME "://" STOWLINE_MANIFEST_HOST) +
           wxString::Format("/dl/wininstaller.php?os=%s&is64bit=%d", osClass, is64Bit ? 1 : 0);
}

wxString DownloadFolderFromDocuments(const wxString& documentsFolder, wxUniChar separator)
{
    const int position = documentsFolder.Find(separator, true);
    if (position == wxNOT_FOUND)
        return documentsFolder;
    // The + 1 keeps the separator: "/home/u/Documents" has its last at 7, so Left(8) gives
    // "/home/u/". A trailing separator would put Downloads inside Documents.
    return documentsFolder.Left(position + 1) + "Downloads";
}

wxString PrepareDownloadFolder()
{
    const wxString folder =
        DownloadFolderFromDocuments(QueryDocumentsFolder(), wxFileName::GetPathSeparator());
    // Creating a folder that already exists would fail and log an error.
    if (!wxDirExists(folder))
        wxMkdir(folder, 0777);
    return folder;
}

