// The platform facts, the manifest address and the download folder rule.
#include "bootstrap.h"

#include <gtest/gtest.h>
#include <wx/filename.h>

namespace
{
struct ClassifyCase
{
    const char* name;
    bool isWindows;
    int major;
    int minor;
    // What the callback answers if it is asked; asksSixtyFourBit says whether it should be asked
    // at all.
    bool sixtyFourBitAnswer;
    const char* osClass;
    bool is64Bit;
    bool asksSixtyFourBit;
};

TEST(ClassifyPlatform, FollowsTheVersionTable)
{
    // Version 6.0 on Windows gives "Vista" and 32-bit without asking, even where the answer would
    // have been yes. The same 6.0 without isWindows gives "Windows" and follows the answer.
    const ClassifyCase cases[] = {
        {"Vista 64-bit", true, 6, 0, true, "Vista", false, false},
        {"Server 2008", true, 6, 0, false, "Vista", false, false},
        {"XP 32-bit", true, 5, 1, false, "Windows", false, true},
        {"Windows 7 64-bit", true, 6, 1, true, "Windows", true, true},
        {"Linux kernel 6.0 is not Vista", false, 6, 0, true, "Windows", true, true},
        {"Linux 32-bit", false, 5, 10, false, "Windows", false, true},
    };
    for (const ClassifyCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        bool asked = false;
        // The callback notes that it ran, so a row can tell an unasked question from one answered
        // with false.
        const PlatformFacts facts = ClassifyPlatform(c.isWindows, c.major, c.minor, [&] {
            asked = true;
            return c.sixtyFourBitAnswer;
        });
        EXPECT_EQ(facts.osClass, c.osClass);
        EXPECT_EQ(facts.is64Bit, c.is64Bit);
        EXPECT_EQ(asked, c.asksSixtyFourBit);
    }
}

TEST(BuildManifestAddress, PutsClassAndFlagIntoTheQuery)
{
    EXPECT_EQ(BuildManifestAddress("Windows", true),
              STOWLINE_MANIFEST_SCHEME "://" STOWLINE_MANIFEST_HOST "/dl/wininstaller.php?os=Windows&is64bit=1");
    EXPECT_EQ(BuildManifestAddress("Vista", false),
              STOWLINE_MANIFEST_SCHEME "://" STOWLINE_MANIFEST_HOST "/dl/wininstaller.php?os=Vista&is64bit=0");
}

TEST(DownloadFolderFromDocuments, NamesTheSiblingOfTheLastComponent)
{
    // The text after the last separator is replaced by "Downloads". With a trailing separator that
    // text is empty, so "Documents\" gains a subfolder instead. Without the given separator, as in
    // "C:/Users/user/Documents" with a backslash, the input comes back unchanged.
    const struct
    {
        const char* documents;
        char separator;
        const char* expected;
    } cases[] = {
        {"C:\\Users\\user\\Documents", '\\', "C:\\Users\\user\\Downloads"},
        {"D:\\", '\\', "D:\\Downloads"},
        {"\\\\server\\home\\user\\Documents", '\\', "\\\\server\\home\\user\\Downloads"},
        {"C:\\Users\\user\\Documents\\", '\\', "C:\\Users\\user\\Documents\\Downloads"},
        {"C:/Users/user/Documents", '\\', "C:/Users/user/Documents"},
        {"Documents", '\\', "Documents"},
        {"", '\\', ""},
        {"/home/user/Documents", '/', "/home/user/Downloads"},
        {"/home/user/Dokumente", '/', "/home/user/Downloads"},
        {"/", '/', "/Downloads"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.documents);
        EXPECT_EQ(DownloadFolderFromDocuments(c.documents, c.separator), c.expected);
    }
}

TEST(PathInFolder, JoinsWithOneNativeSeparator)
{
    // Kept as a string, so that + joins text below.
    const wxString separator = wxFileName::GetPathSeparator();
    const wxString folder = separator + "home" + separator + "user" + separator + "Downloads";
    EXPECT_EQ(PathInFolder(folder, kManifestFileName), folder + separator + "wininstall.xml");
    EXPECT_EQ(PathInFolder(folder + separator, kInstallerFileName),
              folder + separator + "stowinstaller.exe");
    // An empty folder adds no separator, which would otherwise turn the bare file name into a path
    // at the root.
    EXPECT_EQ(PathInFolder("", kManifestFileName), "wininstall.xml");
}
} // namespace
