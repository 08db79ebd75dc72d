// Manifest documents from tests/fixtures/manifest, loaded as the run sequence loads
// them, and the values the installer stage judges from them, the pinned digest included.
#include "installer_trust.h"
#include "manifest.h"
#include "wx_string_printer.h"

#include <gtest/gtest.h>

#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace
{

// The display name expected when the document supplies none, which includes a null root. A
// Description that is present but empty gives "" instead.
const char* const kBuiltInName = "Stowline Keeper";

// Keeps the raw text of every error the toolkit logs while it is alive.
class ErrorLogCapture : public wxLog
{
public:
    // Installing the new target returns the old one, which the destructor puts back. Captures must
    // therefore end in the reverse order of their creation.
    ErrorLogCapture() : m_previous(wxLog::SetActiveTarget(this)) {}
    ~ErrorLogCapture() override { wxLog::SetActiveTarget(m_previous); }

    // The reference dies with the capture, so a caller that needs the messages longer has to copy
    // them.
    const std::vector<wxString>& Errors() const { return m_errors; }

protected:
    // Overriding at the record level gets the message before the toolkit adds a time stamp or a
    // level prefix, so tests can compare how it starts. Messages of other levels are dropped.
    void DoLogRecord(wxLogLevel level, const wxString& message,
                     const wxLogRecordInfo&) override
    {
        if (level == wxLOG_Error)
            m_errors.push_back(message);
    }

private:
    wxLog* m_previous;
    std::vector<wxString> m_errors;
};

// A fresh folder to download "wininstall.xml" into, as the run sequence does.
wxString MakeDownloadFolder()
{
    // A new name from the toolkit, whose file is replaced by the folder.
    const wxString folder = wxFileName::CreateTempFileName(
        wxFileName(wxFileName::GetTempDir(), "stowline-manifest-").GetFullPath());
    // The toolkit creates the temporary file to reserve its name, so the file has to go before a
    // folder can take that name. An empty result tells the caller that one of the steps failed.
    if (folder.empty() || !wxRemoveFile(folder) || !wxMkdir(folder, 0700))
        return wxString();
    return folder;
}

struct ManifestCase
{
    const char* fixture;     // tests/fixtures/manifest/<fixture>.xml
    bool readable;           // a root element after loading
    const char* installer;   // usable address, or null for none
    const char* displayName;
    const char* error;       // usable error text, or null for none
    const char* pin = nullptr; // the pinned digest's hex digits, kRefused, or null for no pin
};

// A pin that the run must refuse: the installer is then not downloaded.
const char* const kRefused = "refused";

std::string Hex(const Sha256Digest& digest)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest)
    {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xf];
    }
    return hex;
}

// GoogleTest finds this through the argument's type and prints the fixture name in place of the
// raw bytes of the struct.
void PrintTo(const ManifestCase& c, std::ostream* out) { *out << c.fixture; }

class ManifestLookup : public testing::TestWithParam<ManifestCase>
{
};

TEST_P(ManifestLookup, YieldsTheJudgedValuesAndRemovesTheFile)
{
    const ManifestCase& c = GetParam();
    const wxString folder = MakeDownloadFolder();
    ASSERT_FALSE(folder.empty());
    const wxString manifestPath = folder + "/wininstall.xml";
    ASSERT_TRUE(wxCopyFile(wxString(MANIFEST_FIXTURES) + "/" + c.fixture + ".xml", manifestPath));

    wxXmlDocument document;
    bool loaded;
    std::vector<wxString> errors;
    {
        ErrorLogCapture capture;
        loaded = LoadManifest(manifestPath, document);
        errors = capture.Errors();
    }
    EXPECT_FALSE(wxFileExists(manifestPath));
    wxRmdir(folder);

    EXPECT_EQ(loaded, c.readable);
    EXPECT_EQ(document.GetRoot() != nullptr, c.readable);
    if (c.readable)
    {
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
    else
    {
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors.front().StartsWith("XML parsing error: '")) << errors.front();
    }

    wxXmlNode* root = document.GetRoot();
    wxString address = "untouched";
    EXPECT_EQ(FindInstallerAddress(root, &address), c.installer != nullptr);
    EXPECT_EQ(address, c.installer ? wxString::FromUTF8(c.installer) : wxString("untouched"));
    EXPECT_EQ(ProductDisplayName(root), wxString::FromUTF8(c.displayName));
    wxString error = "untouched";
    EXPECT_EQ(FindErrorText(root, &error), c.error != nullptr);
    EXPECT_EQ(error, c.error ? wxString::FromUTF8(c.error) : wxString("untouched"));
    std::optional<Sha256Digest> pin;
    const bool pinReadable = ReadPinnedDigest(root, &pin);
    EXPECT_EQ(pinReadable, c.pin != kRefused);
    EXPECT_EQ(pin ? Hex(*pin) : std::string(), c.pin && c.pin != kRefused ? c.pin : "");
}

const char* const kAddress = "https://downloads.stowline.example/a.exe";
const char* const kInstaller = "https://downloads.stowline.example/stowinstaller.exe";
const char* const kDigest = "9f2d4c1e8b7a6f5e4d3c2b1a0f9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f10";

const ManifestCase kCases[] = {
    {"three_elements_in_order", true, "https://downloads.stowline.example/stowinstaller.exe",
     "Stowline Keeper", "The installer could not be downloaded."},
    {"three_elements_reversed_among_others", true,
     "http://downloads.stowline.example/a.exe?x=1&y=2", "Stowline & Co \u2013 Keeper",
     "Try again later."},
    {"sentinel_nothing", true, nullptr, "Stowline Keeper", nullptr},
    {"sentinel_capitalised", true, "Nothing", kBuiltInName, "Nothing"},
    {"sentinel_after_space", true, " nothing", kBuiltInName, " nothing"},
    {"sentinel_before_line_break", true, "nothing\n", kBuiltInName, "nothing\n"},
    {"empty_elements", true, nullptr, "", nullptr},
    {"self_closing_elements", true, nullptr, "", nullptr},
    {"white_space_only_elements", true, nullptr, "", nullptr},
    {"value_on_own_line", true, "    https://downloads.stowline.example/a.exe\n  ", kBuiltInName,
     "    First line\n    second line\n  "},
    {"two_installers_first_empty", true, nullptr, kBuiltInName, "first"},
    {"root_named_installer", true, nullptr, kBuiltInName, nullptr},
    {"elements_one_level_deeper", true, nullptr, kBuiltInName, nullptr},
    {"namespace_prefix", true, nullptr, kBuiltInName, nullptr},
    {"default_namespace", true, kAddress, "Stowline Keeper", nullptr},
    {"text_interrupted_by_comment", true, "https://downloads.stowline.example/", kBuiltInName,
     "before"},
    {"text_interrupted_by_child", true, kAddress, kBuiltInName, "before"},
    {"cdata_with_markup", true, "https://downloads.stowline.example/a.exe?a=1&b=<2>",
     kBuiltInName, "<b>Failed</b> & \"retry\" "},
    {"no_declaration_utf8", true, nullptr, "St\u00f6wline Keeper \u2013 \u00dc\u00c9", nullptr},
    {"declared_iso_8859_1", true, nullptr, "St\u00f6wline Keeper \u00e9", "Fehler \u00fc"},
    {"utf16_with_bom", true, kAddress, "St\u00f6wline Keeper \u2713", nullptr},
    {"two_root_elements", false, nullptr, kBuiltInName, nullptr},
    {"undefined_entity", false, nullptr, kBuiltInName, nullptr},
    {"truncated", false, nullptr, kBuiltInName, nullptr},
    {"invalid_utf8", false, nullptr, kBuiltInName, nullptr},
    {"digest_pinned", true, "https://downloads.stowline.example/stowinstaller.exe", "Stowline Keeper",
     "The installer could not be downloaded.", kDigest},
    // Present, so never "no check": the installer stage refuses what is not a digest.
    {"digest_empty", true, kInstaller, kBuiltInName, nullptr, kRefused},
    {"digest_space_inside", true, kInstaller, kBuiltInName, nullptr, kRefused},
    // White space around the digest is trimmed at both ends alike, though the toolkit
    // keeps a line break only when it follows the digest.
    {"digest_on_own_line", true, kInstaller, kBuiltInName, nullptr, kDigest},
    {"digest_after_line_break", true, kInstaller, kBuiltInName, nullptr, kDigest},
    {"digest_before_line_break", true, kInstaller, kBuiltInName, nullptr, kDigest},
    {"digest_between_spaces_and_tabs", true, kInstaller, kBuiltInName, nullptr, kDigest},
    // The element as a publisher may misspell or misplace it: never "no check".
    {"digest_name_upper_case", true, kInstaller, kBuiltInName, nullptr, kRefused},
    {"digest_name_lower_case", true, kInstaller, kBuiltInName, nullptr, kRefused},
    {"digest_name_prefixed", true, kInstaller, kBuiltInName, nullptr, kRefused},
    {"digest_nested", true, kInstaller, kBuiltInName, nullptr, kRefused},
    {"digest_twice", true, kInstaller, kBuiltInName, nullptr, kRefused},
    {"digest_beside_one_in_another_case", true, kInstaller, kBuiltInName, nullptr, kRefused},
};

// The fixture name becomes the test name's suffix, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, ManifestLookup, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ManifestCase>& info) {
                             return std::string(info.param.fixture);
                         });

// The largest manifests the download lets through (64 KiB): the deepest nesting that
// fits, which the toolkit builds and frees recursively, and the longest texts, which
// its parser grows piece by piece.
constexpr size_t kManifestLimit = 64 * 1024;

// Repeats the unit between head and tail while the whole still fits the limit. The result falls
// short of the limit by less than one unit, so a one-byte unit fills it exactly. The unit must not
// be empty, or the loop would not end.
std::string Padded(const std::string& head, const std::string& tail, const std::string& unit)
{
    std::string text = head;
    while (text.size() + unit.size() + tail.size() <= kManifestLimit)
        text += unit;
    return text + tail;
}

std::string DeepestNesting()
{
    const std::string head = "<Manifest><Installer>nothing</Installer>";
    const std::string tail = "</Manifest>";
    // Each level costs 7 bytes, 3 for the opening tag and 4 for the closing one. Head and tail
    // take 40 + 11 bytes, so (65536 - 51) / 7 gives 9355 levels with no remainder, and the
    // document is exactly 64 KiB.
    const size_t levels = (kManifestLimit - head.size() - tail.size()) / 7;
    std::string document = head;
    for (size_t level = 0; level < levels; ++level)
        document += "<a>";
    for (size_t level = 0; level < levels; ++level)
        document += "</a>";
    return document + tail;
}

TEST(ManifestLoad, LargestManifestsThatPassTheDownloadLoad)
{
    const std::string nameHead = "<M><Installer>nothing</Installer><Description>";
    const std::string nameTail = "</Description></M>";
    const std::string errorHead = "<M><Installer>nothing</Installer><Error>";
    const std::string errorTail = "</Error></M>";
    // The expected lengths are what the markup leaves over: 65536 - 46 - 18 = 65472 characters for
    // the description and 65536 - 40 - 12 = 65484 for the error. One byte is one character here
    // because the padding is ASCII.
    const struct
    {
        const char* name;
        std::string content;
        size_t displayNameLength; // of the Description's text, when there is one
        size_t errorLength;       // of the Error's text, when there is one
    } cases[] = {
        {"deepest nesting", DeepestNesting(), wxString(kBuiltInName).size(), 0},
        {"longest description", Padded(nameHead, nameTail, "x"),
         kManifestLimit - nameHead.size() - nameTail.size(), 0},
        {"longest error", Padded(errorHead, errorTail, "x"), wxString(kBuiltInName).size(),
         kManifestLimit - errorHead.size() - errorTail.size()},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Guards the test data itself: a document 7 or more bytes under the limit would have had
        // room for another nesting level.
        ASSERT_TRUE(c.content.size() <= kManifestLimit && c.content.size() > kManifestLimit - 7);
        const wxString folder = MakeDownloadFolder();
        ASSERT_FALSE(folder.empty());
        const wxString path = folder + "/wininstall.xml";
        // The temporary wxFile is destroyed at the end of this statement, which closes the file
        // before the load opens it.
        ASSERT_TRUE(wxFile(path, wxFile::write).Write(c.content.data(), c.content.size()));
        // Declared inside the loop so that each tree is also freed within its own case, including
        // the deepest one.
        wxXmlDocument document;
        EXPECT_TRUE(LoadManifest(path, document));
        wxRmdir(folder);
        wxXmlNode* root = document.GetRoot();
        EXPECT_EQ(ProductDisplayName(root).size(), c.displayNameLength);
        wxString error;
        // A length of 0 stands for a document without an Error element; the lookup then returns
        // false and the string stays empty.
        EXPECT_EQ(FindErrorText(root, &error), c.errorLength != 0);
        EXPECT_EQ(error.size(), c.errorLength);
    }
}

TEST(ManifestLoad, MissingFileGivesNoRootAndLogsTheOpenFailure)
{
    const wxString folder = MakeDownloadFolder();
    ASSERT_FALSE(folder.empty());
    wxXmlDocument document;
    ErrorLogCapture capture;
    EXPECT_FALSE(LoadManifest(folder + "/wininstall.xml", document));
    wxRmdir(folder);
    EXPECT_EQ(document.GetRoot(), nullptr);
    ASSERT_FALSE(capture.Errors().empty());
    // Only the beginning is compared, since the system's own reason for the failure follows the
    // path in the message.
    EXPECT_TRUE(capture.Errors().front().StartsWith("can't open file '" + folder))
        << capture.Errors().front();
}

TEST(FindChildElement, NullParentFindsNothing)
{
    // Lookups can pass on the root of a failed load without checking it first.
    EXPECT_EQ(FindChildElement(nullptr, "Installer"), nullptr);
}

TEST(FindChildElement, NodeNamesOfTextAndCommentChildrenAreComparedToo)
{
    // Every child is compared whatever its kind: a lookup by the toolkit's fixed
    // name of a text node finds that text node.
    wxXmlNode root(wxXML_ELEMENT_NODE, "Manifest");
    // Passing the parent to the constructor already links the comment into the root. The text node
    // is created without a parent and linked by InsertChildAfter, behind the comment. The root
    // then owns both and deletes them when it goes out of scope.
    wxXmlNode* comment = new wxXmlNode(&root, wxXML_COMMENT_NODE, "comment", " note ");
    wxXmlNode* text = new wxXmlNode(wxXML_TEXT_NODE, "text", "value");
    root.InsertChildAfter(text, comment);
    EXPECT_EQ(FindChildElement(&root, "comment"), comment);
    EXPECT_EQ(FindChildElement(&root, "text"), text);
    EXPECT_EQ(FindChildElement(&root, "Installer"), nullptr);
}

} // namespace
