// DownloadToFile against scripted servers on 127.0.0.1 and real files: what is left at
// the output path, what a progress function is told, and that its answer stops a
// transfer. Every failure must leave nothing behind and the process able to download.
#include "download.h"
#include "loopback_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/init.h>
#include <wx/log.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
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
    static const char pattern[] = {'\r', '\n', '\0', 'a', 'b', 'c', 'd', '\xff'};
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i)
        body[i] = pattern[i % sizeof pattern];
    return body;
}
const std::string kBody = MakeBody(300 * 1024);
const std::string kMovedPage = "<html><body>Moved.</body></html>";

std::string ReadFile(const wxString& path)
{
    std::ifstream in(path.fn_str().data(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const wxString& path, const std::string& content)
{
    std::ofstream(path.fn_str().data(), std::ios::binary) << content;
}

bool FolderIsEmpty(const wxString& folder)
{
    wxDir dir(folder);
    return dir.IsOpened() && !dir.HasFiles() && !dir.HasSubDirs();
}

wxString OutputRoot()
{
    const char* root = std::getenv("STOWLINE_TEST_OUTPUT");
    wxFileName folder = wxFileName::DirName(root ? wxString(root) : wxFileName::GetTempDir());
    folder.AppendDir("download-engine");
    return folder.GetPath();
}

// A file on this disk that no download may copy to its output path.
const wxString& LocalFile()
{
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
LoopbackServer& Decoy()
{
    static LoopbackServer decoy([](Connection&) { ++g_decoyConnections; });
    return decoy;
}

Handler Respond(int status, const std::string& body, const std::string& headers = std::string())
{
    const std::string response = HttpResponse(status, body, headers);
    return ServeRequests([response](const std::string&) { return response; });
}

// Answers each request path with its response; other paths get a 404.
Handler Routes(std::map<std::string, std::string> responses)
{
    return ServeRequests([responses](const std::string& head) {
        const auto found = responses.find(RequestPath(head));
        return found != responses.end() ? found->second : HttpResponse(404, "no such path");
    });
}

// Sends bytes after the first request head, then closes the connection.
Handler SendThenClose(const std::string& bytes)
{
    return [bytes](Connection& connection) {
        if (!connection.ReadRequestHead().empty())
            connection.Send(bytes);
    };
}

// False when the server began stopping during the pause.
bool Pause(const Connection& connection, std::chrono::milliseconds length)
{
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

std::string ResponseHead(const std::string& headers)
{
    return "HTTP/1.1 200 OK\r\n" + headers + "\r\n";
}

Handler DripThenDrop()
{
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
        const auto end = std::chrono::steady_clock::now() + kStallLimit;
        for (int chunk = 1; std::chrono::steady_clock::now() < end && Pause(connection, 50ms);
             ++chunk)
        {
            if (!connection.Send("10\r\n0123456789abcdef\r\n"))
                return;
            g_cancelPressed = g_cancelPressed || chunk == 5;
        }
        connection.Send("0\r\n\r\n");
    };
}

Handler SilentThenLate()
{
    return [](Connection& connection) {
        // Cancel comes once libcurl has been waiting for a while, not while it is busy.
        if (connection.ReadRequestHead().empty() || !Pause(connection, 1s))
            return;
        g_cancelPressed = true;
        if (Pause(connection, kStallLimit))
            connection.Send(HttpResponse(200, "late"));
    };
}

Handler RedirectToDecoyFtp()
{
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
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit limited = m_previous;
        limited.rlim_cur = bytes;
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previousHandler);
    }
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
    log->calls.emplace_back(total, now);
    if (log->cancelledAtCall == 0 && g_cancelPressed)
        log->cancelledAtCall = log->calls.size();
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
    void DoLogRecord(wxLogLevel, const wxString& message, const wxLogRecordInfo&) override
    {
        m_messages.push_back(message);
    }

private:
    std::vector<wxString> m_messages;
};

struct CurlDeleter
{
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

size_t AppendTo(char* data, size_t size, size_t count, void* text)
{
    static_cast<std::string*>(text)->append(data, size * count);
    return size * count;
}

class DownloadTest : public testing::Test
{
protected:
    void SetUp() override
    {
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        wxString name = wxString(test->test_suite_name()) + "." + test->name();
        name.Replace("/", "-");
        m_folder = OutputRoot() + "/" + name;
        RemoveFolder();
        wxFileName::Mkdir(m_folder, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
        m_previousLog = wxLog::SetActiveTarget(&m_log);
        g_cancelPressed = false;
    }

    void TearDown() override
    {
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

void PrintTo(const DownloadCase& row, std::ostream* out) { *out << row.name; }

const LoopbackServer::Transport kHttp = LoopbackServer::Transport::Http;
const LoopbackServer::Transport kHttps = LoopbackServer::Transport::Https;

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
    if (row.serve)
        server = std::make_unique<LoopbackServer>(row.serve, row.transport);
    wxString url = server ? server->Url(row.url) : row.url;
    url.Replace("{local}", LocalFile());
    const wxString output = Path(row.output);
    if (row.existing)
        WriteFile(output, row.existing);

    EXPECT_EQ(DownloadToFile(url, output, nullptr, nullptr), row.succeeds);
    if (row.succeeds)
    {
        const std::string content = ReadFile(output);
        EXPECT_TRUE(content == row.content) << "the file holds " << content.size() << " bytes";
    }
    else
    {
        EXPECT_TRUE(FolderIsEmpty(m_folder)) << "a failed download left something behind";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, DownloadCases, testing::ValuesIn(kDownloadCases),
                         [](const testing::TestParamInfo<DownloadCase>& info) {
                             return std::string(info.param.name);
                         });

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
    Decoy();
    const int decoyConnections = g_decoyConnections;
    ProgressLog log;
    bool downloaded = false;
    {
        LoopbackServer server(row.serve);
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
        EXPECT_EQ(log.calls.size(), log.cancelledAtCall) << "the transfer went on after a cancel";
    }

    LoopbackServer healthy(Respond(200, "still working"));
    EXPECT_TRUE(DownloadToFile(healthy.Url("/again"), Path("again.bin"), nullptr, nullptr));
    EXPECT_EQ(ReadFile(Path("again.bin")), "still working");
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileServers, testing::ValuesIn(kHostileCases),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(DownloadTest, ExistingFileIsEmptiedBeforeTheBodyAndGoneAfterAFailure)
{
    const wxString output = Path("out.bin");
    WriteFile(output, "an older download");
    std::atomic<long long> sizeWhenAsked{-1};
    LoopbackServer server([&](Connection& connection) {
        if (connection.ReadRequestHead().empty())
            return;
        struct stat status;
        if (stat(output.fn_str().data(), &status) == 0)
            sizeWhenAsked = status.st_size;
        connection.Send(ResponseHead("Content-Length: 100\r\n") + "cut short");
    });

    EXPECT_FALSE(DownloadToFile(server.Url("/file"), output, nullptr, nullptr));
    EXPECT_EQ(sizeWhenAsked, 0);
    EXPECT_FALSE(wxFileExists(output));
}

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
    curl_blob trusted{const_cast<char*>(server.CertificatePem().data()),
                      server.CertificatePem().size(), CURL_BLOB_COPY};
    std::string received;
    curl_easy_setopt(handle.get(), CURLOPT_URL, server.Url("/file").c_str());
    curl_easy_setopt(handle.get(), CURLOPT_CAINFO_BLOB, &trusted);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, AppendTo);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &received);
    EXPECT_EQ(curl_easy_perform(handle.get()), CURLE_OK);
    EXPECT_EQ(received, "over tls");
}

TEST_F(DownloadTest, FullDiskIsLoggedByTheToolkit)
{
    LoopbackServer server(Respond(200, kBody));
    bool downloaded = false;
    {
        const FileSizeLimit noRoom(0);
        downloaded = DownloadToFile(server.Url("/file"), Path("out.bin"), nullptr, nullptr);
    }
    EXPECT_FALSE(downloaded);
    EXPECT_TRUE(FolderIsEmpty(m_folder));
    EXPECT_TRUE(m_log.Contains("can't write to file descriptor"));
}

TEST_F(DownloadTest, ProgressEndsAtTheWholeSize)
{
    LoopbackServer server(Respond(200, kBody));
    ProgressLog log;
    ASSERT_TRUE(DownloadToFile(server.Url("/file"), Path("out.bin"), RecordProgress, &log));
    ASSERT_FALSE(log.calls.empty());
    const double size = kBody.size();
    EXPECT_EQ(log.calls.back(), std::make_pair(size, size));
}

// libcurl reports each redirect's own body as downloaded == total; a progress window
// told so would finish and hide before the installer itself arrived.
TEST_F(DownloadTest, RedirectBodiesNeverLookLikeAFinishedDownload)
{
    LoopbackServer target(Respond(200, kBody));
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
        EXPECT_TRUE(total == 0 || total == size)
            << "call " << call << " was told " << now << " of " << total;
        redirectBodyReported = redirectBodyReported || (total == 0 && now > 0);
    }
    EXPECT_TRUE(redirectBodyReported) << "libcurl no longer reports redirect bodies";
    EXPECT_EQ(log.calls.back(), std::make_pair(size, size));
}

TEST_F(DownloadTest, NonzeroProgressAnswerAborts)
{
    LoopbackServer server(Respond(200, kBody));
    ProgressLog log;
    g_cancelPressed = true;
    EXPECT_FALSE(DownloadToFile(server.Url("/file"), Path("out.bin"), RecordProgress, &log));
    EXPECT_EQ(log.calls.size(), 1u);
    EXPECT_TRUE(FolderIsEmpty(m_folder));
}
} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // wxFile, wxLog and the string conversions want the toolkit's base set up; no GUI.
    wxInitializer toolkit;
    if (!toolkit.IsOk())
        return 1;
    return RUN_ALL_TESTS();
}
