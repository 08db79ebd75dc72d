// The progress window as the X server shows it, and ReportProgress driving it from
// real transfers. Like the program, nothing runs an event loop: the window handles
// its events only inside the updates that progress calls make.
#include "app_icon.h"
#include "download.h"
#include "loopback_server.h"
#include "progress_dialog.h"
#include "x_server_view.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{
const char* const kKeeper = "Stowline Keeper";

// Gives plain UTF-8 bytes, the form in which titles are compared with the X server's and texts are
// printed on failure.
std::string Utf8(const wxString& text)
{
    return std::string(text.utf8_str());
}

// The name appears twice, so a test with a shortened name checks that both places were shortened
// alike.
wxString ExpectedMessage(const wxString& name)
{
    return "\n" + name +
           " installer is being downloaded\nto your computer.\nThis may take a few moments.\n\n"
           "The installer will open automatically once the download is complete.\n"
           "Follow the steps on the downloaded installer to install\nand use the " +
           name + " application on your computer!\n";
}

// Makes progress calls, as a transfer does while it connects, until the X server
// shows the window in the wanted state; gives up after a few seconds.
XWindowView PumpUntil(wxProgressDialog* dialog, const std::string& title, bool mapped)
{
    // The time limit is not reported separately: the last view found is returned, and callers
    // check its id and mapped state themselves.
    const Clock::time_point deadline = Clock::now() + 5s;
    XWindowView view;
    do
    {
        // With a total of 0 the window is handed 0 percent, so pumping processes events without
        // moving the bar.
        ReportProgress(dialog, 0, 0, 0, 0);
        view = FindTopLevelWindow(title);
        if (view.id && view.mapped == mapped)
            break;
        std::this_thread::sleep_for(10ms);
    } while (Clock::now() < deadline);
    return view;
}

// Makes progress calls until the window has drawn itself, and once more so that the
// drawing reaches the X server.
void PumpUntilPainted(wxProgressDialog* dialog, const bool& painted)
{
    // The paint handler that sets the flag runs inside ReportProgress on this same thread, so a
    // plain bool seen through a reference is enough.
    const Clock::time_point deadline = Clock::now() + 5s;
    while (!painted && Clock::now() < deadline)
    {
        ReportProgress(dialog, 0, 0, 0, 0);
        std::this_thread::sleep_for(5ms);
    }
    ReportProgress(dialog, 0, 0, 0, 0);
}

// Waits for the X server alone: nothing is processed on the application's side.
bool WaitUntilUnmapped(const std::string& title)
{
    const Clock::time_point deadline = Clock::now() + 3s;
    do
    {
        const XWindowView view = FindTopLevelWindow(title);
        // An id of 0 means no such window was found, which counts as unmapped: it may be hidden or
        // destroyed by now.
        if (!view.id || !view.mapped)
            return true;
        std::this_thread::sleep_for(10ms);
    } while (Clock::now() < deadline);
    return false;
}

// Looks at direct children only and keeps the order in which they were added. Callers rely on that
// order: the message is the first text, and the remaining time follows its label. The pointers
// still belong to the window.
template <class T>
std::vector<T*> ChildrenOf(wxWindow* window)
{
    std::vector<T*> found;
    for (wxWindow* child : window->GetChildren())
        if (T* typed = dynamic_cast<T*>(child))
            found.push_back(typed);
    return found;
}

// Found by its id, so the result does not depend on a translated label. Null if there is none,
// which callers check.
wxButton* CancelButton(wxWindow* dialog)
{
    for (wxButton* button : ChildrenOf<wxButton>(dialog))
        if (button->GetId() == wxID_CANCEL)
            return button;
    return nullptr;
}

// A folder of its own for each download, removed with what is left in it.
class DownloadFolder
{
public:
    DownloadFolder()
    {
        // CreateTempFileName creates a file to reserve a unique name; that file is removed so that
        // a folder can take its place.
        m_path = wxFileName::CreateTempFileName("stowline-progress");
        wxRemoveFile(m_path);
        wxMkdir(m_path);
    }
    ~DownloadFolder() { wxFileName::Rmdir(m_path, wxPATH_RMDIR_RECURSIVE); }
    // Only names the file and does not create it, so a test can check that a cancelled download
    // leaves nothing there.
    wxString File() const { return m_path + "/stowinstaller.exe"; }

private:
    wxString m_path;
};

// Every progress test ends with no window left behind, whatever failed.
class ProgressWindow : public testing::Test
{
protected:
    // GoogleTest runs this even after a failed ASSERT. Several tests have closed the window
    // themselves by then, so CloseProgressDialog must also cope with there being none.
    void TearDown() override { CloseProgressDialog(); }
};

// A real progress window that records what it is handed before acting on it.
class RecordingDialog : public wxProgressDialog
{
public:
    struct Call
    {
        int value;
        wxString message;
        // Kept for comparison with null only; it is not followed after the call.
        bool* skip;
    };

    // The maximum is 100, so a value is a percentage, and reaching 100 counts as finished:
    // wxPD_AUTO_HIDE then hides the window.
    RecordingDialog() : wxProgressDialog("Recording", wxEmptyString, 100, nullptr,
                                         wxPD_CAN_ABORT | wxPD_AUTO_HIDE)
    {
    }

    bool Update(int value, const wxString& message, bool* skip) override
    {
        calls.push_back({value, message, skip});
        // Passing the call on keeps the dialog's real answer, which is what ReportProgress works
        // from.
        return wxProgressDialog::Update(value, message, skip);
    }

    std::vector<Call> calls;
};

struct PercentageRow
{
    const char* name;
    bool withWindow;
    double total;
    double now;
    double uploadTotal;
    double uploadedNow;
    int handedOn; // ignored without a window
};

// The amounts are divided first and then truncated: 199 / 200 * 100 is 99.5 and gives 99. For 29
// of 100, 0.29 * 100 comes out just below 29 in floating point and gives 28, where multiplying
// first would give 29. 300 of 200 would be 150 but is held at 99, since 100 would hide the window.
const PercentageRow kPercentageRows[] = {
    {"no window", false, 200, 100, 0, 0, 0},
    {"total not announced", true, 0, 5000, 0, 0, 0},
    {"nothing yet", true, 200, 0, 0, 0, 0},
    {"199 of 200 is truncated", true, 200, 199, 0, 0, 99},
    {"2 of 3 is truncated", true, 3, 2, 0, 0, 66},
    {"division before multiplication", true, 100, 29, 0, 0, 28},
    {"all of it", true, 200, 200, 0, 0, 100},
    {"more than announced stays short of finishing", true, 200, 300, 0, 0, 99},
    {"upload amounts are ignored", true, 0, 0, 1000, 500, 0},
};

// The window's visible state once a transfer's first calls have come in.
struct ShownRow
{
    const char* name;
    const char* productName;
    const char* screenshot;
};

void PrintTo(const ShownRow& row, std::ostream* out)
{
    *out << row.name;
}

// The ampersand row is there because wx labels take & as a keyboard shortcut marker, so an
// unescaped name would lose it.
const ShownRow kShownRows[] = {
    {"BuiltInName", kKeeper, "progress-window.png"},
    {"EmptyName", "", "progress-window-empty-name.png"},
    {"AmpersandInTheName", "Tom & Co", "progress-window-ampersand.png"},
    {"LongName", "Stowline Keeper Professional Edition for Workstations and Servers",
     "progress-window-long-name.png"},
};
} // namespace

// Each row's call is made twice: a repeated percentage is handed on again, not thinned out.
TEST_F(ProgressWindow, ReportProgressHandsOnEveryCallWithTheTruncatedPercentage)
{
    for (const PercentageRow& row : kPercentageRows)
    {
        SCOPED_TRACE(row.name);
        RecordingDialog dialog;
        // Converted to the base class before it becomes a void pointer. A void pointer may only be
        // cast back to the type it came from, and the other callers pass a wxProgressDialog*.
        void* const context = row.withWindow ? static_cast<wxProgressDialog*>(&dialog) : nullptr;
        for (int repeat = 0; repeat < 2; ++repeat)
            EXPECT_EQ(ReportProgress(context, row.total, row.now, row.uploadTotal, row.uploadedNow), 0);
        // With a null context the calls must still answer 0, so the transfer goes on, and must not
        // reach the dialog.
        if (!row.withWindow)
        {
            EXPECT_TRUE(dialog.calls.empty());
            continue;
        }
        ASSERT_EQ(dialog.calls.size(), 2u);
        for (const RecordingDialog::Call& call : dialog.calls)
        {
            EXPECT_EQ(call.value, row.handedOn);
            // An empty message makes wx keep the text already shown.
            EXPECT_TRUE(call.message.empty());
            EXPECT_EQ(call.skip, nullptr);
        }
    }
}

namespace
{
// The window opened for one row's product name, shown and painted as a transfer's first
// calls leave it; each test checks one thing of it.
class ShownProgressWindow : public testing::TestWithParam<ShownRow>
{
protected:
    void SetUp() override
    {
        m_icon = LoadApplicationIcon();
        m_name = wxString::FromUTF8(GetParam().productName);
        m_title = std::string(GetParam().productName) + " Installer";
        m_dialog = OpenProgressDialog(m_name, m_icon);
        // A failed ASSERT in SetUp makes GoogleTest skip the test body, so the tests can use
        // m_dialog and m_message unchecked.
        ASSERT_NE(m_dialog, nullptr);
        // The handler stays bound until the dialog is destroyed, long after SetUp has returned, so
        // it shares ownership of the flag instead of pointing at a local.
        const auto painted = std::make_shared<bool>(false);
        // Bound before the first pumping, so that the first paint is not missed. Skip passes the
        // event on, and the window still draws itself.
        m_dialog->Bind(wxEVT_PAINT, [painted](wxPaintEvent& event) {
            *painted = true;
            event.Skip();
        });
        m_view = PumpUntil(m_dialog, m_title, true);
        ASSERT_NE(m_view.id, 0u) << "no window titled \"" << m_title << "\" on the X server";
        PumpUntilPainted(m_dialog, *painted);
        // The message is the first text; the others make the remaining-time line.
        const std::vector<wxStaticText*> texts = ChildrenOf<wxStaticText>(m_dialog);
        ASSERT_FALSE(texts.empty()) << "no message";
        m_message = texts.front();
    }

    void TearDown() override { CloseProgressDialog(); }

    // Starts at (0, 0), the same coordinates in which the children's GetRect is given, so the two
    // can be compared directly.
    wxRect Client() const { return wxRect(m_dialog->GetClientSize()); }

    wxIcon m_icon;
    wxString m_name;
    std::string m_title;
    wxProgressDialog* m_dialog = nullptr;
    XWindowView m_view;
    // A child of the dialog and gone with it, so it must not be used after CloseProgressDialog.
    wxStaticText* m_message = nullptr;
};
} // namespace

TEST_P(ShownProgressWindow, IsTheOpenWindowTitledWithTheProductName)
{
    EXPECT_EQ(g_progressDialog, m_dialog);
    EXPECT_EQ(Utf8(m_dialog->GetTitle()), m_title);
    EXPECT_TRUE(m_view.mapped);
}

// The fixed outer size, or as much more as the contents need.
TEST_P(ShownProgressWindow, HasTheFixedSizeOrWhatItsContentsNeed)
{
    // The size the layout asks for, window borders included. Width and height are decided
    // separately: contents that needed 420 by 260 would give a window of 420 by 280.
    const wxSize needed = m_dialog->GetSizer()->ComputeFittingWindowSize(m_dialog);
    EXPECT_EQ(m_view.width, std::max(370, needed.x));
    EXPECT_EQ(m_view.height, std::max(280, needed.y));
}

TEST_P(ShownProgressWindow, IsCentredOnTheScreen)
{
    int screenWidth = 0;
    int screenHeight = 0;
    ASSERT_TRUE(ScreenSize(screenWidth, screenHeight));
    // The tolerance of one pixel covers rounding: a 371 pixel wide window on a 1280 pixel screen
    // would start at 454.5.
    EXPECT_NEAR(m_view.x, (screenWidth - m_view.width) / 2, 1);
    EXPECT_NEAR(m_view.y, (screenHeight - m_view.height) / 2, 1);
}

// Also leaves a screenshot for people to look at, when the tests have an output folder.
TEST_P(ShownProgressWindow, ShowsTheDownloadMessageAsWrittenAndUncut)
{
    // GetLabelText removes shortcut markers, so "Tom & Co" comes back whole only if its ampersand
    // was escaped in the label.
    EXPECT_EQ(Utf8(m_message->GetLabelText()), Utf8(ExpectedMessage(m_name)));
    EXPECT_TRUE(Client().Contains(m_message->GetRect())) << "message cut off";
    // Lying inside the window is not enough: a label squeezed below its best size would cut its
    // own text.
    EXPECT_GE(m_message->GetSize().x, m_message->GetBestSize().x);
    EXPECT_GE(m_message->GetSize().y, m_message->GetBestSize().y);

    wxString outputFolder;
    if (wxGetEnv("STOWLINE_TEST_OUTPUT", &outputFolder))
    {
        // wxPATH_MKDIR_FULL creates missing parent folders and accepts a folder that is already
        // there, as it is from the second row on.
        wxFileName::Mkdir(outputFolder, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
        EXPECT_TRUE(SaveScreenshot(m_view.id, Utf8(outputFolder + "/" + GetParam().screenshot)));
    }
}

TEST_P(ShownProgressWindow, HasOnlyAnEnabledCancelButtonBelowTheMessage)
{
    wxButton* const cancel = CancelButton(m_dialog);
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(ChildrenOf<wxButton>(m_dialog).size(), 1u) << "a button other than Cancel";
    EXPECT_TRUE(cancel->IsShown());
    EXPECT_TRUE(cancel->IsEnabled());
    EXPECT_TRUE(Client().Contains(cancel->GetRect()));
    EXPECT_GT(cancel->GetRect().y, m_message->GetRect().GetBottom());
}

TEST_P(ShownProgressWindow, HasTheRemainingTimeLineBelowTheMessage)
{
    std::vector<wxString> labels;
    for (wxStaticText* text : ChildrenOf<wxStaticText>(m_dialog))
    {
        labels.push_back(text->GetLabel());
        if (text != m_message)
        {
            EXPECT_TRUE(Client().Contains(text->GetRect())) << text->GetLabel();
            EXPECT_GT(text->GetRect().y, m_message->GetRect().GetBottom()) << text->GetLabel();
        }
    }
    // The message, the "Remaining time:" label and the time itself. More texts would mean that
    // elapsed or estimated time is shown too.
    EXPECT_EQ(labels.size(), 3u);
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Remaining time:"), labels.end());
}

TEST_P(ShownProgressWindow, CarriesTheApplicationIcon)
{
    // Without a usable icon from LoadApplicationIcon there is nothing the window could carry, so
    // the check is left out.
    if (m_icon.IsOk())
    {
        EXPECT_FALSE(m_dialog->GetIcons().IsEmpty());
    }
}

// No event loop runs here, so a window merely marked for later deletion would still be in the list
// of top-level windows.
TEST_P(ShownProgressWindow, IsGoneAtOnceWhenClosed)
{
    CloseProgressDialog();
    EXPECT_EQ(g_progressDialog, nullptr);
    EXPECT_TRUE(wxTopLevelWindows.IsEmpty());
}

// The row names become part of the test names and so contain no spaces, unlike those of the tables
// that are looped over with SCOPED_TRACE.
INSTANTIATE_TEST_SUITE_P(ProductNames, ShownProgressWindow, testing::ValuesIn(kShownRows),
                         [](const testing::TestParamInfo<ShownRow>& info) { return info.param.name; });

TEST_F(ProgressWindow, OpensWithoutAnIcon)
{
    wxProgressDialog* const dialog = OpenProgressDialog(kKeeper, wxNullIcon);
    EXPECT_TRUE(PumpUntil(dialog, std::string(kKeeper) + " Installer", true).mapped);
    EXPECT_TRUE(dialog->GetIcons().IsEmpty());
}

namespace
{
// Far more than the 1000 bytes the stalled server sends, so that transfer stays at 1 percent and
// cannot finish by itself.
constexpr size_t kAnnouncedSize = 100000;

// The open window as the X server shows it, with the pointer resting on its Cancel
// button, as a user's would before pressing it.
struct OpenWindow
{
    wxProgressDialog* dialog = nullptr;
    XWindowView view;
    bool pointerOnCancel = false;
};

// Every early return leaves pointerOnCancel false, so callers assert it before they click.
OpenWindow OpenWithPointerOnCancel(const wxString& productName = kKeeper)
{
    OpenWindow open;
    open.dialog = OpenProgressDialog(productName, LoadApplicationIcon());
    open.view = PumpUntil(open.dialog, Utf8(open.dialog->GetTitle()), true);
    wxButton* const cancel = CancelButton(open.dialog);
    if (!open.view.mapped || !cancel)
        return open;
    // Shared with the handler, which outlives this function.
    const auto entered = std::make_shared<bool>(false);
    cancel->Bind(wxEVT_ENTER_WINDOW, [entered](wxMouseEvent& event) {
        *entered = true;
        event.Skip();
    });
    // Screen coordinates, since the pointer is moved on the X server and not relative to the
    // window. The middle of the button is the target.
    const wxRect button = cancel->GetScreenRect();
    if (!MovePointerTo(button.x + button.width / 2, button.y + button.height / 2))
        return open;
    // The toolkit takes the pointer's arrival in, as it would while the transfer connects.
    const Clock::time_point deadline = Clock::now() + 5s;
    while (!*entered && Clock::now() < deadline)
    {
        ReportProgress(open.dialog, 0, 0, 0, 0);
        std::this_thread::sleep_for(5ms);
    }
    // Set from the toolkit's own enter event rather than from the pointer move, so a later click
    // meets a button that already knows the pointer is on it.
    open.pointerOnCancel = *entered;
    return open;
}

// What the user does to the open window: it runs on the server's thread while the
// transfer waits for data, through the X server only.
struct UserAction
{
    const char* name;
    // The result tells whether the input was sent, not whether the window has reacted to it.
    bool (*perform)(const OpenWindow& open);
};

bool PressCancel(const OpenWindow&)
{
    // Clicks wherever the pointer rests, so it depends on OpenWithPointerOnCancel having succeeded
    // and on nothing moving the pointer since.
    return Click();
}

bool UseCloseBox(const OpenWindow& open)
{
    return SendCloseRequest(open.view.id);
}

// kRepeatedUpdateRows refers to these by index, so their order matters.
const UserAction kCancelActions[] = {
    {"Cancel button", PressCancel},
    {"close box", UseCloseBox},
};

// Written on the server's thread and read on the test's, hence atomic. It holds the clock's raw
// tick count, which SinceAction turns back into a time point.
std::atomic<Clock::rep> g_actionTime{0};

void RecordActionTime()
{
    g_actionTime = Clock::now().time_since_epoch().count();
}

Clock::duration SinceAction()
{
    return Clock::now() - Clock::time_point(Clock::duration(g_actionTime.load()));
}
} // namespace

TEST_F(ProgressWindow, CancelStopsAStalledDownload)
{
    for (const UserAction& action : kCancelActions)
    {
        SCOPED_TRACE(action.name);
        const OpenWindow open = OpenWithPointerOnCancel();
        ASSERT_TRUE(open.pointerOnCancel);

        // Declared before the server, like the open window, so both are destroyed after it: the
        // server's thread refers to them.
        std::atomic<bool> performed{false};
        LoopbackServer server([&](LoopbackServer::Connection& connection) {
            if (connection.ReadRequestHead().empty())
                return;
            // Sends 1000 of the 100000 announced bytes and then goes silent. From here on no data
            // arrives, and the cancel has to be noticed by progress calls alone.
            connection.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnnouncedSize) +
                            "\r\n\r\n" + std::string(1000, 'x'));
            // Taken before the action, so that the measured time covers the whole reaction.
            RecordActionTime();
            performed = action.perform(open);
            // Should the action be lost, the transfer ends late instead of never.
            const Clock::time_point giveUp = Clock::now() + 10s;
            while (!connection.Stopping() && Clock::now() < giveUp)
                std::this_thread::sleep_for(20ms);
        });
        DownloadFolder folder;
        // Runs on the test's thread, where the progress calls handle the window's events.
        // ReportProgress answers -1 once the window is cancelled, and that ends the transfer.
        EXPECT_FALSE(DownloadToFile(server.Url("/stowinstaller.exe"), folder.File(), ReportProgress,
                                    open.dialog));
        // Well below the server's 10 seconds of patience, so a transfer that ended merely because
        // the server gave up does not pass as cancelled.
        EXPECT_LT(SinceAction(), 2500ms);
        EXPECT_TRUE(performed);
        EXPECT_FALSE(wxFileExists(folder.File()));
        CloseProgressDialog();
    }
}

namespace
{
// Wraps ReportProgress to watch the call that brings the download to its announced size.
struct CompletionWatch
{
    wxProgressDialog* dialog;
    bool pressCancelJustBefore; // the click waits in the queue when that call starts
    int completeCalls = 0;
    // Starts as true, so the test's check fails if the announced size is never reached.
    bool shownAfterFirstComplete = true;
    bool clicked = false;
    int abortAnswers = 0;
};

// The context here is the watch, not the dialog, so the dialog is handed to ReportProgress
// explicitly.
int WatchCompletion(void* context, double total, double now, double uploadTotal, double uploaded)
{
    CompletionWatch& watch = *static_cast<CompletionWatch*>(context);
    // The first calls of a transfer report 0 of 0, which are equal too; a total above 0 rules them
    // out.
    const bool complete = total > 0 && now == total;
    // Clicking before the call is passed on makes the waiting cancel and the 100 percent meet in
    // the same update.
    if (complete && watch.completeCalls == 0 && watch.pressCancelJustBefore)
        watch.clicked = Click();
    const int answer = ReportProgress(watch.dialog, total, now, uploadTotal, uploaded);
    // The count is raised after the comparison, so the visible state is taken right after the
    // first complete call and not overwritten by later ones.
    if (complete && watch.completeCalls++ == 0)
        watch.shownAfterFirstComplete = watch.dialog->IsShown();
    if (answer != 0)
        ++watch.abortAnswers;
    return answer;
}

struct CompletionRow
{
    const char* name;
    bool pressCancelJustBefore;
};

const CompletionRow kCompletionRows[] = {
    {"nothing pressed", false},
    {"Cancel still waiting when 100 arrives", true},
};
} // namespace

TEST_F(ProgressWindow, HidesAtTheAnnouncedSizeAndTheDownloadCompletes)
{
    const std::string body(256 * 1024, 'b');
    LoopbackServer server(ServeRequests([&](const std::string&) { return HttpResponse(200, body); }));
    for (const CompletionRow& row : kCompletionRows)
    {
        SCOPED_TRACE(row.name);
        const OpenWindow open = OpenWithPointerOnCancel();
        ASSERT_TRUE(open.pointerOnCancel);
        // The members not listed keep their defaults, so the counts start from zero in each row.
        CompletionWatch watch{open.dialog, row.pressCancelJustBefore};
        DownloadFolder folder;
        EXPECT_TRUE(DownloadToFile(server.Url("/stowinstaller.exe"), folder.File(), WatchCompletion, &watch));
        EXPECT_EQ(watch.clicked, row.pressCancelJustBefore);
        // At least one, because the complete amount may be reported more than once.
        EXPECT_GE(watch.completeCalls, 1);
        EXPECT_FALSE(watch.shownAfterFirstComplete);
        // Holds for the row with the click too: a cancel that arrives together with the last byte
        // must not throw away a complete file.
        EXPECT_EQ(watch.abortAnswers, 0);
        EXPECT_EQ(wxFileName::GetSize(folder.File()), wxULongLong(body.size()));
        // The hiding must have reached the X server by itself, since no progress calls follow that
        // could still flush it.
        EXPECT_TRUE(WaitUntilUnmapped(std::string(kKeeper) + " Installer"));
        CloseProgressDialog();
    }
}

namespace
{
struct RedirectRow
{
    const char* name;
    // Counted from 0, so 5 means the click comes while the sixth of ten chunks is due.
    int cancelAtChunk; // -1: never
};

const RedirectRow kRedirectRows[] = {
    {"to the end", -1},
    {"cancelled halfway", 5},
};
} // namespace

TEST_F(ProgressWindow, StaysOnScreenThroughARedirectToASlowDownload)
{
    constexpr int kChunks = 10;
    constexpr size_t kChunkSize = 1000;
    for (const RedirectRow& row : kRedirectRows)
    {
        SCOPED_TRACE(row.name);
        const OpenWindow open = OpenWithPointerOnCancel();
        ASSERT_TRUE(open.pointerOnCancel);

        // The server's thread counts and the test's thread reads, so these are atomic; they are
        // declared before the server so that they outlive it.
        std::atomic<int> connections{0};
        std::atomic<int> samples{0};
        std::atomic<int> unmappedSamples{0};
        LoopbackServer server([&](LoopbackServer::Connection& connection) {
            ++connections;
            // Answers further requests on the same connection, since the client is expected to
            // follow the redirect without opening a new one. An empty head ends the loop.
            for (std::string head = connection.ReadRequestHead(); !head.empty();
                 head = connection.ReadRequestHead())
            {
                if (RequestPath(head) == "/installer")
                {
                    // The redirect has a body of its own. Passed on as progress, 2000 of 2000
                    // bytes would be 100 percent and hide the window before the real download
                    // began, which the samples below would notice.
                    connection.Send(HttpResponse(302, std::string(2000, 'r'), "Location: /slow\r\n"));
                    continue;
                }
                connection.Send("HTTP/1.1 200 OK\r\nContent-Length: " +
                                std::to_string(kChunks * kChunkSize) + "\r\n\r\n");
                // Until the last chunk, or the click: afterwards the window may be gone.
                for (int chunk = 0; chunk < kChunks && !connection.Stopping(); ++chunk)
                {
                    // Ten pauses of 100 ms make the download last at least a second, with one look
                    // at the window in each.
                    std::this_thread::sleep_for(100ms);
                    // The chunk with the click is still sampled, because the look comes before the
                    // click. Cancelling at chunk 5 thus gives samples 0 to 5, six in all, which is
                    // the cancelAtChunk + 1 expected below.
                    if (row.cancelAtChunk < 0 || chunk <= row.cancelAtChunk)
                    {
                        ++samples;
                        if (!QueryWindow(open.view.id).mapped)
                            ++unmappedSamples;
                    }
                    if (chunk == row.cancelAtChunk)
                    {
                        RecordActionTime();
                        Click();
                    }
                    // Sending fails once the client has dropped the connection, as it does after a
                    // cancel.
                    if (!connection.Send(std::string(kChunkSize, 's')))
                        return;
                }
            }
        });
        DownloadFolder folder;
        const bool downloaded =
            DownloadToFile(server.Url("/installer"), folder.File(), ReportProgress, open.dialog);
        // Both requests on one connection: the redirect's body was read through.
        EXPECT_EQ(server.RequestLines().size(), 2u);
        EXPECT_EQ(connections, 1);
        if (row.cancelAtChunk < 0)
        {
            EXPECT_TRUE(downloaded);
            EXPECT_EQ(samples, kChunks);
        }
        else
        {
            EXPECT_FALSE(downloaded);
            EXPECT_LT(SinceAction(), 2500ms);
            EXPECT_FALSE(wxFileExists(folder.File()));
            EXPECT_EQ(samples, row.cancelAtChunk + 1);
        }
        EXPECT_EQ(unmappedSamples, 0);
        CloseProgressDialog();
    }
}

namespace
{
// Updates that hand on what the window already shows, as libcurl's calls do between
// two percentages, then the user's action; the updates go on until one answers.
struct RepeatedUpdateRow
{
    const char* name;
    double total;
    double now;
    const UserAction* action;
};

// In the last row 5000 bytes of an unknown total give 0 percent each time, so the value handed on
// does not change there either.
const RepeatedUpdateRow kRepeatedUpdateRows[] = {
    {"same percentage, Cancel button", 200, 100, &kCancelActions[0]},
    {"same percentage, close box", 200, 100, &kCancelActions[1]},
    {"no size announced, Cancel button", 0, 5000, &kCancelActions[0]},
};
} // namespace

TEST_F(ProgressWindow, RepeatedUpdatesStillAnswerACancel)
{
    for (const RepeatedUpdateRow& row : kRepeatedUpdateRows)
    {
        SCOPED_TRACE(row.name);
        const OpenWindow open = OpenWithPointerOnCancel();
        ASSERT_TRUE(open.pointerOnCancel);
        // Also shows that repeated values alone are not taken for a cancel: each of the 50 calls
        // must answer 0.
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(ReportProgress(open.dialog, row.total, row.now, 0, 0), 0);
        ASSERT_TRUE(row.action->perform(open));
        int answer = 0;
        const Clock::time_point deadline = Clock::now() + 5s;
        // The input travels through the X server, so the first updates after it may still answer
        // 0.
        while (answer == 0 && Clock::now() < deadline)
        {
            answer = ReportProgress(open.dialog, row.total, row.now, 0, 0);
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(answer, -1);
        // Once cancelled, every later update answers so too.
        EXPECT_EQ(ReportProgress(open.dialog, row.total, row.now, 0, 0), -1);
        CloseProgressDialog();
    }
}

namespace
{
// The time is a separate text added right after its label. Comparing i + 1 with the size avoids
// both reading past the end and the wrap-around that size() - 1 would have on an empty list.
wxStaticText* RemainingTime(wxWindow* dialog)
{
    const std::vector<wxStaticText*> texts = ChildrenOf<wxStaticText>(dialog);
    for (size_t i = 0; i + 1 < texts.size(); ++i)
        if (texts[i]->GetLabel() == "Remaining time:")
            return texts[i + 1];
    return nullptr;
}

wxGauge* Bar(wxWindow* dialog)
{
    const std::vector<wxGauge*> bars = ChildrenOf<wxGauge>(dialog);
    // Null unless there is exactly one gauge, so a second bar also fails the caller's check.
    return bars.size() == 1 ? bars[0] : nullptr;
}
} // namespace

TEST_F(ProgressWindow, RepeatedUpdatesKeepTheShownValueAndTime)
{
    wxProgressDialog* const dialog = OpenProgressDialog(kKeeper, LoadApplicationIcon());
    wxGauge* const bar = Bar(dialog);
    wxStaticText* const remaining = RemainingTime(dialog);
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(remaining, nullptr);

    // A new percentage after many repeats of the one before is shown.
    for (int i = 0; i < 20; ++i)
        ReportProgress(dialog, 200, 60, 0, 0);
    // 60 of 200 is 30 percent, and 62 of 200 below is 31: the smallest step the bar can show.
    EXPECT_EQ(bar->GetValue(), 30);
    ReportProgress(dialog, 200, 62, 0, 0);
    EXPECT_EQ(bar->GetValue(), 31);

    // With the value unchanged, the remaining time still follows the clock.
    const wxString first = remaining->GetLabel();
    // The loop stops at the first change of the label. The limit leaves a display that counts in
    // seconds time to move on.
    const Clock::time_point deadline = Clock::now() + 4s;
    while (remaining->GetLabel() == first && Clock::now() < deadline)
    {
        ReportProgress(dialog, 200, 62, 0, 0);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(Utf8(remaining->GetLabel()), Utf8(first));
    EXPECT_EQ(bar->GetValue(), 31);
}

namespace
{
// Appends whole pieces only, so a multi-byte character is not cut: the three-byte one fits 21845
// times into 64 KiB and gives 65535 bytes. The piece must not be empty, or the loop would not end.
std::string Repeated(const std::string& piece, size_t bytes)
{
    std::string text;
    while (text.size() + piece.size() <= bytes)
        text += piece;
    return text;
}

// Product names as a manifest of at most 64 KiB can carry them.
struct NameRow
{
    const char* name;
    std::string productName;
};

// The long names strain different things: one word with no place to wrap, text that wraps into
// many lines, forced line breaks that add height, and characters of several bytes each.
const NameRow kNameRows[] = {
    {"built-in name", kKeeper},
    {"64 KiB without a space", std::string(64 * 1024, 'W')},
    {"64 KiB of words", Repeated("Stowline Keeper ", 64 * 1024)},
    {"64 KiB of line breaks", Repeated("Keeper\n", 64 * 1024)},
    {"64 KiB of wide characters", Repeated("\xE7\x95\x8C", 64 * 1024)},
};
} // namespace

TEST_F(ProgressWindow, IsMappedOnceWhenSetUp)
{
    for (const NameRow& row : kNameRows)
    {
        SCOPED_TRACE(row.name);
        // Started before the window is opened, so that a helper window or an early map at a
        // provisional size is recorded too.
        XMapWatch watch;
        ASSERT_TRUE(watch.Started());
        wxProgressDialog* const dialog =
            OpenProgressDialog(wxString::FromUTF8(row.productName), LoadApplicationIcon());
        const XWindowView view = PumpUntil(dialog, Utf8(dialog->GetTitle()), true);
        ASSERT_TRUE(view.mapped);
        const std::vector<WindowMap> maps = watch.Stop();
        ASSERT_EQ(maps.size(), 1u) << "windows mapped while the progress window opened";
        // The one recorded map must already have the final place, size and icon. A window mapped
        // first and then moved or resized would differ from the view taken later.
        EXPECT_EQ(maps[0].id, view.id);
        EXPECT_EQ(maps[0].x, view.x);
        EXPECT_EQ(maps[0].y, view.y);
        EXPECT_EQ(maps[0].width, view.width);
        EXPECT_EQ(maps[0].height, view.height);
        EXPECT_TRUE(maps[0].hasIcon);
        CloseProgressDialog();
    }
}

TEST_F(ProgressWindow, LongNamesKeepTheWindowOnScreenAndCancelWorking)
{
    int screenWidth = 0;
    int screenHeight = 0;
    ASSERT_TRUE(ScreenSize(screenWidth, screenHeight));
    const wxRect screen(0, 0, screenWidth, screenHeight);
    for (const NameRow& row : kNameRows)
    {
        SCOPED_TRACE(row.name);
        const wxString name = wxString::FromUTF8(row.productName);
        const OpenWindow open = OpenWithPointerOnCancel(name);
        ASSERT_TRUE(open.view.mapped);
        ASSERT_TRUE(open.pointerOnCancel);
        EXPECT_TRUE(screen.Contains(wxRect(open.view.x, open.view.y, open.view.width,
                                           open.view.height)));

        // The title and the message show the name whole, or its start with an ellipsis.
        const wxString title = open.dialog->GetTitle();
        ASSERT_TRUE(title.EndsWith(" Installer"));
        // Removing the fixed suffix leaves the name as the window shows it, whole or shortened.
        const wxString shown = title.Left(title.length() - wxStrlen(" Installer"));
        if (shown != name)
        {
            EXPECT_TRUE(shown.EndsWith("...") || shown.EndsWith(wxString::FromUTF8("\xE2\x80\xA6")))
                << Utf8(shown);
        }
        EXPECT_LE(open.dialog->GetTextExtent(title).x, screenWidth);
        const std::vector<wxStaticText*> texts = ChildrenOf<wxStaticText>(open.dialog);
        ASSERT_FALSE(texts.empty());
        // Built from the shortened name taken from the title, so title and message have to shorten
        // the name in the same way.
        EXPECT_EQ(Utf8(texts[0]->GetLabelText()), Utf8(ExpectedMessage(shown)));
        const wxRect client(open.dialog->GetClientSize());
        EXPECT_TRUE(client.Contains(texts[0]->GetRect())) << "message cut off";

        wxButton* const cancel = CancelButton(open.dialog);
        ASSERT_NE(cancel, nullptr);
        EXPECT_TRUE(client.Contains(cancel->GetRect()));
        // Checked in screen coordinates as well: being inside the client area does not help if the
        // window itself reaches past the screen's edge.
        EXPECT_TRUE(screen.Contains(cancel->GetScreenRect()));

        ASSERT_TRUE(Click());
        int answer = 0;
        const Clock::time_point deadline = Clock::now() + 5s;
        // Repeats the updates until the click has come through the X server; a Cancel button that
        // no longer works shows as an answer still 0 after 5 seconds.
        while (answer == 0 && Clock::now() < deadline)
        {
            answer = ReportProgress(open.dialog, 0, 0, 0, 0);
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(answer, -1);
        CloseProgressDialog();
    }
}
