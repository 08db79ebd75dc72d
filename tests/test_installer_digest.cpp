// The installer pinned by its digest: which manifest texts are digests, and a downloaded
// file checked against one.
#include "installer_digest.h"

#include <gtest/gtest.h>

#include <wx/file.h>
#include <wx/filename.h>

#include <cctype>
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
