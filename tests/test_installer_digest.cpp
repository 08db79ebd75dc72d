// The installer pinned by its digest: which manifest texts are digests, the pin read from a
// manifest loaded as the run sequence loads it, and a downloaded file checked against one.
#include "installer_digest.h"
#include "installer_trust.h"
#include "manifest.h"

#include <gtest/gtest.h>

#include <wx/file.h>
#include <wx/filename.h>

#include <cctype>
#include <optional>
#include <string>

namespace
{

const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(ParseSha256Hex, TakesExactly64HexDigitsAndNothingElse)
{
    std::string upper = kAbcDigest;
    for (char& c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    const struct
    {
        const char* name;
        std::string text;
        bool digest;
    } cases[] = {
        {"lower case", kAbcDigest, true},
        {"upper case", upper, true},
        {"empty", "", false},
        {"one digit short", kAbcDigest.substr(1), false},
        {"one digit more", kAbcDigest + "0", false},
        {"a letter past f", "g" + kAbcDigest.substr(1), false},
        {"leading space", " " + kAbcDigest.substr(1), false},
        {"trailing line break", kAbcDigest + "\n", false},
        {"with a prefix", "sha256:" + kAbcDigest, false},
        {"a SHA-1", kAbcDigest.substr(0, 40), false},
        {"a NUL inside", kAbcDigest.substr(0, 10) + std::string(1, '\0') + kAbcDigest.substr(11), false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Sha256Digest digest{};
        EXPECT_EQ(ParseSha256Hex(c.text, &digest), c.digest);
        if (c.digest)
        {
            EXPECT_EQ(digest[0], 0xba);
        }
    }
}

// The manifest text written to a file and loaded as the run sequence loads it, which
// deletes the file.
bool LoadManifestText(const std::string& text, wxXmlDocument& document)
{
    const wxString path = wxFileName::CreateTempFileName("stowline-manifest-");
    if (path.empty())
        return false;
    {
        wxFile file(path, wxFile::write);
        if (!file.IsOpened() || file.Write(text.data(), text.size()) != text.size())
            return false;
    }
    return LoadManifest(path, document);
}

struct PinCase
{
    const char* name;
    std::string manifest;
    bool readable;   // one pin or none; false: the run must refuse
    bool pinned;     // when readable
};

void ExpectPin(const PinCase& c)
{
    SCOPED_TRACE(c.name);
    wxXmlDocument document;
    ASSERT_TRUE(LoadManifestText(c.manifest, document)) << c.manifest;
    std::optional<Sha256Digest> pin = Sha256Digest{};
    EXPECT_EQ(ReadPinnedDigest(document.GetRoot(), &pin), c.readable) << c.manifest;
    EXPECT_EQ(pin.has_value(), c.readable && c.pinned) << c.manifest;
    if (pin)
    {
        EXPECT_EQ((*pin)[0], 0xba);
        EXPECT_EQ((*pin)[31], 0xad);
    }
}

TEST(ReadPinnedDigest, NoneOneOrRefused)
{
    const std::string installer = "<Installer>https://downloads.stowline.example/a.exe</Installer>";
    const PinCase cases[] = {
        {"no Sha256 element", "<Manifest>" + installer + "</Manifest>", true, false},
        {"one digest", "<Manifest>" + installer + "<Sha256>" + kAbcDigest + "</Sha256></Manifest>", true, true},
        {"empty", "<Manifest>" + installer + "<Sha256/></Manifest>", false, false},
        {"not a digest", "<Manifest><Sha256>" + kAbcDigest.substr(24) + "</Sha256></Manifest>", false, false},
    };
    for (const PinCase& c : cases)
        ExpectPin(c);
}

TEST(FileHasSha256, OnlyTheFileWithThatDigestPasses)
{
    const wxString path = wxFileName::CreateTempFileName("stowline-installer-");
    ASSERT_FALSE(path.empty());
    Sha256Digest abc;
    ASSERT_TRUE(ParseSha256Hex(kAbcDigest, &abc));
    const struct
    {
        const char* name;
        std::string bytes;
        bool passes;
    } cases[] = {
        {"the pinned bytes", "abc", true},
        {"one byte changed", "abd", false},
        {"one byte more", "abc\n", false},
        {"cut short", "ab", false},
        {"empty", "", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        {
            wxFile file(path, wxFile::write);
            ASSERT_TRUE(file.IsOpened());
            ASSERT_TRUE(file.Write(c.bytes.data(), c.bytes.size()) == c.bytes.size());
        }
        EXPECT_EQ(FileHasSha256(path, abc), c.passes);
    }
    wxRemoveFile(path);
    EXPECT_FALSE(FileHasSha256(path, abc)) << "a file that is gone";
}

} // namespace
