// The platform's SHA-256, by which the built-in publisher list names certificates and a
// manifest pins the installer: the known answers of FIPS 180-2 on both builds, and a
// file's digest read in pieces against the digest of the same bytes in memory.
#include "code_signature.h"

#include <gtest/gtest.h>

#include <wx/file.h>
#include <wx/filename.h>

#include <cstdio>
#include <string>

TEST(PlatformSha256, GivesTheStandardDigests)
{
    const struct
    {
        std::string bytes;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.digest);
        Sha256Digest digest;
        ASSERT_TRUE(PlatformSha256(c.bytes, &digest));
        char hex[65] = {};
        for (size_t i = 0; i < digest.size(); ++i)
            std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_STREQ(hex, c.digest);
    }
}

TEST(PlatformFileSha256, AgreesWithTheDigestOfTheSameBytes)
{
    // Sizes around the reads' 1 MiB pieces: none, one byte, a piece and a byte either side,
    // several pieces and a tail.
    const size_t piece = 1 << 20;
    for (size_t size : {size_t(0), size_t(1), piece - 1, piece, piece + 1, 3 * piece + 17})
    {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
        const wxString path = wxFileName::CreateTempFileName("stowline-digest-");
        ASSERT_FALSE(path.empty());
        {
            wxFile file(path, wxFile::write);
            ASSERT_TRUE(file.IsOpened());
            ASSERT_TRUE(file.Write(bytes.data(), bytes.size()) == bytes.size());
        }
        Sha256Digest fromFile;
        Sha256Digest fromMemory;
        EXPECT_TRUE(PlatformFileSha256(path, &fromFile));
        ASSERT_TRUE(PlatformSha256(bytes, &fromMemory));
        EXPECT_EQ(fromFile, fromMemory);
        wxRemoveFile(path);
    }
}

TEST(PlatformFileSha256, FailsForAFileThatCannotBeRead)
{
    Sha256Digest digest;
    EXPECT_FALSE(PlatformFileSha256(wxFileName::GetTempDir() + "/stowline-no-such-file", &digest));
    // A folder opens on some systems but is no file to read.
    EXPECT_FALSE(PlatformFileSha256(wxFileName::GetTempDir(), &digest));
}
