// The Windows platform layer against the system it runs on: the 64-bit answer of a
// 64-bit build, the shell's Documents folder, and the refusals of the Authenticode
// check that do not depend on a trust store (no signature, no file).
#include "code_signature.h"
#include "documents_folder.h"
#include "system_probe.h"

#include <gtest/gtest.h>
#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/init.h>

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <string>

namespace
{
// The toolkit's own assertion would open a message box and wait for a person.
void FailOnToolkitAssertion(const wxString& file, int line, const wxString& function,
                            const wxString& condition, const wxString& message)
{
    ADD_FAILURE_AT(file.utf8_str(), line)
        << "toolkit assertion \"" << condition << "\" in " << function << ": " << message;
}

TEST(SystemProbe, SixtyFourBitBuildReportsASixtyFourBitSystem)
{
    ASSERT_EQ(sizeof(void*), 8u) << "this test program is the 64-bit build";
    EXPECT_TRUE(IsWindowsSystem());
    EXPECT_TRUE(QueryIs64BitSystem());
}

TEST(SystemProbe, VersionComesFromTheSystem)
{
    int major = -1;
    int minor = -1;
    QueryOsVersion(&major, &minor);
    EXPECT_GE(major, 5);
    EXPECT_GE(minor, 0);
}

TEST(DocumentsFolder, IsTheShellsPersonalFolder)
{
    wchar_t personal[MAX_PATH] = {};
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, personal),
              S_OK);
    EXPECT_EQ(QueryDocumentsFolder(), wxString(personal));
}

// Each row: a file the check must refuse, named for the fault it stands for.
TEST(CodeSignature, RefusesFilesWithoutAValidSignature)
{
    const wxString folder = wxFileName::CreateTempFileName("stowline-sig");
    ASSERT_FALSE(folder.empty());
    const struct
    {
        const char* name;
        std::string content; // written to the file; none at all for a missing file
        bool exists;
    } cases[] = {
        {"missing file", "", false},
        {"empty file", "", true},
        {"not an executable", "just text\r\n", true},
        {"unsigned executable header", std::string("MZ") + std::string(510, '\0'), true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const wxString path = folder + ".case.exe";
        if (c.exists)
        {
            wxFile file(path, wxFile::write);
            ASSERT_TRUE(file.Write(c.content.data(), c.content.size()) == c.content.size());
        }
        EXPECT_FALSE(PlatformAcceptsCodeSignature(path));
        wxRemoveFile(path);
    }
    wxRemoveFile(folder);
}
// Known answers (FIPS 180-2): the digest the publisher list names certificates by.
TEST(CodeSignature, Sha256IsTheStandardOne)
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
} // namespace

// The toolkit's base is set up around the tests: the Documents folder is asked of it.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    wxInitializer toolkit(argc, argv);
    if (!toolkit.IsOk())
    {
        std::fprintf(stderr, "the toolkit could not start\n");
        return 1;
    }
    wxSetAssertHandler(FailOnToolkitAssertion);
    return RUN_ALL_TESTS();
}
