// DownloadToFile against scripted servers on 127.0.0.1 and real files: what is left at
// the output path, what a progress function is told, and that its answer stops a
// transfer. Every failure must leave nothing behind and the process able to download.
#include "download.h"
#include "loopback_server.h"
#include "output_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using Connection = LoopbackServer::Connection;
using Handler = LoopbackServer::Handler;

// Binary on purpose: line ends and zero bytes must reach the file untouched.
std::string MakeBody(size_t size)
{
    // The array is brace-initialised, so no terminating zero is added and sizeof pattern is 8.
    // Byte i of a body is pattern[i % 8]: byte 2 is zero, byte 9 is a line feed. A lost or shifted
    // byte therefore upsets the comparison from there on.
    static const char pattern[] = {'\r', '\n', '\0', 'a', 'b', 'c', 'd', '\xff'};
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i)
        body[i] = pattern[i % sizeof pattern];
    return body;
}
// 307200 bytes. The case tables further down copy this string into their handlers while static
// objects are being built, so it and kMovedPage must stay above them in this file.
const std::string kBody = MakeBody(300 * 1024);
const std::string kMovedPage = "<html><body>Moved.</body></html>";

std::string ReadFile(const wxString& path)
{
    // A missing file yields an empty string, exactly as an empty file does. Where the difference
    // matters, the tests look at the folder's entries or at lstat as well.
    std::ifstream in(path.fn_str().data(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const wxString& path, const std::string& content)
{
    // The temporary stream is closed at the end of the statement, so the content can be read as
    // soon as the function returns. A failed open goes unreported, and a link at path is followed.
    std::ofstream(path.fn_str().data(), std::ios::binary) << content;
}

// Every name in the folder, hidden ones included, sorted.
std::vector<wxString> Entries(const wxString& folder)
{
    std::vector<wxString> names;
    // The iterator leaves out "." and "..", but a temporary file with a leading dot is listed. It
    // returns names in no fixed order, hence the sort, and throws when the folder does not exist.
    for (const auto& entry : std::filesystem::directory_iterator(folder.fn_str().data()))
        names.push_back(wxString(entry.path().filename().native()));
    std::sort(names.begin(), names.end());
    return names;
}

// A missing folder throws in Entries instead of counting as empty, so a download that removed the
// whole test folder would also fail the test.
bool FolderIsEmpty(const wxString& folder)
{
    return Entries(folder).empty();
}

wxString OutputRoot()
{
    // The variable lets a build choose where the files go; otherwise the system's temporary folder
    // is used. The extra level keeps everything the tests create, and recursively delete, below a
    // folder of their own.
    const char* root = std::getenv("STOWLINE_TEST_OUTPUT");
    wxFileName folder = wxFileName::DirName(root ? wxString(root) : wxFileName::GetTempDir());
    folder.AppendDir("download-engine");
    return folder.GetPath();
}

// A file on this disk that no download may copy to its output path.
const wxString& LocalFile()
{
    // The initialiser runs once, on the first call, and C++ makes that hold even when a server's
    // handler and the test call at the same moment. The file lies beside the tests' folders, not
    // in one, so it never disturbs FolderIsEmpty.
    static const wxString path = [] {
        wxFileName::Mkdir(OutputRoot(), wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
        const wxString file = OutputRoot() + "/local-only.txt";
        WriteFile(file, "local content");
        return file;
    }();
    return path;
}

// A server that no download may reach; it counts who connects.
std::atomic<int> g_decoyConnections{0};
// The server starts at the first call and then lives until the process ends, so its port stays the
// same for every test. Because the counter is shared too, a test compares it with the value it had
// at the start.
LoopbackServer& Decoy()
{
    static LoopbackServer decoy([](Connection&) { ++g_decoyConnections; });
    return decoy;
}

// The response is built once and captured by value, so the handler depends on nothing of the
// caller's and gives the same bytes to each request. Extra header lines must bring their own line
// ends.
Handler Respond(int status, const std::string& body, const std::string& headers = std::string())
{
    const std::string response = HttpResponse(status, body, headers);
    return ServeRequests([response](const std::string&) { return response; });
}

// Answers each request path with its response; other paths get a 404.
Handler Routes(std::map<std::string, std::string> responses)
{
    // The map is captured by value because the handler outlives this call. Paths must match
    // exactly.
    return ServeRequests([responses](const std::string& head) {
        const auto found = responses.find(RequestPath(head));
        return found != responses.end() ? found->second : HttpResponse(404, "no such path");
    });
}

// Sends bytes after the first request head, then closes the connection.
Handler SendThenClose(const std::string& bytes)
{
    // The bytes go out raw, so the caller supplies the status line and headers too. That is what
    // allows a body shorter than its announced length, or one without its last chunk.
    return [bytes](Connection& connection) {
        if (!connection.ReadRequestHead().empty())
            connection.Send(bytes);
    };
}

// False when the server began stopping during the pause.
bool Pause(const Connection& connection, std::chrono::milliseconds length)
{
    // Sleeping in steps of 10 ms lets a stopping server be noticed almost at once, even in a pause
    // as long as kStallLimit. The steady clock keeps the length right when the system time is
    // changed.
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end)
    {
        if (connection.Stopping())
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Stands for the user's Cancel button; scripted servers press it at their moment.
std::atomic<bool> g_cancelPressed{false};

// Stalling servers end properly after this long, so that a cancel which does not
// work shows up as a successful download instead of a hung test.
constexpr auto kStallLimit = 10s;

// Each line in headers must end in its own CRLF; the one added here is the empty line that ends
// the head. "Content-Length: 100\r\n" thus gives the status line, that header and a blank line,
// and whatever is sent next is body.
std::string ResponseHead(const std::string& headers)
{
    return "HTTP/1.1 200 OK\r\n" + headers + "\r\n";
}

Handler DripThenDrop()
{
    // The client gets 2 of the 100 announced bytes, one second apart, and then the connection
    // ends. The pause comes before each byte, so there is silence after the head as well.
    return [](Connection& connection) {
        if (connection.ReadRequestHead().empty())
            return;
        connection.Send(ResponseHead("Content-Length: 100\r\n"));
        for (int sent = 0; sent < 2 && Pause(connection, 1s); ++sent)
            connection.Send("x");
    };
}

Handler ResetMidBody()
{
    // 100000 of 1000000 bytes are sent before the reset, so the client already has part of the
    // body to throw away when the error reaches it.
    return [](Connection& connection) {
        if (connection.ReadRequestHead().empty())
            return;
        connection.Send(ResponseHead("Content-Length: 1000000\r\n") + MakeBody(100000));
        connection.Reset();
    };
}

Handler EndlessChunkedBody()
{
    return [](Connection& connection) {
        if (connection.ReadRequestHead().empty())
            return;
        connection.Send(ResponseHead("Transfer-Encoding: chunked\r\n"));
        // Each chunk is 16 bytes, written as hexadecimal 10, and follows a pause of 50 ms. Cancel
        // is pressed with the fifth, after about a quarter of a second, when the body is clearly
        // flowing.
        const auto end = std::chrono::steady_clock::now() + kStallLimit;
        for (int chunk = 1; std::chrono::steady_clock::now() < end && Pause(connection, 50ms);
             ++chunk)
        {
            if (!connection.Send("10\r\n0123456789abcdef\r\n"))
                return;
            // The flag is only ever raised here, so later chunks do not take the cancel back
            // before the progress function has seen it.
            g_cancelPressed = g_cancelPressed || chunk == 5;
        }
        // The zero chunk ends the body properly. A client that ignored the cancel would so finish
        // with a success, which the test reports as a failure.
        connection.Send("0\r\n\r\n");
    };
}

Handler SilentThenLate()
{
    return [](Connection& connection) {
        // Cancel comes once libcurl has been waiting for a while, not while it is busy.
        if (connection.ReadRequestHead().empty() || !Pause(connection, 1s))
            return;
        // After this the server stays silent, so no arriving data can prompt the client to ask
        // about a cancel. The progress function has to be called while the transfer is idle.
        g_cancelPressed = true;
        if (Pause(connection, kStallLimit))
            connection.Send(HttpResponse(200, "late"));
    };
}

// /hop/N redirects to /hop/N+1 up to /hop/last, which has the body; so a download of
// /hop/0 follows `last` redirects.
Handler RedirectHops(int last)
{
    // With last = 20, hops 0 to 19 redirect and hop 20 has the body: 21 requests for 20 redirects.
    // The path must begin with "/hop/", since substr cuts off those five characters to leave the
    // number.
    return ServeRequests([last](const std::string& head) {
        const int hop = std::atoi(RequestPath(head).substr(std::strlen("/hop/")).c_str());
        if (hop >= last)
            return HttpResponse(200, kBody);
        return HttpResponse(302, kMovedPage, "Location: /hop/" + std::to_string(hop + 1) + "\r\n");
    });
}

// Redirects every request to itself; only after far more requests than any client
// should make does it give in with the body, so that a client without a bound ends
// with a download instead of hanging the test.
Handler RedirectLoop()
{
    // An atomic cannot be copied but a handler can, so the count sits behind a shared pointer and
    // all copies of the handler add to the same one. Requests 1 to 500 are redirected; request 501
    // gets the body.
    auto requests = std::make_shared<std::atomic<int>>(0);
    return ServeRequests([requests](const std::string&) {
        if (++*requests > 500)
            return HttpResponse(200, kBody);
        return HttpResponse(302, kMovedPage, "Location: /file\r\n");
    });
}

Handler RedirectToDecoyFtp()
{
    // The decoy's port is asked for when a request arrives, not when the case table is built, so
    // no server is started during static initialisation.
    return ServeRequests([](const std::string&) {
        return HttpResponse(302, kMovedPage,
                            "Location: ftp://127.0.0.1:" + std::to_string(Decoy().Port()) +
                                "/file\r\n");
    });
}

// Writes past `bytes` fail in this process, as on a full disk, while it lives.
class FileSizeLimit
{
public:
    // Going past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Ignoring it first
    // makes the write fail with EFBIG instead, so the signal must be dealt with before the limit
    // is lowered.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit limited = m_previous;
        // Only the soft limit is lowered. The hard one stays as it was, because an ordinary
        // process could not raise it again in the destructor.
        limited.rlim_cur = bytes;
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit()
    {
        // The limit is lifted before the signal handler returns, the reverse of the constructor,
        // so there is no moment with a low limit and the default action that kills the process.
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previousHandler);
    }
    // The limit belongs to the whole process. The destructor of a copy would lift it while the
    // first object still counts on it.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_previous{};
    void (*m_previousHandler)(int) = nullptr;
};

// What a progress function was told, call by call, as (total, now).
struct ProgressLog
{
    std::vector<std::pair<double, double>> calls;
    size_t cancelledAtCall = 0; // the first call that answered nonzero; 0: none
};

// Answers nonzero, as the progress window does, once Cancel has been pressed.
int RecordProgress(void* context, double total, double now, double, double)
{
    ProgressLog* log = static_cast<ProgressLog*>(context);
    // The call is recorded before the flag is looked at, so size() is the number of the current
    // call, counted from 1. If Cancel was pressed beforehand, the first call sets cancelledAtCall
    // to 1.
    log->calls.emplace_back(total, now);
    if (log->cancelledAtCall == 0 && g_cancelPressed)
        log->cancelledAtCall = log->calls.size();
    // Once set, cancelledAtCall is never cleared, so each later call would answer nonzero too.
    // Calls that come after the cancel are still recorded, and this is how a test sees that a
    // transfer went on.
    return log->cancelledAtCall != 0;
}

// Keeps what the toolkit logs, so that tests can look at it.
class LogCollector : public wxLog
{
public:
    bool Contains(const wxString& text) const
    {
        for (const wxString& message : m_messages)
        {
            if (message.Contains(text))
                return true;
        }
        return false;
    }

protected:
    // Taking over at this step stores the bare message, whatever its level, and shows nothing to
    // the user. The tests can then search for the text alone.
    void DoLogRecord(wxLogLevel, const wxString& message, const wxLogRecordInfo&) override
    {
        m_messages.push_back(message);
    }

private:
    std::vector<wxString> m_messages;
};

struct CurlDeleter
{
    // A libcurl handle must be released by its own function, so unique_ptr needs this deleter.
    // unique_ptr does not call it for a null handle.
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

size_t AppendTo(char* data, size_t size, size_t count, void* text)
{
    static_cast<std::string*>(text)->append(data, size * count);
    // libcurl compares this with the number of bytes it handed over and ends the transfer with a
    // write error when they differ. The data has no terminating zero, which is why the append
    // above is given a length.
    return size * count;
}

// Gives each test an empty folder of its own, a log target it can search and an unpressed Cancel.
// The parameterised suites below derive from it, so their rows start from the same state.
class DownloadTest : public testing::Test
{
protected:
    void SetUp() override
    {
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        wxString name = wxString(test->test_suite_name()) + "." + test->name();
        // Names of parameterised tests contain slashes, which would become folder levels.
        // "Rows/DownloadCases.LeaveTheBodyOrNothing/WholeBody" becomes one folder,
        // "Rows-DownloadCases.LeaveTheBodyOrNothing-WholeBody".
        name.Replace("/", "-");
        m_folder = OutputRoot() + "/" + name;
        // A run that was killed may have left its folder behind. Old files in it would make
        // FolderIsEmpty fail for the wrong reason.
        RemoveFolder();
        wxFileName::Mkdir(m_folder, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
        m_previousLog = wxLog::SetActiveTarget(&m_log);
        // The flag is global and some tests leave it raised, which would cancel the next test's
        // download at its first progress call.
        g_cancelPressed = false;
    }

    void TearDown() override
    {
        // m_log dies with the fixture, so wxWidgets must be given back its earlier target before
        // that; otherwise the next message would go to a destroyed object.
        wxLog::SetActiveTarget(m_previousLog);
        RemoveFolder();
    }

    wxString Path(const wxString& relative) const { return m_folder + "/" + relative; }

    void RemoveFolder() const
    {
        if (wxDirExists(m_folder))
            wxFileName::Rmdir(m_folder, wxPATH_RMDIR_RECURSIVE);
    }

    wxString m_folder;
    LogCollector m_log;
    wxLog* m_previousLog = nullptr;
};

// One row of the table below: what the server does, what stands at the output path beforehand, and
// the outcome. A failing row leaves content empty, because the test then looks only at the folder.
struct DownloadCase
{
    const char* name;
    Handler serve;       // none: the URL is used as it stands
    LoopbackServer::Transport transport;
    std::string url;     // the server's path; without a server, the whole URL
    const char* output;  // relative to the test's folder
    const char* existing; // content of a file already at the output path, if any
    bool succeeds;
    std::string content; // the file's content after a success
};

// GoogleTest finds this overload through the row's namespace and prints the name in its messages,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const DownloadCase& row, std::ostream* out) { *out << row.name; }

const LoopbackServer::Transport kHttp = LoopbackServer::Transport::Http;
const LoopbackServer::Transport kHttps = LoopbackServer::Transport::Https;

// The redirect rows stand on both sides of the bound, 20 followed and 21 refused. The cut chunked
// body sends a complete chunk of hexadecimal 1000, that is 4096 bytes, but no zero chunk, so only
// the missing end tells the client that it is incomplete.
const DownloadCase kDownloadCases[] = {
    {"WholeBody", Respond(200, kBody), kHttp, "/file", "out.bin", nullptr, true, kBody},
    {"ErrorStatusBodyIsKept", Respond(404, "no such installer"), kHttp, "/file", "out.bin",
     nullptr, true, "no such installer"},
    {"EmptyBodyFails", Respond(200, ""), kHttp, "/file", "out.bin", nullptr, false, ""},
    {"RedirectChainIsFollowed",
     Routes({{"/a", HttpResponse(302, kMovedPage, "Location: /b\r\n")},
             {"/b", HttpResponse(301, kMovedPage, "Location: /c\r\n")},
             {"/c", HttpResponse(307, kMovedPage, "Location: /d\r\n")},
             {"/d", HttpResponse(200, kBody)}}),
     kHttp, "/a", "out.bin", nullptr, true, kBody},
    {"TwentyRedirectsAreFollowed", RedirectHops(20), kHttp, "/hop/0", "out.bin", nullptr, true,
     kBody},
    {"TwentyFirstRedirectFails", RedirectHops(21), kHttp, "/hop/0", "out.bin", nullptr, false,
     ""},
    {"RedirectLoopFails", RedirectLoop(), kHttp, "/file", "out.bin", "an older download", false,
     ""},
    {"CutChunkedBodyFails",
     SendThenClose(ResponseHead("Transfer-Encoding: chunked\r\n") + "1000\r\n" + MakeBody(4096) +
                   "\r\n"),
     kHttp, "/file", "out.bin", nullptr, false, ""},
    {"ExistingFileIsReplaced", Respond(200, "new"), kHttp, "/file", "out.bin",
     "an older download, longer than the new one", true, "new"},
    {"LastFolderLevelIsCreated", Respond(200, kBody), kHttp, "/file", "new-folder/out.bin",
     nullptr, true, kBody},
    {"MissingParentFolderFails", Respond(200, kBody), kHttp, "/file",
     "missing/new-folder/out.bin", nullptr, false, ""},
    {"UntrustedCertificateFails", Respond(200, kBody), kHttps, "/file", "out.bin", nullptr,
     false, ""},
    {"FileUrlIsRefused", nullptr, kHttp, "file://{local}", "out.bin", nullptr, false, ""},
    {"RedirectToFileUrlIsRefused", ServeRequests([](const std::string&) {
         // The path begins with a slash, so the address gets the usual three. LocalFile is called
         // when the request comes, and by then the test has already created the file.
         return HttpResponse(302, kMovedPage, "Location: file://" + LocalFile().ToStdString() + "\r\n");
     }),
     kHttp, "/file", "out.bin", nullptr, false, ""},
    {"EmptyUrlFails", nullptr, kHttp, "", "out.bin", nullptr, false, ""},
};

class DownloadCases : public DownloadTest, public testing::WithParamInterface<DownloadCase>
{
};

TEST_P(DownloadCases, LeaveTheBodyOrNothing)
{
    const DownloadCase& row = GetParam();
    std::unique_ptr<LoopbackServer> server;
    // Rows without a handler have no server and pass their URL on unchanged. This is how the file
    // URL and the empty URL reach DownloadToFile.
    if (row.serve)
        server = std::make_unique<LoopbackServer>(row.serve, row.transport);
    wxString url = server ? server->Url(row.url) : row.url;
    // Only the file URL has the placeholder, but LocalFile is called for every row. The file
    // therefore exists, and a refusal cannot be mistaken for a file that was not found.
    url.Replace("{local}", LocalFile());
    const wxString output = Path(row.output);
    if (row.existing)
        WriteFile(output, row.existing);

    EXPECT_EQ(DownloadToFile(url, output, nullptr, nullptr), row.succeeds);
    if (row.succeeds)
    {
        const std::string content = ReadFile(output);
        // The comparison is made inside EXPECT_TRUE so that a mismatch prints a size and not 300
        // KB of binary data.
        EXPECT_TRUE(content == row.content) << "the file holds " << content.size() << " bytes";
    }
    else
    {
        // The folder must be empty, not merely without output: this also covers temporary files,
        // folders made on the way and the older download that some rows put there first.
        EXPECT_TRUE(FolderIsEmpty(m_folder)) << "a failed download left something behind";
    }
}

// The last argument turns each row's name into the test's name, so names must be unique within a
// table and made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Rows, DownloadCases, testing::ValuesIn(kDownloadCases),
                         [](const testing::TestParamInfo<DownloadCase>& info) {
                             return std::string(info.param.name);
                         });

// One row of servers that misbehave, or a disk that does. All of them must fail, so there is no
// field for success; pressesCancel says whether the failure has to come from the progress
// function's answer.
struct HostileCase
{
    const char* name;
    Handler serve;
    bool pressesCancel;
    rlim_t fileSizeLimit; // RLIM_INFINITY: writes are not limited
};

void PrintTo(const HostileCase& row, std::ostream* out) { *out << row.name; }

const HostileCase kHostileCases[] = {
    {"DripsThenDrops", DripThenDrop(), false, RLIM_INFINITY},
    {"ResetsMidBody", ResetMidBody(), false, RLIM_INFINITY},
    {"SendsLessThanContentLength",
     SendThenClose(ResponseHead("Content-Length: 1000000\r\n") + MakeBody(500000)), false,
     RLIM_INFINITY},
    {"EndlessChunkedBodyIsCancelled", EndlessChunkedBody(), true, RLIM_INFINITY},
    {"SilentServerIsCancelled", SilentThenLate(), true, RLIM_INFINITY},
    {"RedirectsToFtp", RedirectToDecoyFtp(), false, RLIM_INFINITY},
    {"DiskFillsMidBody", Respond(200, MakeBody(1024 * 1024)), false, 64 * 1024},
};

class HostileServers : public DownloadTest, public testing::WithParamInterface<HostileCase>
{
};

TEST_P(HostileServers, FailCleanlyAndLeaveTheProcessUsable)
{
    const HostileCase& row = GetParam();
    // Starts the decoy before its count is read, so that it is listening when the redirect points
    // to it and a followed redirect would be counted.
    Decoy();
    const int decoyConnections = g_decoyConnections;
    ProgressLog log;
    bool downloaded = false;
    {
        LoopbackServer server(row.serve);
        // The limit takes effect on construction and cannot be copied, so an optional is filled in
        // place for the rows that want it. Being declared after the server, it is lifted before
        // the server stops.
        std::optional<FileSizeLimit> limit;
        if (row.fileSizeLimit != RLIM_INFINITY)
            limit.emplace(row.fileSizeLimit);
        downloaded = DownloadToFile(server.Url("/file"), Path("out.bin"), RecordProgress, &log);
    }

    EXPECT_FALSE(downloaded);
    EXPECT_TRUE(FolderIsEmpty(m_folder)) << "a failed download left something behind";
    EXPECT_EQ(g_decoyConnections, decoyConnections) << "a non-HTTP redirect was followed";
    EXPECT_EQ(log.cancelledAtCall != 0, row.pressesCancel);
    if (log.cancelledAtCall != 0)
    {
        // The call that first answered nonzero must also be the last one. If cancelledAtCall is 7,
        // seven calls were made and no eighth.
        EXPECT_EQ(log.calls.size(), log.cancelledAtCall) << "the transfer went on after a cancel";
    }

    // A new server and another file name, in the same process, show that the failure above left no
    // state that breaks the next download. The check for an empty folder has to come before this,
    // since this download leaves a file.
    LoopbackServer healthy(Respond(200, "still working"));
    EXPECT_TRUE(DownloadToFile(healthy.Url("/again"), Path("again.bin"), nullptr, nullptr));
    EXPECT_EQ(ReadFile(Path("again.bin")), "still working");
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileServers, testing::ValuesIn(kHostileCases),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                             return std::string(info.param.name);
                         });

// A bounded transfer as the manifest gets it, with a short silence for the tests' sake.
constexpr size_t kLimit = 64 * 1024;
const TransferLimits kTestLimits{kLimit, 2};

// Sends the head, then chunks until the client goes or the server stops.
Handler EndlessBody(const std::string& headers)
{
    return [headers](Connection& connection) {
        if (connection.ReadRequestHead().empty())
            return;
        connection.Send(ResponseHead(headers));
        // The framing follows the headers: a chunked body needs a size line, and hexadecimal 4000
        // is the 16384 bytes of MakeBody(0x4000). Four chunks come to exactly kLimit, 65536 bytes,
        // so the fifth is the one that goes over it.
        const std::string chunk = headers.find("chunked") != std::string::npos
                                      ? "4000\r\n" + MakeBody(0x4000) + "\r\n"
                                      : MakeBody(0x4000);
        // Send does all the work, so the loop's body is empty. Without a client that hangs up,
        // only a stopping server ends it.
        while (!connection.Stopping() && connection.Send(chunk))
        {
        }
    };
}

// Holds back, after the request or after the head, for longer than the limit allows and
// then answers properly: without the limit the download would succeed.
Handler AnswerLate(bool headFirst)
{
    return [headFirst](Connection& connection) {
        if (connection.ReadRequestHead().empty())
            return;
        // With headFirst the client already has a status and a length of 4 and waits for the body
        // "late", which is 4 bytes long. Otherwise it waits for the first byte of the answer. The
        // two silences fall in different stages of a transfer.
        if (headFirst)
            connection.Send(ResponseHead("Content-Length: 4\r\n"));
        if (Pause(connection, kStallLimit))
            connection.Send(headFirst ? "late" : HttpResponse(200, "late"));
    };
}

std::string ChunkedBody(const std::string& body)
{
    std::ostringstream chunked;
    // The size line is hexadecimal without a prefix: 65536 bytes give "10000" and 65537 give
    // "10001". The body must not be empty, because a chunk of size zero already ends the message.
    chunked << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n\r\n";
    return chunked.str();
}

struct LimitCase
{
    const char* name;
    Handler serve;
    bool succeeds;
};

void PrintTo(const LimitCase& row, std::ostream* out) { *out << row.name; }

// A body of exactly kLimit bytes is accepted and one byte more is refused, both when
// Content-Length announces the size and when it shows only as chunks arrive. Rows that succeed
// must serve MakeBody(kLimit), since the test compares with that.
const LimitCase kLimitCases[] = {
    {"EndlessChunkedBody", EndlessBody("Transfer-Encoding: chunked\r\n"), false},
    {"EndlessBodyUntilClose", EndlessBody("Connection: close\r\n"), false},
    {"AnnouncedJustOver", Respond(200, MakeBody(kLimit + 1)), false},
    {"AnnouncedJustUnder", Respond(200, MakeBody(kLimit)), true},
    {"UnannouncedJustOver",
     SendThenClose(ResponseHead("Transfer-Encoding: chunked\r\n") + ChunkedBody(MakeBody(kLimit + 1))),
     false},
    {"UnannouncedJustUnder",
     SendThenClose(ResponseHead("Transfer-Encoding: chunked\r\n") + ChunkedBody(MakeBody(kLimit))),
     true},
    {"SilentServer", AnswerLate(false), false},
    {"HeadThenSilence", AnswerLate(true), false},
};

class BoundedTransfers : public DownloadTest, public testing::WithParamInterface<LimitCase>
{
};

TEST_P(BoundedTransfers, EndAtTheirBounds)
{
    const LimitCase& row = GetParam();
    bool downloaded = false;
    {
        LoopbackServer server(row.serve);
        downloaded = DownloadToFile(server.Url("/file"), Path("out.bin"), nullptr, nullptr,
                                    &kTestLimits);
    }
    EXPECT_EQ(downloaded, row.succeeds);
    if (row.succeeds)
        EXPECT_TRUE(ReadFile(Path("out.bin")) == MakeBody(kLimit));
    else
        EXPECT_TRUE(FolderIsEmpty(m_folder)) << "a failed download left something behind";
}

INSTANTIATE_TEST_SUITE_P(Rows, BoundedTransfers, testing::ValuesIn(kLimitCases),
                         [](const testing::TestParamInfo<LimitCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(DownloadTest, EarlierFileIsUntouchedDuringTheDownloadAndGoneAfterAFailure)
{
    const wxString output = Path("out.bin");
    WriteFile(output, "an older download");
    std::string contentWhenAsked;
    std::vector<wxString> entriesWhenAsked;
    // The handler runs on the server's side and writes to locals of the test. They are declared
    // before the server and so outlive it.
    LoopbackServer server([&](Connection& connection) {
        if (connection.ReadRequestHead().empty())
            return;
        // 9 of 100 bytes arrive and the connection stays open, so the download is still under way
        // when the handler looks at the folder. The pause gives the client time to take them in.
        connection.Send(ResponseHead("Content-Length: 100\r\n") + "cut short");
        Pause(connection, 200ms);
        contentWhenAsked = ReadFile(output);
        // Both values are set before the handler returns and the connection closes. The client
        // cannot know of the failure until then, so the test reads them only after DownloadToFile
        // has returned.
        entriesWhenAsked = Entries(m_folder);
    });

    EXPECT_FALSE(DownloadToFile(server.Url("/file"), output, nullptr, nullptr));
    EXPECT_EQ(contentWhenAsked, "an older download");
    EXPECT_EQ(entriesWhenAsked, std::vector<wxString>{"out.bin"})
        << "the body must not be visible under any name while it arrives";
    EXPECT_TRUE(FolderIsEmpty(m_folder));
}

// What may stand at the output path before a download: none of it may be written
// through, and a link is replaced or removed as a link.
enum class Earlier { LinkToFile, DanglingLink, Directory, ReadOnlyFile, RegularFile };

// Each kind of entry is tried with a transfer that succeeds and one that fails. transferSucceeds
// and downloads differ only for the directory, which is refused although the server would have
// delivered.
struct EarlierEntryCase
{
    const char* name;
    Earlier entry;
    bool transferSucceeds;
    bool downloads;     // DownloadToFile's answer
    bool entryRemains;  // the earlier directory is still there afterwards
};

void PrintTo(const EarlierEntryCase& row, std::ostream* out) { *out << row.name; }

const EarlierEntryCase kEarlierEntryCases[] = {
    {"LinkToFileIsReplacedAsALink", Earlier::LinkToFile, true, true, false},
    {"LinkToFileIsRemovedAsALink", Earlier::LinkToFile, false, false, false},
    {"DanglingLinkIsReplacedNotFollowed", Earlier::DanglingLink, true, true, false},
    {"DanglingLinkIsRemovedNotFollowed", Earlier::DanglingLink, false, false, false},
    {"DirectoryIsRefusedBeforeTheTransfer", Earlier::Directory, true, false, true},
    {"DirectoryIsLeftAloneAfterAFailure", Earlier::Directory, false, false, true},
    {"ReadOnlyFileIsReplaced", Earlier::ReadOnlyFile, true, true, false},
    {"ReadOnlyFileIsRemoved", Earlier::ReadOnlyFile, false, false, false},
    {"RegularFileIsReplaced", Earlier::RegularFile, true, true, false},
    {"RegularFileIsRemoved", Earlier::RegularFile, false, false, false},
};

// Puts entry at path; a link points to target, which exists for LinkToFile only.
bool MakeEarlierEntry(Earlier entry, const wxString& path, const wxString& target)
{
    // Holds the converted name in a variable so that its characters stay valid for the calls
    // below.
    const wxCharBuffer name = path.fn_str();
    switch (entry)
    {
    case Earlier::LinkToFile:
        WriteFile(target, "the user's own file");
        return symlink(target.fn_str(), name) == 0;
    case Earlier::DanglingLink:
        // The target is not created here, so a download that opened the output path for writing
        // would create it through the link. The test looks for exactly that.
        return symlink(target.fn_str(), name) == 0;
    case Earlier::Directory:
        return wxMkdir(path);
    case Earlier::ReadOnlyFile:
        WriteFile(path, "an older download");
        // Opening this file for writing fails for an ordinary user, but replacing or removing it
        // depends on the folder's permissions. Both are therefore possible without writing into
        // the file.
        return chmod(name, 0444) == 0;
    case Earlier::RegularFile:
        WriteFile(path, "an older download");
        return true;
    }
    return false;
}

class EarlierEntries : public DownloadTest, public testing::WithParamInterface<EarlierEntryCase>
{
};

TEST_P(EarlierEntries, AreNeverWrittenThrough)
{
    const EarlierEntryCase& row = GetParam();
    const wxString downloads = Path("downloads");
    const wxString output = downloads + "/out.bin";
    // The link's target lives in a second folder, so that the list of names in downloads shows
    // only the output and whatever a download left beside it.
    const wxString elsewhere = Path("elsewhere");
    const wxString target = elsewhere + "/target";
    ASSERT_TRUE(wxMkdir(downloads) && wxMkdir(elsewhere));
    ASSERT_TRUE(MakeEarlierEntry(row.entry, output, target));
    const wxCharBuffer outputName = output.fn_str();

    LoopbackServer server(row.transferSucceeds
                              ? Respond(200, kBody)
                              : SendThenClose(ResponseHead("Content-Length: 100\r\n") + "cut"));
    EXPECT_EQ(DownloadToFile(server.Url("/file"), output, nullptr, nullptr), row.downloads);

    if (row.entry == Earlier::LinkToFile)
        EXPECT_EQ(ReadFile(target), "the user's own file") << "written through the link";
    else
        EXPECT_FALSE(wxFileName::Exists(target, wxFILE_EXISTS_ANY)) << "created through the link";
    struct stat entry;
    // lstat describes the entry itself and does not follow a link. A leftover link, even a
    // dangling one, counts as present, and a link that was kept fails the check for a regular file
    // below.
    const bool present = lstat(outputName, &entry) == 0;
    if (row.downloads)
    {
        ASSERT_TRUE(present);
        EXPECT_TRUE(S_ISREG(entry.st_mode));
        EXPECT_TRUE(ReadFile(output) == kBody);
    }
    else if (row.entryRemains)
    {
        EXPECT_TRUE(present && S_ISDIR(entry.st_mode));
        EXPECT_TRUE(m_log.Contains("can't open file")) << "the refusal must be explained";
    }
    else
    {
        EXPECT_FALSE(present) << "a failed download left an entry at the output path";
    }
    // Whether out.bin should be there was settled above, so here the list need only agree with
    // that. Any other name in it is a leftover.
    const std::vector<wxString> expected =
        present ? std::vector<wxString>{"out.bin"} : std::vector<wxString>{};
    EXPECT_EQ(Entries(downloads), expected) << "a temporary file was left behind";
    if (row.entry == Earlier::Directory)
    {
        // The directory must be noticed before the server is asked for anything, so that the user
        // does not wait for a download that has nowhere to go.
        EXPECT_EQ(server.RequestLines().size(), 0u) << "downloaded although it cannot be kept";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, EarlierEntries, testing::ValuesIn(kEarlierEntryCases),
                         [](const testing::TestParamInfo<EarlierEntryCase>& info) {
                             return std::string(info.param.name);
                         });

// The second attempt finds the first one's file at its output path and must replace it. The count
// of two requests shows that it really transferred the body again.
TEST_F(DownloadTest, SameUrlTwiceInOneProcess)
{
    LoopbackServer server(Respond(200, kBody));
    for (int attempt = 1; attempt <= 2; ++attempt)
    {
        SCOPED_TRACE(attempt);
        EXPECT_TRUE(DownloadToFile(server.Url("/file"), Path("out.bin"), nullptr, nullptr));
        EXPECT_TRUE(ReadFile(Path("out.bin")) == kBody);
    }
    EXPECT_EQ(server.RequestLines().size(), 2u);
}

// Without this, an HTTPS failure could come from a broken test server, not from trust.
TEST_F(DownloadTest, HttpsTestServerServesAClientThatTrustsIt)
{
    LoopbackServer server(Respond(200, "over tls"), kHttps);
    ASSERT_FALSE(server.CertificatePem().empty());
    const std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    // The blob takes a non-const pointer, hence the cast. CURL_BLOB_COPY makes libcurl keep its
    // own copy when the option is set, so the certificate's bytes need not outlive that call.
    curl_blob trusted{const_cast<char*>(server.CertificatePem().data()),
                      server.CertificatePem().size(), CURL_BLOB_COPY};
    std::string received;
    // libcurl copies string options, so the temporary string behind c_str() may go at the end of
    // this statement.
    curl_easy_setopt(handle.get(), CURLOPT_URL, server.Url("/file").c_str());
    curl_easy_setopt(handle.get(), CURLOPT_CAINFO_BLOB, &trusted);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, AppendTo);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &received);
    // Checking of the certificate and of its host name is left at libcurl's default, which is on.
    // CURLE_OK thus shows that this certificate suits the server's address once its root is
    // trusted.
    EXPECT_EQ(curl_easy_perform(handle.get()), CURLE_OK);
    EXPECT_EQ(received, "over tls");
}

// The header of that name in the last response the handle received, empty without one.
std::string LastHeader(CURL* curl, const char* name)
{
    curl_header* header = nullptr;
    // The arguments ask for the first header of that name, among response headers and not
    // trailers, from the last request (-1). After a redirect that is the final answer.
    if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK)
        return std::string();
    // The text belongs to the handle and may change with the next call on it, so it is returned as
    // a copy.
    return header->value;
}

struct CurlListDeleter
{
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What a publisher's check hangs on a transfer: before it, a name not in DNS reaches the
// loopback server and a CA file makes a private root trusted; after it, the final answer's
// headers are read (not the redirect's).
TEST_F(DownloadTest, HooksRunOnTheTransfersHandleBeforeAndAfterIt)
{
    LoopbackServer server(Routes({
        {"/moved", HttpResponse(302, "moved", "Location: /file\r\nCache-Control: no-store\r\n")},
        {"/file", HttpResponse(200, "body", "Cache-Control: public, max-age=60\r\n")},
    }));
    // An entry of the form host:port:address makes libcurl use that address without asking DNS.
    // libcurl does not copy the list, so it has to live until the transfer is over.
    const std::unique_ptr<curl_slist, CurlListDeleter> resolve(curl_slist_append(
        nullptr, wxString::Format("release.stowline.example:%d:127.0.0.1", server.Port())));
    // Neither a header's value nor the empty string LastHeader gives when there is none, so a hook
    // that never ran is told apart from a header that was not found.
    std::string cacheControl = "not read";
    TransferHooks hooks;
    hooks.before = [&](CURL* curl) { curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve.get()); };
    hooks.after = [&](CURL* curl) { cacheControl = LastHeader(curl, "Cache-Control"); };
    const wxString url =
        wxString::Format("http://release.stowline.example:%d/moved", server.Port());
    EXPECT_TRUE(DownloadToFile(url, Path("out.bin"), nullptr, nullptr, nullptr, &hooks));
    EXPECT_EQ(ReadFile(Path("out.bin")), "body");
    // The redirect carried no-store, so this value can only come from the second response.
    EXPECT_EQ(cacheControl, "public, max-age=60");

    LoopbackServer tls(Respond(200, "over tls"), kHttps);
    WriteFile(Path("root.pem"), tls.CertificatePem());
    const std::string caFile = Path("root.pem").ToStdString();
    TransferHooks trusting;
    trusting.before = [&](CURL* curl) { curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str()); };
    // The plain attempt comes first and must fail. The success below, with the same URL and the
    // same output path, is then due to the hook alone.
    EXPECT_FALSE(DownloadToFile(tls.Url("/file"), Path("tls.bin"), nullptr, nullptr))
        << "the private root must be trusted only through the hook";
    EXPECT_TRUE(
        DownloadToFile(tls.Url("/file"), Path("tls.bin"), nullptr, nullptr, nullptr, &trusting));
    EXPECT_EQ(ReadFile(Path("tls.bin")), "over tls");
}

// What a transfer met, as a caller that must say why reads it.
struct ReportCase
{
    const char* name;
    Handler serve;     // none: the URL is used as it stands
    std::string url;   // the server's path; without a server, the whole URL
    bool limited;      // with the manifest's kind of limits
    bool pressesCancel;
    bool downloads;
    CURLcode result;
    long httpStatus;
    bool overLimit;
    const char* errorText; // a part of libcurl's error text; "" when it has none
};

void PrintTo(const ReportCase& row, std::ostream* out) { *out << row.name; }

// The result and the outcome are separate things: a 404 counts as a download with CURLE_OK, while
// an empty body fails although libcurl also reports CURLE_OK. The status is 0 when no response
// came, and stays 302 when a redirect's target was refused.
const ReportCase kReportCases[] = {
    {"WholeBody", Respond(200, "body"), "/file", false, false, true, CURLE_OK, 200, false, ""},
    {"NotFoundIsKeptWithItsStatus", Respond(404, "no such installer"), "/file", false, false, true,
     CURLE_OK, 404, false, ""},
    {"ForbiddenIsKeptWithItsStatus", Respond(403, "forbidden"), "/file", false, false, true,
     CURLE_OK, 403, false, ""},
    {"StatusOfTheRedirectsTarget",
     Routes({{"/latest", HttpResponse(302, kMovedPage, "Location: /file-2.4.1\r\n")},
             {"/file-2.4.1", HttpResponse(200, "body")}}),
     "/latest", false, false, true, CURLE_OK, 200, false, ""},
    {"EmptyBody", Respond(200, ""), "/file", false, false, false, CURLE_OK, 200, false, ""},
    {"SchemeRefused", nullptr, "ftp://127.0.0.1:9/file", false, false, false,
     CURLE_UNSUPPORTED_PROTOCOL, 0, false, "ftp"},
    {"RedirectToAnotherSchemeRefused", RedirectToDecoyFtp(), "/file", false, false, false,
     CURLE_UNSUPPORTED_PROTOCOL, 302, false, "ftp"},
    // libcurl takes the path's first part for the missing host.
    {"NoHost", nullptr, "http:///dl/stowinstaller.exe", false, false, false,
     CURLE_COULDNT_RESOLVE_HOST, 0, false, "Could not resolve host: dl"},
    {"NameNotResolved", nullptr, "http://no-such-host.invalid/dl/stowinstaller.exe", false, false,
     false, CURLE_COULDNT_RESOLVE_HOST, 0, false, "no-such-host.invalid"},
    {"OverTheLimit", Respond(200, MakeBody(kLimit + 1)), "/file", true, false, false,
     CURLE_WRITE_ERROR, 200, true, ""},
    {"JustUnderTheLimit", Respond(200, MakeBody(kLimit)), "/file", true, false, true, CURLE_OK,
     200, false, ""},
    // Cancel is pressed before anything arrives.
    {"Cancelled", Respond(200, kBody), "/file", false, true, false, CURLE_ABORTED_BY_CALLBACK, 0,
     false, ""},
};

class Reports : public DownloadTest, public testing::WithParamInterface<ReportCase>
{
};

TEST_P(Reports, SayWhatTheTransferMet)
{
    const ReportCase& row = GetParam();
    Decoy();
    std::unique_ptr<LoopbackServer> server;
    if (row.serve)
        server = std::make_unique<LoopbackServer>(row.serve);
    // SetUp has just cleared the flag, so this has to come after it and before the download. A
    // raised flag makes the very first progress call answer nonzero.
    g_cancelPressed = row.pressesCancel;
    ProgressLog log;
    TransferReport report;
    // No row expects -1, and the two flags below start as the opposite of what the row expects. A
    // field that DownloadToFile leaves alone therefore fails its check.
    report.httpStatus = -1; // every field must be written
    report.cancelled = !row.pressesCancel;
    report.overLimit = !row.overLimit;
    EXPECT_EQ(DownloadToFile(server ? wxString(server->Url(row.url)) : wxString(row.url),
                             Path("out.bin"), RecordProgress, &log,
                             row.limited ? &kTestLimits : nullptr, nullptr, &report),
              row.downloads);
    EXPECT_EQ(report.result, row.result) << curl_easy_strerror(report.result);
    EXPECT_EQ(report.httpStatus, row.httpStatus);
    EXPECT_EQ(report.overLimit, row.overLimit);
    EXPECT_EQ(report.cancelled, row.pressesCancel);
    // An empty errorText in a row does not always mean that the report has none: the text must be
    // empty after CURLE_OK and must not be empty after any other result.
    if (*row.errorText == '\0')
        EXPECT_EQ(report.errorText.empty(), row.result == CURLE_OK) << report.errorText;
    else
        EXPECT_TRUE(report.errorText.Contains(row.errorText)) << report.errorText;
}

INSTANTIATE_TEST_SUITE_P(Rows, Reports, testing::ValuesIn(kReportCases),
                         [](const testing::TestParamInfo<ReportCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(DownloadTest, FullDiskIsLoggedWithTheSystemsReason)
{
    // (room before the disk is full) nothing at all, and room that ends inside a chunk,
    // where the write is only short
    const rlim_t rooms[] = {0, 64 * 1024 + 17};
    // EFBIG is what a write past RLIMIT_FSIZE gives. With no room the first write fails at once;
    // with room for 65553 bytes a write is cut short first, and the error appears only when the
    // rest is written.
    const wxString reason = wxString::Format("(error %d: %s)", EFBIG, strerror(EFBIG));
    LoopbackServer server(Respond(200, kBody));
    for (const rlim_t room : rooms)
    {
        SCOPED_TRACE(room);
        // A new collector for each attempt, so that the first attempt's message cannot satisfy the
        // checks of the second.
        LogCollector log;
        wxLog::SetActiveTarget(&log);
        bool downloaded = false;
        {
            // The limit covers the download alone. It applies to every file the process writes,
            // and the test's own output may be going to one.
            const FileSizeLimit noRoom(room);
            downloaded = DownloadToFile(server.Url("/file"), Path("out.bin"), nullptr, nullptr);
        }
        // The local collector ends with this round of the loop, so the fixture's own must be
        // active again before then. The local one can still be searched below.
        wxLog::SetActiveTarget(&m_log);
        EXPECT_FALSE(downloaded);
        EXPECT_TRUE(FolderIsEmpty(m_folder));
        EXPECT_TRUE(log.Contains("can't write to file descriptor")) << "nothing was logged";
        EXPECT_TRUE(log.Contains(reason)) << "the log does not say why";
    }
}

TEST_F(DownloadTest, ProgressEndsAtTheWholeSize)
{
    LoopbackServer server(Respond(200, kBody));
    ProgressLog log;
    ASSERT_TRUE(DownloadToFile(server.Url("/file"), Path("out.bin"), RecordProgress, &log));
    // Calling back() on an empty vector is undefined, so the test must stop here if no progress
    // was reported.
    ASSERT_FALSE(log.calls.empty());
    const double size = kBody.size();
    // Comparing doubles for equality is right here, because 307200 and every other whole number of
    // this size is represented exactly.
    EXPECT_EQ(log.calls.back(), std::make_pair(size, size));
}

// libcurl reports each redirect's own body as downloaded == total; a progress window
// told so would finish and hide before the installer itself arrived.
TEST_F(DownloadTest, RedirectBodiesNeverLookLikeAFinishedDownload)
{
    LoopbackServer target(Respond(200, kBody));
    // target is built first because its address, with the port, goes into the second redirect. The
    // chain so covers a redirect within one server and one that leads to another.
    LoopbackServer first(
        Routes({{"/start", HttpResponse(302, kMovedPage, "Location: /next\r\n")},
                {"/next", HttpResponse(301, kMovedPage,
                                       "Location: " + target.Url("/file") + "\r\n")}}));
    ProgressLog log;
    ASSERT_TRUE(DownloadToFile(first.Url("/start"), Path("out.bin"), RecordProgress, &log));

    const double size = kBody.size();
    bool redirectBodyReported = false;
    for (size_t call = 0; call < log.calls.size(); ++call)
    {
        const auto [total, now] = log.calls[call];
        // A total of 0 says that the size is not known yet. kMovedPage has 32 bytes, so passing on
        // libcurl's figures unchanged would give 32 of 32, and this check would fail.
        EXPECT_TRUE(total == 0 || total == size)
            << "call " << call << " was told " << now << " of " << total;
        redirectBodyReported = redirectBodyReported || (total == 0 && now > 0);
    }
    // Without at least one call of that kind, the loop above would pass without having tested how
    // a redirect's body is reported.
    EXPECT_TRUE(redirectBodyReported) << "libcurl no longer reports redirect bodies";
    EXPECT_EQ(log.calls.back(), std::make_pair(size, size));
}

TEST_F(DownloadTest, NonzeroProgressAnswerAborts)
{
    LoopbackServer server(Respond(200, kBody));
    ProgressLog log;
    g_cancelPressed = true;
    EXPECT_FALSE(DownloadToFile(server.Url("/file"), Path("out.bin"), RecordProgress, &log));
    // The flag is up before the download starts, so the first call is already answered with
    // nonzero. A second call would mean that the transfer had ignored the answer.
    EXPECT_EQ(log.calls.size(), 1u);
    EXPECT_TRUE(FolderIsEmpty(m_folder));
}
} // namespace
