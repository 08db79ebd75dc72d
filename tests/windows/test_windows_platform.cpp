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
#include <memory>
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
        EXPECT_NE(PlatformCheckCodeSignature(path), SignatureFault::None);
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
    }
    EXPECT_TRUE(wxDirExists(finalPath));
    EXPECT_EQ(folder.Names(), std::vector<std::wstring>{L"stowinstaller.exe"});
}

// Whether another run could take the folder's turn now: asked from a thread of its own, since
// a mutex is its owning thread's again at once.
struct TurnAsked
{
    wxString folder;
    bool taken = false;
};

DWORD WINAPI AskForTheTurn(void* context)
{
    TurnAsked* asked = static_cast<TurnAsked*>(context);
    DownloadFolderLock lock;
    asked->taken = lock.Take(asked->folder, 0);
    return 0;
}

bool AnotherRunTakesTheTurn(const wxString& folder)
{
    TurnAsked asked{folder};
    const HANDLE thread = CreateThread(nullptr, 0, AskForTheTurn, &asked, 0, nullptr);
    if (thread == nullptr)
        return false;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return asked.taken;
}

// From its name until it is dropped, a held installer can be read, and run, but neither
// written, renamed over nor deleted; another run's file standing there before is left alone
// by a download that is never committed.
TEST(OutputFile, HeldInstallerIsReadableButNotChangeableUntilDropped)
{
    const TestFolder folder;
    ASSERT_FALSE(folder.Path().empty()) << "no test folder";
    const wxString finalPath = folder / "stowinstaller.exe";
    const wxString other = folder / "other.exe";
    {
        WriteAll(finalPath, "another run's accepted installer");
        OutputFile refused(finalPath, OutputFile::Unfinished::LeavesEntry);
        ASSERT_TRUE(refused.Open());
        ASSERT_EQ(refused.File().Write("refused", 7), 7u);
    }
    EXPECT_EQ(ReadAll(finalPath), "another run's accepted installer");
    EXPECT_EQ(folder.Names(), std::vector<std::wstring>{L"stowinstaller.exe"});

    const std::string body = "MZ an accepted installer";
    OutputFile output(finalPath, OutputFile::Unfinished::LeavesEntry);
    ASSERT_TRUE(output.Open());
    ASSERT_EQ(output.File().Write(body.data(), body.size()), body.size());
    std::unique_ptr<DownloadFolderLock> lock(new DownloadFolderLock);
    ASSERT_TRUE(lock->Take(folder.Path(), 0));
    std::unique_ptr<HeldInstaller> held = output.CommitAndHold(std::move(lock));
    ASSERT_TRUE(held) << "error " << GetLastError();
    EXPECT_EQ(held->Path(), finalPath);
    EXPECT_EQ(ReadAll(finalPath), body);

    const struct
    {
        const char* name;
        DWORD access;
        bool opens;
    } cases[] = {
        {"read, as the shell and the loader do", GENERIC_READ, true},
        {"write", GENERIC_WRITE, false},
        {"delete, which a rename over it takes too", DELETE, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const HANDLE opened = CreateFileW(finalPath.wc_str(), c.access,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(opened != INVALID_HANDLE_VALUE, c.opens) << "error " << GetLastError();
        if (opened != INVALID_HANDLE_VALUE)
            CloseHandle(opened);
    }
    WriteAll(other, "another file");
    EXPECT_FALSE(MoveFileExW(other.wc_str(), finalPath.wc_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(DeleteFileW(finalPath.wc_str()));
    EXPECT_FALSE(AnotherRunTakesTheTurn(folder.Path())) << "another run took the folder's turn meanwhile";

    held.reset();
    EXPECT_TRUE(AnotherRunTakesTheTurn(folder.Path()));
    EXPECT_TRUE(DeleteFileW(finalPath.wc_str())) << "error " << GetLastError();
    wxRemoveFile(other);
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
