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

// SHA-256 of the three bytes "abc" as 64 lower-case digits; the malformed texts below are derived
// from it, and the file test writes those three bytes.
const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(ParseSha256Hex, TakesExactly64HexDigitsAndNothingElse)
{
    std::string upper = kAbcDigest;
    // toupper is only defined for values in the unsigned char range, hence the inner cast; decimal
    // digits pass through unchanged.
    for (char& c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // The texts are std::string so that the NUL survives. The "g" and NUL rows stay 64 characters
    // long (10 + 1 + 53 for the NUL), so only the character itself can cause the refusal.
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
            // The leading digits "ba" must give the first byte, whichever case they were written
            // in.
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

std::string Manifest(const std::string& children)
{
    return "<Manifest><Installer>https://downloads.stowline.example/a.exe</Installer>" + children +
           "</Manifest>";
}

std::string Element(const std::string& name, const std::string& text)
{
    return "<" + name + ">" + text + "</" + name + ">";
}

TEST(ReadPinnedDigest, NoneOneOrRefused)
{
    const std::string pin = Element("Sha256", kAbcDigest);
    const PinCase cases[] = {
        {"no Sha256 element", Manifest(""), true, false},
        {"one digest", Manifest(pin), true, true},
        {"one digest among the others", Manifest("<Description>x</Description>" + pin + "<Error>y</Error>"), true, true},
        {"in a default namespace", "<Manifest xmlns='urn:x'>" + pin + "</Manifest>", true, true},
        {"as CDATA", Manifest(Element("Sha256", "<![CDATA[" + kAbcDigest + "]]>")), true, true},
        {"two levels down: not the manifest's", Manifest("<a><b>" + pin + "</b></a>"), true, false},
        {"a similar name", Manifest(Element("Sha256sum", kAbcDigest)), true, false},
        {"empty", Manifest("<Sha256/>"), false, false},
        {"not a digest", Manifest(Element("Sha256", kAbcDigest.substr(24))), false, false},
        {"a prefix in the text", Manifest(Element("Sha256", "sha256:" + kAbcDigest)), false, false},
        {"upper case name", Manifest(Element("SHA256", kAbcDigest)), false, false},
        {"lower case name", Manifest(Element("sha256", kAbcDigest)), false, false},
        {"prefixed name", "<Manifest xmlns:m='urn:x'>" + Element("m:Sha256", kAbcDigest) + "</Manifest>", false, false},
        {"prefixed lower case name", "<Manifest xmlns:m='urn:x'>" + Element("m:sha256", kAbcDigest) + "</Manifest>",
         false, false},
        {"nested in another child", Manifest(Element("Checks", pin)), false, false},
        {"nested in the Installer", "<Manifest><Installer>https://a/" + pin + "</Installer></Manifest>", false, false},
        {"nested in another case", Manifest(Element("Checks", Element("SHA256", kAbcDigest))), false, false},
        {"nested beside one in place", Manifest(pin + Element("Checks", pin)), false, false},
        {"twice, the same", Manifest(pin + pin), false, false},
        {"twice, the second empty", Manifest(pin + "<Sha256/>"), false, false},
        {"twice, the first in another case", Manifest(Element("SHA256", kAbcDigest) + pin), false, false},
        {"inside itself", Manifest(Element("Sha256", pin)), false, false},
    };
    for (const PinCase& c : cases)
        ExpectPin(c);
}

// Whether the offer may be downloaded at all, with the pin optional and required: a missing
// pin is refused only where the build requires one, a damaged one everywhere.
TEST(ReadInstallerPin, RefusesADamagedPinAlwaysAndAMissingOneWhereRequired)
{
    const struct
    {
        const char* name;
        std::string manifest;
        InstallerRefusal optional;
        InstallerRefusal required;
    } cases[] = {
        {"no Sha256 element", Manifest(""), InstallerRefusal::None, InstallerRefusal::DigestPinMissing},
        {"one digest", Manifest(Element("Sha256", kAbcDigest)), InstallerRefusal::None, InstallerRefusal::None},
        {"a similar name only", Manifest(Element("Sha256sum", kAbcDigest)), InstallerRefusal::None,
         InstallerRefusal::DigestPinMissing},
        {"not a digest", Manifest(Element("Sha256", kAbcDigest.substr(24))), InstallerRefusal::MalformedDigestPin,
         InstallerRefusal::MalformedDigestPin},
        {"upper case name", Manifest(Element("SHA256", kAbcDigest)), InstallerRefusal::MalformedDigestPin,
         InstallerRefusal::MalformedDigestPin},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        wxXmlDocument document;
        ASSERT_TRUE(LoadManifestText(c.manifest, document)) << c.manifest;
        for (const bool required : {false, true})
        {
            std::optional<Sha256Digest> pin;
            EXPECT_EQ(ReadInstallerPin(document.GetRoot(), required, &pin), required ? c.required : c.optional)
                << (required ? "required" : "optional");
        }
    }
}

// The build's own rule is the configured one: this test is built with the option's value.
TEST(ReadInstallerPin, ThisBuildFollowsItsOption)
{
    wxXmlDocument document;
    ASSERT_TRUE(LoadManifestText(Manifest(""), document));
    std::optional<Sha256Digest> pin;
    EXPECT_EQ(ReadInstallerPinForThisBuild(document.GetRoot(), &pin),
              STOWLINE_TEST_REQUIRE_DIGEST_PIN ? InstallerRefusal::DigestPinMissing : InstallerRefusal::None);
    ASSERT_TRUE(LoadManifestText(Manifest(Element("Sha256", kAbcDigest)), document));
    EXPECT_EQ(ReadInstallerPinForThisBuild(document.GetRoot(), &pin), InstallerRefusal::None);
    EXPECT_TRUE(pin.has_value());
}

// One rule at both ends: XML white space around the digest is trimmed, though the toolkit
// drops a line break that starts the text and keeps one that ends it.
TEST(ReadPinnedDigest, TrimsWhiteSpaceAtBothEndsAlike)
{
    const PinCase cases[] = {
        {"line break before", Manifest(Element("Sha256", "\n" + kAbcDigest)), true, true},
        {"line break after", Manifest(Element("Sha256", kAbcDigest + "\n")), true, true},
        {"on a line of its own, indented", Manifest(Element("Sha256", "\n    " + kAbcDigest + "\n  ")), true, true},
        {"CR LF line ends", Manifest(Element("Sha256", "\r\n\t" + kAbcDigest + "\r\n")), true, true},
        {"spaces and tabs", Manifest(Element("Sha256", " \t " + kAbcDigest + "\t \t")), true, true},
        {"white space as CDATA", Manifest(Element("Sha256", "<![CDATA[ " + kAbcDigest + "\n]]>")), true, true},
        {"white space only", Manifest(Element("Sha256", " \n\t ")), false, false},
        {"a space inside", Manifest(Element("Sha256", kAbcDigest.substr(0, 32) + " " + kAbcDigest.substr(32))),
         false, false},
        {"a line break inside", Manifest(Element("Sha256", kAbcDigest.substr(0, 32) + "\n" + kAbcDigest.substr(32))),
         false, false},
        {"a no-break space after", Manifest(Element("Sha256", kAbcDigest + "\xc2\xa0")), false, false},
        {"a character reference for a line break after", Manifest(Element("Sha256", kAbcDigest + "&#10;")), true, true},
        {"a Unicode line separator after", Manifest(Element("Sha256", kAbcDigest + "&#x2028;")), false, false},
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
            // Opening for writing truncates, so "ab" after "abc\n" leaves two bytes. The block
            // ends before the check so that the file is closed when it is hashed.
            wxFile file(path, wxFile::write);
            ASSERT_TRUE(file.IsOpened());
            ASSERT_TRUE(file.Write(c.bytes.data(), c.bytes.size()) == c.bytes.size());
        }
        EXPECT_EQ(FileHasSha256(path, abc), c.passes);
    }
    wxRemoveFile(path);
    // A file that can't be read must count as a mismatch.
    EXPECT_FALSE(FileHasSha256(path, abc)) << "a file that is gone";
}

} // namespace
