// WalkRoad against a scripted server on 127.0.0.1 and a real download folder: where each
// kind of offer stops, what it reports, and what it leaves at the installer's name. An
// accepted installer's stop (Ready) is the end-to-end tables' (a signed file, the test root).
#include "road.h"

#include "loopback_server.h"
#include "wx_string_printer.h"

#include <gtest/gtest.h>
#include <wx/dir.h>
#include <wx/file.h>
#include <wx/filename.h>
#include <wx/log.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace
{

// Sixty-four hex digits make a well-formed SHA-256 pin, so a row using it gets past the
// malformed-pin stop and fails only once the downloaded bytes are compared. It stands above kCases
// because that table reads it during initialization, which runs in order of definition.
const std::string kDigest(64, 'a');

// Both arguments go in unescaped; more becomes a sibling after the Installer element, which is how
// a row adds its Sha256 pin.
std::string Offer(const std::string& installer, const std::string& more = std::string())
{
    return "<Manifest><Installer>" + installer + "</Installer>" + more + "</Manifest>";
}

struct RoadCase
{
    // Serves as the test's suffix and as its folder's name, so it must be unique and hold only
    // characters that GoogleTest and a path accept.
    const char* name;
    const char* manifest;     // the manifest's body; null: the service answers nothing
    // Used only when manifest is kInstallerUrl; a literal body is sent as it stands.
    std::string extra;        // appended inside the manifest's root
    const char* installer;    // the installer's body; null: a 404 without a body
    RoadStop stop;
    InstallerRefusal refusal;
    bool offered;             // installerOffered was called
    bool installerAsked;      // the installer was requested
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in place of the
// struct's raw bytes.
void PrintTo(const RoadCase& c, std::ostream* out)
{
    *out << c.name;
}

// A marker, never sent: the handler swaps it for an offer of the server's own installer address,
// which a constant table cannot know.
const char* const kInstallerUrl = "INSTALLER";

const RoadCase kCases[] = {
    {"ManifestThatIsNotXmlEndsTheRoadUnread", "not xml", "", nullptr, RoadStop::ManifestNotRead,
     InstallerRefusal::None, false, false},
    {"NothingOffered", "<Manifest><Installer>nothing</Installer></Manifest>", "", nullptr,
     RoadStop::NoInstallerOffered, InstallerRefusal::None, false, false},
    {"MalformedPinIsRefusedBeforeTheDownload", kInstallerUrl, "<Sha256>abc</Sha256>", "MZ",
     RoadStop::Refused, InstallerRefusal::MalformedDigestPin, false, false},
    {"InstallerThatIsNotThereIsNotDownloaded", kInstallerUrl, "", nullptr,
     RoadStop::InstallerNotDownloaded, InstallerRefusal::None, true, true},
    {"FileThatIsNoProgramIsRefusedUnnamed", kInstallerUrl, "", "MZ no program",
     RoadStop::Refused, InstallerRefusal::SignatureNotAccepted, true, true},
    {"InstallerWithAnotherDigestIsRefusedUnnamed", kInstallerUrl, "<Sha256>" + kDigest + "</Sha256>",
     "MZ another file", RoadStop::Refused, InstallerRefusal::DigestMismatch, true, true},
};

class Road : public testing::TestWithParam<RoadCase>
{
protected:
    // Clears what an earlier run left, since the test later demands an exact folder listing. The
    // folder stays behind after the test and is emptied at the next run.
    void SetUp() override
    {
        const char* root = std::getenv("STOWLINE_TEST_OUTPUT");
        wxFileName folder = wxFileName::DirName(root ? wxString(root) : wxFileName::GetTempDir());
        folder.AppendDir("road");
        folder.AppendDir(GetParam().name);
        m_folder = folder.GetPath();
        if (wxDirExists(m_folder))
            wxFileName::Rmdir(m_folder, wxPATH_RMDIR_RECURSIVE);
        wxFileName::Mkdir(m_folder, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
    }

    // Hidden files and subfolders are listed too, so a dot-named temporary file cannot go
    // unnoticed. The order is whatever the system gives, which is harmless while the expected list
    // has one entry.
    std::vector<wxString> Entries() const
    {
        std::vector<wxString> names;
        wxDir dir(m_folder);
        wxString name;
        for (bool more = dir.GetFirst(&name, wxEmptyString, wxDIR_FILES | wxDIR_HIDDEN | wxDIR_DIRS); more;
             more = dir.GetNext(&name))
            names.push_back(name);
        return names;
    }

    wxString m_folder;
};

// Whatever stood at the installer's name before (an earlier run's accepted installer) is
// left alone by every stop but Ready.
TEST_P(Road, StopsWhereTheOfferSaysAndLeavesTheNameAlone)
{
    const RoadCase& c = GetParam();
    const std::string earlier = "an earlier run's accepted installer";
    {
        wxFile file(PathInFolder(m_folder, kInstallerFileName), wxFile::write);
        ASSERT_TRUE(file.Write(earlier.data(), earlier.size()) == earlier.size());
    }
    // The handler needs the server's address but is passed to the server's constructor, so it
    // captures this pointer by reference. It is set before WalkRoad sends the first request; a
    // request handled earlier would dereference null.
    LoopbackServer* serverPointer = nullptr;
    LoopbackServer server(ServeRequests([&](const std::string& head) {
        const std::string path = RequestPath(head);
        if (path == "/manifest")
        {
            std::string body = c.manifest;
            if (body == kInstallerUrl)
                body = Offer(serverPointer->Url("/installer"), c.extra);
            return HttpResponse(200, body);
        }
        // A null installer falls through to the 404 below, yet the request is still recorded, so
        // that row expects installerAsked to be true.
        if (path == "/installer" && c.installer)
            return HttpResponse(200, c.installer);
        return HttpResponse(404, std::string());
    }));
    serverPointer = &server;

    bool offered = false;
    RoadHooks hooks;
    hooks.installerOffered = [&](wxXmlNode* root) { offered = root != nullptr; };
    RoadOutcome outcome;
    {
        // Silences toolkit logging only to the end of this block, so later file errors are still
        // reported.
        const wxLogNull quiet; // the toolkit's XML parse error
        WalkRoad(server.Url("/manifest"), m_folder, hooks, &outcome);
    }

    EXPECT_EQ(outcome.stop, c.stop);
    EXPECT_EQ(outcome.refusal, c.refusal) << DescribeRefusal(outcome.refusal);
    EXPECT_EQ(offered, c.offered);
    EXPECT_FALSE(outcome.installer);
    bool asked = false;
    // Looks at what reached the server, not at the outcome, so a download begun before a malformed
    // pin is refused would show here.
    for (const std::string& line : server.RequestLines())
        asked = asked || line.find("/installer") != std::string::npos;
    EXPECT_EQ(asked, c.installerAsked);
    EXPECT_EQ(Entries(), std::vector<wxString>{kInstallerFileName}) << "the manifest or a download stayed";
    wxFile kept(PathInFolder(m_folder, kInstallerFileName));
    std::string content(static_cast<size_t>(kept.Length()), '\0');
    // The name alone does not prove the file was left alone, so its bytes are compared as well.
    kept.Read(&content[0], content.size());
    EXPECT_EQ(content, earlier);
}

INSTANTIATE_TEST_SUITE_P(Rows, Road, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.name); });

TEST(RoadWithoutService, ManifestNotDownloadedLeavesNothing)
{
    // The call creates a file to reserve a unique name; it is removed so that a folder can take
    // that name.
    const wxString folder = wxFileName::CreateTempFileName("stowline-road");
    ASSERT_TRUE(wxRemoveFile(folder) && wxMkdir(folder));
    RoadOutcome outcome;
    {
        // Each connection is reset without an answer, so the failure appears as a transfer error
        // and not as an HTTP status.
        LoopbackServer closed([](LoopbackServer::Connection& connection) { connection.Reset(); });
        WalkRoad(closed.Url("/manifest"), folder, RoadHooks(), &outcome);
    }
    EXPECT_EQ(outcome.stop, RoadStop::ManifestNotDownloaded);
    EXPECT_NE(outcome.manifestTransfer.result, CURLE_OK);
    wxDir dir(folder);
    EXPECT_FALSE(dir.HasFiles() || dir.HasSubDirs());
    wxFileName::Rmdir(folder, wxPATH_RMDIR_RECURSIVE);
}

} // namespace
