// The end-of-run actions under a real wx GUI app (needs DISPLAY): handing a file to
// the desktop's default handler, the launch-failure notice, the installation-error
// notice and the icons the notices show. The desktop is a private one: the process
// sees only the XDG folders made here, with one handler registered for .exe files,
// so nothing depends on what the machine has installed.
#include "manifest.h"
#include "notices.h"
#include "shell.h"
#include "wx_gui_test_main.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

// Must be defined before wx/testing.h is included: wxTEST_DIALOG builds its hook from this name.
// The macro is expanded where it is used, so the class itself may be defined further down.
#define wxTEST_DIALOG_HOOK_CLASS NoticeHook
#include <wx/app.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/testing.h>
#include <wx/utils.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

namespace fs = std::filesystem;

namespace
{

// One file type goes by several names, and the MIME database in use decides which one an .exe file
// gets. Create registers the same handler under each of them.
const std::string kHandlerMimeTypes[] = {
    "application/x-ms-dos-executable", "application/x-msdownload",
    "application/vnd.microsoft.portable-executable", "application/x-dosexec"};

// Binary mode keeps the bytes as given. The temporary stream is closed at the end of the
// statement, so the file is complete before a caller starts or opens it.
void WriteFile(const fs::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// XDG folders of this process only. GLib reads the XDG variables once, so this must
// exist before the toolkit starts.
class PrivateDesktop
{
public:
    // Answers false only when the root folder cannot be made; a later failure in a filesystem call
    // throws instead. The environment is changed last, once the folders it points at exist.
    bool Create()
    {
        std::string root = (fs::temp_directory_path() / "stowline-desktop-XXXXXX").string();
        // mkdtemp replaces the X's in place, hence the writable buffer; afterwards root holds the
        // name really used.
        if (!mkdtemp(&root[0]))
            return false;
        // Set before anything is put into the folder, so the destructor also cleans up after a
        // setup that stops halfway.
        m_root = root;
        const fs::path data = m_root / "data";
        const fs::path dataHome = m_root / "data-home";
        const fs::path config = m_root / "config";
        fs::create_directories(data);
        fs::create_directories(dataHome / "applications");
        fs::create_directories(config);
        fs::create_directories(m_root / "config-dirs");
        fs::create_directories(Downloads());
        // The system's MIME database and icons, but none of its applications.
        fs::create_directory_symlink("/usr/share/mime", data / "mime");
        fs::create_directory_symlink("/usr/share/icons", data / "icons");

        // The script writes its argument to a ".part" file and then renames it. The record
        // therefore appears in one step, and WaitForLaunchRecord cannot read half a path. printf
        // '%s' adds no newline and leaves percent signs and backslashes in the path alone.
        const fs::path recorder = m_root / "record-launch";
        WriteFile(recorder, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + Record().string() +
                                ".part\" && mv \"" + Record().string() + ".part\" \"" +
                                Record().string() + "\"\n");
        // The owner's execute permission is what lets the desktop entry's Exec line start the
        // script.
        fs::permissions(recorder, fs::perms::owner_all);

        // The two files want different forms of the same list: the desktop entry takes
        // "type;type;", mimeapps.list one "type=entry" line for each type.
        std::string mimeList, defaults;
        for (const std::string& type : kHandlerMimeTypes)
        {
            mimeList += type + ";";
            defaults += type + "=stowline-test-handler.desktop\n";
        }
        // The launcher replaces %f with the path of the one file being opened, which reaches the
        // script as $1. The script's own path is quoted because the temporary folder's name could
        // contain a space.
        WriteFile(dataHome / "applications" / "stowline-test-handler.desktop",
                  "[Desktop Entry]\nType=Application\nName=Stowline test handler\n"
                  "Exec=\"" + recorder.string() + "\" %f\nMimeType=" + mimeList + "\n");
        WriteFile(config / "mimeapps.list", "[Default Applications]\n" + defaults);

        // The last argument, 1, overwrites values inherited from the user's session, which would
        // otherwise let installed applications and personal defaults in.
        setenv("XDG_DATA_DIRS", data.c_str(), 1);
        setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (m_root / "config-dirs").c_str(), 1);
        // With a desktop name set, GLib would also look for that desktop's own variant of
        // mimeapps.list.
        unsetenv("XDG_CURRENT_DESKTOP");
        // No session bus: launching must neither need one nor start one.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (m_root / "no-bus").string()).c_str(),
               1);
        return true;
    }

    // The root is empty when mkdtemp failed, and then there is nothing to remove. The error_code
    // overload keeps a failed removal from throwing out of a destructor.
    ~PrivateDesktop()
    {
        std::error_code ignored;
        if (!m_root.empty())
            fs::remove_all(m_root, ignored); // removes the symlinks, not their targets
    }

    fs::path Downloads() const { return m_root / "Downloads"; }
    // Where the registered handler writes the path it was started with.
    fs::path Record() const { return m_root / "launched"; }

private:
    fs::path m_root;
};

// Points at the static object in CreatePrivateDesktop and is set once its setup has succeeded. The
// tests use it without a null check.
PrivateDesktop* g_desktop = nullptr;

wxString FromPath(const fs::path& path) { return wxString::FromUTF8(path.string()); }

// Waits for the handler the desktop started to write down its argument.
bool WaitForLaunchRecord(std::string* launched)
{
    // 500 polls 20 ms apart, about 10 seconds in all. The handler is a process of its own, so its
    // record may come well after the launch call has returned.
    for (int waited = 0; waited < 10000; waited += 20)
    {
        if (fs::exists(g_desktop->Record()))
        {
            std::ifstream in(g_desktop->Record(), std::ios::binary);
            launched->assign(std::istreambuf_iterator<char>(in), {});
            return true;
        }
        wxMilliSleep(20);
    }
    return false;
}

} // namespace

// Failures of the dialog expectations become test failures, and a box nobody
// expected is dismissed instead of waiting for a user who is not there.
class NoticeHook : public wxTestingModalHook
{
public:
    using wxTestingModalHook::wxTestingModalHook;

protected:
    // The base class answers wxID_NONE for a box it has no expectation for, which tells wx to show
    // it for real. Turning that into wxID_OK closes the box unseen, after the base class has
    // reported the failure.
    int Enter(wxDialog* dialog) override
    {
        const int answer = wxTestingModalHook::Enter(dialog);
        return answer == wxID_NONE ? wxID_OK : answer;
    }
    // ADD_FAILURE does not end the test, so the call that opened the box returns normally and the
    // remaining checks still run.
    void ReportFailure(const wxString& message) override { ADD_FAILURE() << message; }
};

namespace
{

// One message box with this caption, body and icon, one OK button and no owner.
class ExpectNotice : public wxExpectModalBase<wxMessageDialog, ExpectNotice>
{
public:
    ExpectNotice(const wxString& caption, const wxString& body, long icon)
        : m_caption(caption), m_body(body), m_icon(icon)
    {
    }

protected:
    // Runs in place of showing the box. The checks are non-fatal and the answer is OK whatever
    // they find, so the code under test continues as if a user had closed the box.
    int OnInvoked(wxMessageDialog* box) const override
    {
        EXPECT_EQ(box->GetCaption(), m_caption);
        EXPECT_EQ(box->GetMessage(), m_body);
        const long style = box->GetMessageDialogStyle();
        // The style mixes icon and button flags, so each group is masked out before comparing. A
        // box with OK and Cancel would leave wxOK | wxCANCEL in the next check and fail it.
        EXPECT_EQ(style & wxICON_MASK, m_icon);
        EXPECT_EQ(style & (wxOK | wxCANCEL | wxYES_NO | wxHELP), wxOK);
        EXPECT_EQ(box->GetParent(), nullptr);
        return wxID_OK;
    }

private:
    wxString m_caption;
    wxString m_body;
    long m_icon;
};

ExpectNotice LaunchFailureNotice(const wxString& path)
{
    return ExpectNotice("Notice", "Failed to launch:\n" + path, wxICON_ERROR);
}

// ---- LaunchFile with a registered handler

struct LaunchCase
{
    const char* name;
    const char* fileName; // created in the download folder, UTF-8
};

// GoogleTest finds this overload by the parameter's type and prints the case name; without it, a
// failure would show the struct's raw bytes.
void PrintTo(const LaunchCase& c, std::ostream* out) { *out << c.name; }

class LaunchWithHandler : public testing::TestWithParam<LaunchCase>
{
};

TEST_P(LaunchWithHandler, StartsTheHandlerWithTheFileAndShowsNothing)
{
    // A record left by the previous case would satisfy WaitForLaunchRecord at once, with the wrong
    // path.
    fs::remove(g_desktop->Record());
    const fs::path file = g_desktop->Downloads() / fs::u8path(GetParam().fileName);
    WriteFile(file, "MZ not really a program");
    const wxString path = FromPath(file);

    // A hook without expectations turns a modal dialog opened in its lifetime into a test failure.
    NoticeHook noBoxExpected(__FILE__, __LINE__);
    EXPECT_TRUE(LaunchFile(path, wxString(), nullptr, kShowCommandShow));
    noBoxExpected.CheckUnmetExpectations();

    std::string launched;
    ASSERT_TRUE(WaitForLaunchRecord(&launched)) << "the handler was not started";
    EXPECT_EQ(wxString::FromUTF8(launched), path);
}

// The second name holds a command substitution, backticks, quotes and the field codes %f and %s.
// Passing through a shell or a second round of expansion would change it, and the recorded path
// would differ.
const LaunchCase kLaunchCases[] = {
    {"plain_installer", "stowinstaller.exe"},
    {"shell_characters_stay_literal", "setup $(touch x) ; `id` 'a' \"b\" & %f %s.exe"},
    {"non_ascii_name", "St\u00f6wline Installer \u2713.exe"},
};

INSTANTIATE_TEST_SUITE_P(Files, LaunchWithHandler, testing::ValuesIn(kLaunchCases),
                         [](const testing::TestParamInfo<LaunchCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and needs them unique within the suite, which binds the name
                             // column of the case tables.
                             return std::string(info.param.name);
                         });

// ---- LaunchFile refused

struct RefusedCase
{
    const char* name;
    // A std::string because one case builds its name at run time.
    std::string fileName; // in the download folder; created only when createFile
    bool createFile;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class LaunchRefused : public testing::TestWithParam<RefusedCase>
{
};

TEST_P(LaunchRefused, ShowsOneNoticeWithTheWholePathAndAnswersFalse)
{
    const fs::path file = g_desktop->Downloads() / GetParam().fileName;
    if (GetParam().createFile)
        WriteFile(file, "plain text, opened by nothing here\n");
    const wxString path = FromPath(file);

    // Starts as true so that the final check can pass only if LaunchFile really answered false.
    bool launched = true;
    // The macro fails the test when the box does not appear as well as when a different or a
    // second one does.
    wxTEST_DIALOG(launched = LaunchFile(path, wxString(), nullptr, kShowCommandShow),
                  LaunchFailureNotice(path));
    EXPECT_FALSE(launched);
}

// readme.txt is refused because the private desktop registers a handler for the .exe types alone.
// The percent signs would be altered if the path were used as a format string. 5000 characters
// exceed what common file systems allow for one name, so that file is not created.
const RefusedCase kRefusedCases[] = {
    {"no_handler_for_type", "readme.txt", true},
    {"missing_file", "stowinstaller.exe.missing", false},
    {"percent_signs_in_path", "100% %s %d %%.txt", true},
    {"very_long_path", std::string(5000, 'p') + ".exe", false},
};

INSTANTIATE_TEST_SUITE_P(Files, LaunchRefused, testing::ValuesIn(kRefusedCases),
                         [](const testing::TestParamInfo<RefusedCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- ShowInstallationError

struct ErrorCase
{
    const char* name;
    const char* manifest;
    const char* shown; // the box's text, or null for no box
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

class InstallationError : public testing::TestWithParam<ErrorCase>
{
};

TEST_P(InstallationError, ShowsTheUsableErrorTextUnchanged)
{
    const std::string xml = GetParam().manifest;
    // The stream reads straight from xml without copying it, so the string has to live until the
    // document is loaded.
    wxMemoryInputStream stream(xml.data(), xml.size());
    wxXmlDocument document;
    ASSERT_TRUE(document.Load(stream));

    if (GetParam().shown)
    {
        wxTEST_DIALOG(ShowInstallationError(document.GetRoot()),
                      ExpectNotice("Installation error", wxString::FromUTF8(GetParam().shown),
                                   wxICON_INFORMATION));
    }
    else
    {
        NoticeHook noBoxExpected(__FILE__, __LINE__);
        ShowInstallationError(document.GetRoot());
        noBoxExpected.CheckUnmetExpectations();
    }
}

// The sentinel is exactly "nothing": a capital letter or a leading space makes it ordinary text.
// The first Error directly under the root decides alone, so an empty first one is not replaced by
// the second and a nested one does not count. The parser turns \r\n into \n and &lt; into <, hence
// the difference between the last two columns of those rows.
const ErrorCase kErrorCases[] = {
    {"usable_text", "<M><Installer>nothing</Installer><Error>Download failed.</Error></M>",
     "Download failed."},
    {"line_breaks_kept", "<M><Error>First line\r\nSecond line\n</Error></M>",
     "First line\nSecond line\n"},
    {"first_error_wins", "<M><Error>first</Error><Error>second</Error></M>", "first"},
    {"capitalised_sentinel_is_text", "<M><Error>Nothing</Error></M>", "Nothing"},
    {"spaced_sentinel_is_text", "<M><Error> nothing</Error></M>", " nothing"},
    {"markup_shown_as_text", "<M><Error>&lt;b&gt;50% off&lt;/b&gt; %s</Error></M>",
     "<b>50% off</b> %s"},
    {"sentinel", "<M><Error>nothing</Error></M>", nullptr},
    {"empty_text", "<M><Error></Error></M>", nullptr},
    {"first_error_empty", "<M><Error/><Error>second</Error></M>", nullptr},
    {"missing", "<M><Installer>https://downloads.stowline.example/a.exe</Installer></M>",
     nullptr},
    {"nested", "<M><Group><Error>deep</Error></Group></M>", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Manifests, InstallationError, testing::ValuesIn(kErrorCases),
                         [](const testing::TestParamInfo<ErrorCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- The icons the desktop really draws

// What the first mapped GTK message box looked like; it is then answered with OK.
struct SeenBox
{
    bool seen = false;
    std::string title;
    std::string iconName;
    // Counts the polls that found no box; the test reads it to learn whether the timer has ended
    // by itself.
    int polls = 0;
};

// A GLib timer callback. It runs inside the main loop that the modal box itself spins, which is
// how a test blocked in showNotice can still inspect and answer the box.
gboolean AnswerFirstMessageBox(gpointer data)
{
    SeenBox* box = static_cast<SeenBox*>(data);
    // The caller owns the list but not the windows in it, so only the list is freed.
    std::unique_ptr<GList, decltype(&g_list_free)> windows(gtk_window_list_toplevels(),
                                                           &g_list_free);
    for (GList* item = windows.get(); item; item = item->next)
    {
        GtkWidget* window = GTK_WIDGET(item->data);
        // A box that is not mapped yet is left for a later poll, so the title and icon are read
        // from a box that is on screen.
        if (!GTK_IS_MESSAGE_DIALOG(window) || !gtk_widget_get_mapped(window))
            continue;
        box->seen = true;
        box->title = gtk_window_get_title(GTK_WINDOW(window));
        // GTK 3 marks the image getter as deprecated; the two macros silence the warning for this
        // one call.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkWidget* image = gtk_message_dialog_get_image(GTK_MESSAGE_DIALOG(window));
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (image && GTK_IS_IMAGE(image) && gtk_widget_get_visible(image))
        {
            const gchar* name = nullptr;
            gtk_image_get_icon_name(GTK_IMAGE(image), &name, nullptr);
            // The name belongs to the image, so it is copied before the response below closes the
            // box. It stays null for an image not made from a named icon.
            box->iconName = name ? name : "";
        }
        // Ends the box's modal loop, so the blocked showNotice call returns to the test.
        gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_OK);
        return G_SOURCE_REMOVE;
    }
    // Gives up at the 500th empty poll, after about 10 seconds at 20 ms each. The callback then
    // removes its own timer and leaves polls at 500.
    return ++box->polls < 500 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

struct IconCase
{
    const char* name;
    void (*showNotice)();
    const char* title;
    const char* iconName;
};

void PrintTo(const IconCase& c, std::ostream* out) { *out << c.name; }

class NoticeIcon : public testing::TestWithParam<IconCase>
{
protected:
    // The program installs the icon hook once at start; so do these tests.
    void SetUp() override { EnableMessageBoxIcons(); }
};

// No dialog hook is installed here, unlike in the tests above: the box has to be shown for real so
// that GTK gives it an icon.
TEST_P(NoticeIcon, TheShownBoxCarriesTheIconOfItsKind)
{
    SeenBox box;
    const guint poll = g_timeout_add(20, AnswerFirstMessageBox, &box);
    GetParam().showNotice();
    // The callback has already removed the timer if it saw a box or reached 500 polls, and
    // removing it twice makes GLib complain. Otherwise it must go now, because it holds a pointer
    // to the local box.
    if (!box.seen && box.polls < 500)
        g_source_remove(poll);

    ASSERT_TRUE(box.seen);
    EXPECT_EQ(box.title, GetParam().title);
    EXPECT_EQ(box.iconName, GetParam().iconName);
    // A box can carry an icon name the theme does not have, so the name is also looked up in the
    // theme, which comes through the icons link made by PrivateDesktop.
    EXPECT_TRUE(gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), GetParam().iconName))
        << "the icon theme is not installed";
}

void ShowUsableInstallationError()
{
    wxXmlNode root(wxXML_ELEMENT_NODE, "Manifest");
    // The constructor attaches the node to the parent it is given, and the parent deletes its
    // children. Both nodes made with new are therefore freed along with root.
    wxXmlNode* error = new wxXmlNode(&root, wxXML_ELEMENT_NODE, "Error");
    new wxXmlNode(error, wxXML_TEXT_NODE, "text", "Download failed.");
    ShowInstallationError(&root);
}

// No case creates gone.exe, so the launch fails. The answer is ignored because this test looks at
// the box.
void FailToLaunchMissingFile()
{
    LaunchFile(FromPath(g_desktop->Downloads() / "gone.exe"), wxString(), nullptr,
               kShowCommandShow);
}

const IconCase kIconCases[] = {
    {"installation_error", ShowUsableInstallationError, "Installation error",
     "dialog-information"},
    {"launch_failure", FailToLaunchMissingFile, "Notice", "dialog-error"},
};

INSTANTIATE_TEST_SUITE_P(Notices, NoticeIcon, testing::ValuesIn(kIconCases),
                         [](const testing::TestParamInfo<IconCase>& info) {
                             return std::string(info.param.name);
                         });

bool CreatePrivateDesktop()
{
    // Static, so the folders last through the whole run and are removed when the program exits.
    static PrivateDesktop desktop;
    if (!desktop.Create())
    {
        std::fprintf(stderr, "cannot create the private desktop folders\n");
        return false;
    }
    g_desktop = &desktop;
    return true;
}

} // namespace

// The private desktop folders must exist before GTK starts, which reads them once.
int main(int argc, char** argv)
{
    return RunGuiTests(argc, argv, CreatePrivateDesktop);
}
