// The Windows platform layer against the system it runs on: the 64-bit answer of either
// build on 64-bit Windows, the shell's Documents folder, the refusals of the Authenticode
// check that do not depend on a trust store (no signature, no file), and the calls through
// a file's handle that the download's output file is built on.
#include "code_signature.h"
#include "documents_folder.h"
#include "output_file.h"
#include "system_probe.h"
#include "windows/file_by_handle.h"
#include "wx_string_printer.h"

#include <gtest/gtest.h>
#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/init.h>
#include <wx/log.h>

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{
// The toolkit's own assertion would open a message box and wait for a person.
void FailOnToolkitAssertion(const wxString& file, int line, const wxString& function,
                            const wxString& condition, const wxString& message)
{
    ADD_FAILURE_AT(file.utf8_str(), line)
        << "toolkit assertion \"" << condition << "\" in " << function << ": " << message;
}

// The prefix is 64-bit Windows: the 64-bit build knows it by its own size, the 32-bit
// build (the product's) only through IsWow64Process.
TEST(SystemProbe, EitherBuildReportsTheSixtyFourBitSystem)
{
    EXPECT_TRUE(IsWindowsSystem());
    EXPECT_TRUE(QueryIs64BitSystem()) << "the " << sizeof(void*) * 8 << "-bit build";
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
// A folder of its own for a test, empty and gone again afterwards.
class TestFolder
{
public:
    TestFolder()
    {
        const wxString file = wxFileName::CreateTempFileName("stowline-out");
        if (!file.empty() && wxRemoveFile(file) && wxMkdir(file))
            m_path = file;
    }
    ~TestFolder()
    {
        if (!m_path.empty())
            wxFileName::Rmdir(m_path, wxPATH_RMDIR_RECURSIVE);
    }
    const wxString& Path() const { return m_path; }
    wxString operator/(const wxString& name) const { return m_path + "\\" + name; }
    // Every name in the folder, as the system lists it.
    std::vector<std::wstring> Names() const
    {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileW((m_path + "\\*").wc_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
            return names;
        do
        {
            const std::wstring name = found.cFileName;
            if (name != L"." && name != L"..")
                names.push_back(name);
        } while (FindNextFileW(search, &found));
        FindClose(search);
        return names;
    }

private:
    wxString m_path;
};

std::string ReadAll(const wxString& path)
{
    if (!wxFileExists(path))
        return std::string();
    wxFile file(path);
    const ssize_t size = file.IsOpened() ? file.Length() : 0;
    std::string content(size, '\0');
    if (size > 0 && file.Read(&content[0], size) != size)
        return "(unreadable)";
    return content;
}

void RemoveIfThere(const wxString& path)
{
    if (wxFileExists(path))
        wxRemoveFile(path);
}

void WriteAll(const wxString& path, const std::string& content)
{
    wxFile file(path, wxFile::write);
    file.Write(content.data(), content.size());
}

// Each row: one use of a call through a handle that the output file makes, named for
// what the system would be refusing. A refusal here names the call and its error.
TEST(OutputFileCalls, TheSystemCarriesOutEachCall)
{
    const TestFolder folder;
    ASSERT_FALSE(folder.Path().empty()) << "no test folder";
    const struct
    {
        const char* name;
        bool (*use)(HANDLE file, const wxString& other); // false: the call was refused
        bool fileRemains; // after the handle is closed
        bool atOtherName; // the file is then at other's name, not at its own
    } cases[] = {
        {"FileDispositionInfo: delete on close",
         [](HANDLE file, const wxString&) { return MarkForDeletion(file, true); }, false, false},
        {"FileDispositionInfo: the mark taken back",
         [](HANDLE file, const wxString&) {
             return MarkForDeletion(file, true) && MarkForDeletion(file, false);
         },
         true, false},
        {"FileRenameInfo: over an earlier file",
         [](HANDLE file, const wxString& other) { return RenameOver(file, other); }, true,
         true},
        {"FileEndOfFileInfo: emptied",
         [](HANDLE file, const wxString&) {
             FILE_END_OF_FILE_INFO empty{};
             return SetFileInformationByHandle(file, FileEndOfFileInfo, &empty, sizeof empty) != 0;
         },
         true, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const wxString own = folder / "own.part";
        const wxString other = folder / "other.exe";
        WriteAll(other, "earlier");
        const HANDLE file = CreateNewWithDeleteAccess(own);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file, "body", 4, &written, nullptr));
        SetLastError(0);
        const bool carriedOut = c.use(file, other);
        const DWORD error = GetLastError();
        CloseHandle(file);
        EXPECT_TRUE(carriedOut) << "refused with error " << error;
        EXPECT_EQ(wxFileExists(c.atOtherName ? other : own), c.fileRemains);
        RemoveIfThere(own);
        RemoveIfThere(other);
        EXPECT_TRUE(folder.Names().empty());
    }
}

// What the output file leaves in its folder, earlier entries included.
TEST(OutputFile, LeavesTheBodyOrNothing)
{
    const TestFolder folder;
    ASSERT_FALSE(folder.Path().empty()) << "no test folder";
    const std::string body = "MZ a whole download";
    const struct
    {
        const char* name;
        const char* earlier; // a file already at the final path, if any
        bool commits;
    } cases[] = {
        {"committed into an empty folder", nullptr, true},
        {"committed over an earlier file", "an earlier download", true},
        {"not committed, in an empty folder", nullptr, false},
        {"not committed, taking the earlier file with it", "an earlier download", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const wxString finalPath = folder / "stowinstaller.exe";
        if (c.earlier)
            WriteAll(finalPath, c.earlier);
        {
            OutputFile output(finalPath);
            ASSERT_TRUE(output.Open());
            ASSERT_EQ(output.File().Write(body.data(), body.size()), body.size());
            const std::vector<std::wstring> names = folder.Names();
            EXPECT_EQ(ReadAll(finalPath), c.earlier ? c.earlier : "")
                << "the earlier entry was touched during the download";
            EXPECT_EQ(names.size(), c.earlier ? 2u : 1u);
            if (c.commits)
            {
                EXPECT_TRUE(output.Commit());
            }
        }
        const std::vector<std::wstring> expected =
            c.commits ? std::vector<std::wstring>{L"stowinstaller.exe"} : std::vector<std::wstring>{};
        EXPECT_EQ(folder.Names(), expected);
        if (c.commits)
        {
            EXPECT_EQ(ReadAll(finalPath), body);
        }
        RemoveIfThere(finalPath);
    }
}

TEST(OutputFile, DirectoryAtTheFinalPathIsRefusedAndLeftAlone)
{
    const TestFolder folder;
    ASSERT_FALSE(folder.Path().empty()) << "no test folder";
    const wxString finalPath = folder / "stowinstaller.exe";
    ASSERT_TRUE(wxMkdir(finalPath));
    {
        const wxLogNull quiet; // the refusals are logged
        OutputFile output(finalPath);
        EXPECT_FALSE(output.Open());
        RemoveEntryThroughOutputFile(finalPath);
    }
    EXPECT_TRUE(wxDirExists(finalPath));
    EXPECT_EQ(folder.Names(), std::vector<std::wstring>{L"stowinstaller.exe"});
}

TEST(OutputFile, RemoveEntryThroughOutputFileRemovesAFileAndNothingElse)
{
    const TestFolder folder;
    ASSERT_FALSE(folder.Path().empty()) << "no test folder";
    WriteAll(folder / "stowinstaller.exe", "a rejected installer");
    WriteAll(folder / "neighbour.txt", "the user's");
    RemoveEntryThroughOutputFile(folder / "stowinstaller.exe");
    EXPECT_EQ(folder.Names(), std::vector<std::wstring>{L"neighbour.txt"});
    RemoveEntryThroughOutputFile(folder / "stowinstaller.exe"); // nothing there: nothing happens
    EXPECT_EQ(folder.Names(), std::vector<std::wstring>{L"neighbour.txt"});
}

// Keeps what the toolkit logs, so that a test can look at it.
class LogCollector : public wxLog
{
public:
    const std::vector<wxString>& Messages() const { return m_messages; }

protected:
    void DoLogRecord(wxLogLevel, const wxString& message, const wxLogRecordInfo&) override
    {
        m_messages.push_back(message);
    }

private:
    std::vector<wxString> m_messages;
};

// Opens the file as a virus scanner does to look at a new one: for reading, sharing
// reading and writing but not deletion, which keeps the file from being renamed over.
HANDLE HoldWithoutDeleteSharing(const wxString& path)
{
    return CreateFileW(path.wc_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool TemporaryFileIn(const wxString& folder)
{
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + "\\.stowinstaller.exe.*.part").wc_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    return true;
}

// Wine's ntdll names its version; Windows' has no such export.
bool UnderWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A held file let go of once the first try to remove it is over: that try's temporary
// file has appeared in the folder and gone again.
struct Release
{
    HANDLE held;
    HANDLE change; // signalled when a name in the folder is added or removed
    wxString folder;
    bool afterATry = false;
};

DWORD WINAPI ReleaseAfterTheFirstTry(void* context)
{
    Release* release = static_cast<Release*>(context);
    // Bounded so that a missing notification fails the test instead of hanging it.
    release->afterATry = WaitForSingleObject(release->change, 60000) == WAIT_OBJECT_0;
    while (TemporaryFileIn(release->folder))
        Sleep(1);
    CloseHandle(release->held);
    return 0;
}

// Each row: what keeps a refused installer in place, if anything, and what comes of it.
TEST(OutputFile, RemovalTakesTheEntryOrSaysWhyNot)
{
    enum class Hold { None, Throughout, UntilTheFirstTryIsOver };
    const struct
    {
        const char* name;
        Hold hold;
        bool readOnly;
        bool removed;
    } cases[] = {
        {"a plain file is removed", Hold::None, false, true},
        {"a file held without delete sharing stays and is reported", Hold::Throughout, false,
         false},
        {"a file let go of after the first try is removed", Hold::UntilTheFirstTryIsOver, false,
         true},
        // Windows refuses to rename over a read-only file (FileRenameInfoEx has a flag to
        // ignore the mark); Wine does not, and the file goes there.
        {"a read-only file stays read-only and is reported (under Wine: is removed)",
         Hold::None, true, UnderWine()},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const TestFolder folder;
        ASSERT_FALSE(folder.Path().empty()) << "no test folder";
        const wxString installer = folder / "stowinstaller.exe";
        WriteAll(installer, "a refused installer");
        if (c.readOnly)
        {
            ASSERT_TRUE(SetFileAttributesW(installer.wc_str(), FILE_ATTRIBUTE_READONLY));
        }
        const HANDLE held = c.hold == Hold::None ? nullptr : HoldWithoutDeleteSharing(installer);
        ASSERT_NE(held, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        Release release{held, INVALID_HANDLE_VALUE, folder.Path()};
        HANDLE releaser = nullptr;
        if (c.hold == Hold::UntilTheFirstTryIsOver)
        {
            release.change = FindFirstChangeNotificationW(folder.Path().wc_str(), FALSE,
                                                          FILE_NOTIFY_CHANGE_FILE_NAME);
            ASSERT_NE(release.change, INVALID_HANDLE_VALUE) << "error " << GetLastError();
            releaser = CreateThread(nullptr, 0, ReleaseAfterTheFirstTry, &release, 0, nullptr);
            ASSERT_NE(releaser, nullptr);
        }

        LogCollector log;
        wxLog* const previous = wxLog::SetActiveTarget(&log);
        RemoveEntryThroughOutputFile(installer);
        wxLog::SetActiveTarget(previous);

        if (releaser)
        {
            WaitForSingleObject(releaser, INFINITE);
            CloseHandle(releaser);
            FindCloseChangeNotification(release.change);
            EXPECT_TRUE(release.afterATry) << "no try to remove the file was seen";
        }
        else if (held)
        {
            CloseHandle(held);
        }
        const std::vector<std::wstring> expected = c.removed
                                                       ? std::vector<std::wstring>{}
                                                       : std::vector<std::wstring>{L"stowinstaller.exe"};
        EXPECT_EQ(folder.Names(), expected);
        if (c.removed)
        {
            EXPECT_TRUE(log.Messages().empty()) << log.Messages().front();
            continue;
        }
        ASSERT_EQ(log.Messages().size(), 1u);
        const wxString& message = log.Messages().front();
        const wxString start = wxString::Format("File '%s' couldn't be removed (error ", installer);
        EXPECT_TRUE(message.StartsWith(start)) << message;
        EXPECT_EQ(ReadAll(installer), "a refused installer");
        if (c.readOnly)
        {
            EXPECT_NE(GetFileAttributesW(installer.wc_str()) & FILE_ATTRIBUTE_READONLY, 0u)
                << "the read-only mark of a file not the program's own was changed";
            SetFileAttributesW(installer.wc_str(), FILE_ATTRIBUTE_NORMAL);
        }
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
