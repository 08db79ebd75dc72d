// release-check: what the program of this build would do with each query it can send, found
// by walking the program's own road (road.h) into a scratch folder: the same transfers, limits,
// manifest reading and trust verdict. A site folder is served on loopback by the project's own
// nginx configuration and walked the same way. One line per query, then the warnings (the
// publisher's conventions, never the verdict); exit 0 when every query would open, 1 otherwise,
// 2 usage error.
#include "bootstrap.h"
#include "curl_handles.h"
#include "download.h"
#include "manifest.h"
#include "road.h"

#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/process.h>
#include <wx/stream.h>
#include <wx/uri.h>
#include <wx/utils.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace
{
// The header in which the project's nginx configuration names the manifest file that answered.
const char kManifestFileHeader[] = "X-Stowline-Manifest";

struct Options
{
    wxString site;        // a site folder, or empty for a served service
    wxString serviceBase; // scheme://host[:port] to ask instead of the built-in one
    wxString caFile;      // --cacert
    wxString resolve;     // --resolve
};

struct Query
{
    wxString osClass;
    bool is64Bit;
};

// The facts the program can send: the probe's answers on Vista and on any later Windows,
// 32-bit and 64-bit, each once.
std::vector<Query> EveryQuery()
{
    std::vector<Query> queries;
    for (const int minor : {0, 1})
    {
        for (const bool is64Bit : {false, true})
        {
            const PlatformFacts facts = ClassifyPlatform(true, 6, minor, [=] { return is64Bit; });
            bool known = false;
            for (const Query& query : queries)
                known = known || (query.osClass == facts.osClass && query.is64Bit == facts.is64Bit);
            if (!known)
                queries.push_back({facts.osClass, facts.is64Bit});
        }
    }
    return queries;
}

wxString OneLine(wxString text)
{
    text.Replace("\r", "\\r");
    text.Replace("\n", "\\n");
    text.Replace("\t", "\\t");
    return text;
}

std::string Narrow(const wxString& text)
{
    return std::string(text.utf8_str());
}

// The address with its scheme and authority replaced by base.
wxString OnService(const wxString& address, const wxString& base)
{
    const size_t authority = address.find("://") + 3;
    return base + address.Mid(address.find('/', authority));
}

// A folder of the check's own, removed with everything in it when the scope ends.
class ScratchFolder
{
public:
    // mode 0755 for a folder that nginx, perhaps run as another user, serves.
    explicit ScratchFolder(int mode = 0700)
    {
        const wxString file = wxFileName::CreateTempFileName("release-check");
        wxRemoveFile(file);
        if (wxMkdir(file, mode) && wxFileName(file).SetPermissions(mode))
            m_path = file;
    }
    ~ScratchFolder()
    {
        if (!m_path.empty())
            wxFileName::Rmdir(m_path, wxPATH_RMDIR_RECURSIVE);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    bool IsOk() const { return !m_path.empty(); }
    wxString Path(const wxString& relative = wxString()) const
    {
        return relative.empty() ? m_path : m_path + "/" + relative;
    }

private:
    wxString m_path;
};

// The project's nginx configuration serving a folder on 127.0.0.1, over HTTP and over HTTPS
// with a certificate of its own for host, run by python/stowline_testing/nginxservice.py, the
// one place that sets the configuration's publisher lines for a loopback run. It stops when
// the check ends.
class LoopbackNginx
{
public:
    LoopbackNginx() = default;
    LoopbackNginx(const LoopbackNginx&) = delete;
    LoopbackNginx& operator=(const LoopbackNginx&) = delete;
    ~LoopbackNginx()
    {
        if (!m_process)
            return;
        m_process->CloseOutput(); // the end of its input stops nginx
        wxInputStream* output = m_process->GetInputStream();
        char rest[256];
        while (output && output->Read(rest, sizeof rest).LastRead() > 0)
        {
        }
    }

    // False with the reason when nginx cannot serve the folder.
    bool Start(const wxString& root, const wxString& host, wxString* error)
    {
        wxExecuteEnv environment;
        wxGetEnvMap(&environment.env);
        const wxString python = STOWLINE_SOURCE_DIR "/python";
        const wxString inherited = environment.env["PYTHONPATH"];
        environment.env["PYTHONPATH"] = inherited.empty() ? python : python + ":" + inherited;
        const wxString rootPath = wxFileName(root).GetAbsolutePath();
        const char* const arguments[] = {"python3", "-m", "stowline_testing.nginxservice",
                                         "serve", nullptr, nullptr, nullptr};
        const std::string rootArgument = Narrow(rootPath);
        const std::string hostArgument = Narrow(host);
        std::vector<const char*> argv(std::begin(arguments), std::end(arguments));
        argv[4] = rootArgument.c_str();
        argv[5] = hostArgument.c_str();
        m_process = new wxProcess();
        m_process->Redirect();
        if (wxExecute(const_cast<char**>(argv.data()), wxEXEC_ASYNC, m_process, &environment) <= 0)
        {
            *error = "python3 could not be started";
            m_process = nullptr; // left as it is: it may still be wxExecute's
            return false;
        }
        m_process->Detach(); // no event loop runs to tell it of the end
        wxString line;
        char c = 0;
        wxInputStream* output = m_process->GetInputStream();
        while (output->Read(&c, 1).LastRead() == 1 && c != '\n')
            line += c;
        long http = 0;
        long https = 0;
        if (line.StartsWith("error: ", &line) || !line.BeforeFirst(' ').ToLong(&http) ||
            !line.AfterFirst(' ').BeforeFirst(' ').ToLong(&https))
        {
            *error = line.empty() ? wxString("python/stowline_testing/nginxservice.py ended "
                                             "without a word (it needs python3)")
                                  : line;
            return false;
        }
        m_httpPort = http;
        m_httpsPort = https;
        m_certificate = line.AfterFirst(' ').AfterFirst(' ');
        return true;
    }

    long HttpPort() const { return m_httpPort; }
    long HttpsPort() const { return m_httpsPort; }
    const wxString& Certificate() const { return m_certificate; }

private:
    wxProcess* m_process = nullptr; // detached: it outlives the check's last look at it
    long m_httpPort = 0;
    long m_httpsPort = 0;
    wxString m_certificate;
};

// The last response's header of that name, empty without one.
wxString LastHeader(CURL* curl, const char* name)
{
    curl_header* header = nullptr;
    if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK)
        return wxString();
    return wxString::FromUTF8(header->value);
}

// What the after-hook saw of one transfer's last response.
struct Answer
{
    wxString url; // the effective address, after redirects
    long status;  // 0 without an answer
    wxString cacheControl;
    wxString manifestFile; // kManifestFileHeader
};

// How the check reaches the service: the hooks it hangs on every transfer of the road.
class Reach
{
public:
    // Served on loopback: the program's built-in host (both ports) goes to the local nginx,
    // whose certificate is trusted beside the default roots.
    bool ToLoopback(const wxString& host, const LoopbackNginx& nginx, const ScratchFolder& scratch)
    {
        m_loopbackHost = host;
        m_loopbackHttp = nginx.HttpPort();
        m_loopbackHttps = nginx.HttpsPort();
        Connect(host, 80, m_loopbackHttp);
        Connect(host, 443, m_loopbackHttps);
        m_noProxy = Narrow(host);
        // The default roots stay trusted for installers on other hosts.
        wxString bundle;
        const CurlHandle probe(curl_easy_init());
        char* defaultBundle = nullptr;
        if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &defaultBundle) == CURLE_OK &&
            defaultBundle)
        {
            wxFile(defaultBundle).ReadAll(&bundle, wxConvISO8859_1);
        }
        wxString own;
        if (!wxFile(nginx.Certificate()).ReadAll(&own, wxConvISO8859_1))
            return false;
        m_caFile = Narrow(scratch.Path("roots.pem"));
        wxFile out(wxString::FromUTF8(m_caFile), wxFile::write);
        return out.IsOpened() && out.Write(bundle + "\n" + own, wxConvISO8859_1);
    }

    // An offered installer on the loopback host at a port of its own (a site released with
    // a --base-url that names one) goes to the local server of its scheme too.
    void Offered(const wxString& address)
    {
        const wxURI uri(address);
        long port = 0;
        if (m_loopbackHost.empty() || uri.GetServer() != m_loopbackHost ||
            !uri.GetPort().ToLong(&port) || port == 80 || port == 443)
            return;
        Connect(m_loopbackHost, port, uri.GetScheme() == "https" ? m_loopbackHttps : m_loopbackHttp);
    }

    void WithCaFile(const wxString& file) { m_caFile = Narrow(file); }
    // Past any proxy the environment names, for the check's own nginx on loopback.
    void Directly() { m_noProxy = "*"; }
    void WithResolve(const wxString& entry)
    {
        m_resolve.reset(curl_slist_append(nullptr, Narrow(entry).c_str()));
    }

    // Hooks that record each transfer's last answer into answers.
    TransferHooks Hooks(std::vector<Answer>* answers) const
    {
        TransferHooks hooks;
        hooks.before = [this](CURL* curl) {
            // libcurl's own meter, which the manifest's transfer keeps, would fill the
            // report's standard error.
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
            if (m_connectTo)
                curl_easy_setopt(curl, CURLOPT_CONNECT_TO, m_connectTo.get());
            if (!m_noProxy.empty())
                curl_easy_setopt(curl, CURLOPT_NOPROXY, m_noProxy.c_str());
            if (m_resolve)
                curl_easy_setopt(curl, CURLOPT_RESOLVE, m_resolve.get());
            if (!m_caFile.empty())
                curl_easy_setopt(curl, CURLOPT_CAINFO, m_caFile.c_str());
        };
        hooks.after = [answers](CURL* curl) {
            char* url = nullptr;
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            answers->push_back({url ? wxString::FromUTF8(url) : wxString(), status,
                                LastHeader(curl, "Cache-Control"),
                                LastHeader(curl, kManifestFileHeader)});
        };
        return hooks;
    }

private:
    void Connect(const wxString& host, long port, long localPort)
    {
        const std::string entry =
            Narrow(wxString::Format("%s:%ld:127.0.0.1:%ld", host, port, localPort));
        m_connectTo.reset(curl_slist_append(m_connectTo.release(), entry.c_str()));
    }

    wxString m_loopbackHost;
    long m_loopbackHttp = 0;
    long m_loopbackHttps = 0;
    CurlList m_connectTo;
    CurlList m_resolve;
    std::string m_noProxy;
    std::string m_caFile;
};

wxString Host(const wxString& address)
{
    return wxURI(address).GetServer();
}

// What is wrong with an address as written, whatever the server makes of it; empty when
// nothing is. The program uses the address exactly as the manifest gives it.
wxString AddressFault(const wxString& address)
{
    if (wxString(address).Trim(true).Trim(false) != address)
        return "the address has white space around it, which the program keeps";
    if (address.find(' ') != wxString::npos)
        return "the address holds a space; write it as %20";
    if (address.find(":///") != wxString::npos)
        return "the address names no host (libcurl takes the path's first part for one)";
    return wxString();
}

// Why a transfer of what (the manifest or the installer) from address failed, naming what
// to fix: the address, the host, the scheme, the limit.
wxString TransferFault(const char* what, const wxString& address, const TransferReport& report,
                       const TransferLimits* limits)
{
    wxString reason = wxString::Format("the %s could not be downloaded: ", what);
    const wxString addressFault = AddressFault(address);
    if (!addressFault.empty())
        return reason + addressFault + " (" + OneLine(report.errorText) + ")";
    const wxString host = Host(address);
    if (report.overLimit && limits)
        return reason + wxString::Format("the answer is over the program's limit of %zu KiB",
                                         limits->maxBodyBytes / 1024);
    switch (report.result)
    {
    case CURLE_OK:
        return reason + wxString::Format("%s's answer is empty (HTTP %ld)", host,
                                         report.httpStatus);
    case CURLE_UNSUPPORTED_PROTOCOL:
        return reason + "the program speaks only http and https (" + report.errorText + ")";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        return reason + "the host " + host + " does not answer (" + report.errorText + ")";
    case CURLE_OPERATION_TIMEDOUT:
        return reason + host + " fell silent (" + report.errorText + ")";
    case CURLE_ABORTED_BY_CALLBACK:
        return reason + "cancelled";
    default:
        return reason + report.errorText +
               wxString::Format(" (libcurl error %d, from %s)", report.result, host);
    }
}

// The line's verdict: what the program would do on this walk.
wxString Verdict(const RoadOutcome& outcome, const wxString& manifestAddress,
                 const wxString& xmlError)
{
    switch (outcome.stop)
    {
    case RoadStop::ManifestNotDownloaded:
        return "would refuse: " + TransferFault("manifest", manifestAddress,
                                                outcome.manifestTransfer, &kManifestLimits) +
               "; the program ends without a word";
    case RoadStop::ManifestNotRead:
    {
        wxString reason = "would refuse: ";
        if (outcome.manifestTransfer.httpStatus >= 400)
            reason += wxString::Format("%s answers HTTP %ld for the manifest, and ",
                                       Host(manifestAddress), outcome.manifestTransfer.httpStatus);
        reason += "the answer is not a well-formed manifest";
        if (!xmlError.empty())
            reason += " (" + OneLine(xmlError) + ")";
        return reason + "; the program ends without a word";
    }
    case RoadStop::NoInstallerOffered:
    {
        wxString errorText;
        if (FindErrorText(outcome.manifest.GetRoot(), &errorText))
            return "would refuse: the manifest offers no installer (the program shows its Error "
                   "text: " + OneLine(errorText) + ")";
        return "would refuse: the manifest offers no installer (and no Error text: the program "
               "ends without a word)";
    }
    case RoadStop::InstallerNotDownloaded:
        return "would refuse: " + TransferFault("installer", outcome.installerAddress,
                                                outcome.installerTransfer, nullptr);
    case RoadStop::Refused:
    {
        // The program judges whatever body came, an error page too: the status is the fault.
        const long status = outcome.installerTransfer.httpStatus;
        if (status < 400)
            return "would refuse: " + wxString(DescribeRefusal(outcome.refusal));
        wxString reason = "would refuse: ";
        const wxString addressFault = AddressFault(outcome.installerAddress);
        if (!addressFault.empty())
            reason += addressFault + "; ";
        reason += wxString::Format("%s answers HTTP %ld for the installer",
                                   Host(outcome.installerAddress), status);
        if (status == 404)
            reason += " (no such file there)";
        else if (status == 403)
            reason += " (it cannot read the file)";
        return reason + ", and the program judges that page: " + DescribeRefusal(outcome.refusal);
    }
    case RoadStop::NotNamed:
        return "would refuse: the accepted installer could not be given its name in the check's "
               "scratch folder";
    case RoadStop::Ready:
        return "would open";
    }
    return "would refuse: the road ended where no stop is known";
}

// Collects what the toolkit logs while the road reads a manifest (the XML parser's reason).
class LogCollector : public wxLog
{
public:
    wxString Text() const { return m_text; }

protected:
    void DoLogRecord(wxLogLevel, const wxString& message, const wxLogRecordInfo&) override
    {
        if (m_text.empty())
            m_text = message;
    }

private:
    wxString m_text;
};

// One query's walk, as the report needs it.
struct Walk
{
    Query query;
    wxString manifestAddress;
    wxString installerAddress;
    wxString verdict;
    bool opens = false;
    bool pinned = false;
    std::vector<Answer> answers; // the manifest's answer first, then the installer's, if any
};

void WalkQuery(Reach& reach, const wxString& manifestAddress, Walk* walk)
{
    walk->manifestAddress = manifestAddress;
    ScratchFolder downloads;
    if (!downloads.IsOk())
    {
        walk->verdict = "would refuse: the check could not make a scratch folder";
        return;
    }
    RoadHooks hooks;
    hooks.transferHooks = reach.Hooks(&walk->answers);
    hooks.installerOffered = [&reach](wxXmlNode* root) {
        wxString address;
        if (FindInstallerAddress(root, &address))
            reach.Offered(address);
    };
    RoadOutcome outcome;
    LogCollector log;
    wxLog* previous = wxLog::SetActiveTarget(&log);
    WalkRoad(manifestAddress, downloads.Path(), hooks, &outcome);
    wxLog::SetActiveTarget(previous);
    walk->installerAddress = outcome.installerAddress;
    walk->verdict = Verdict(outcome, manifestAddress, log.Text());
    walk->opens = outcome.stop == RoadStop::Ready;
    std::optional<wxString> pin;
    walk->pinned = outcome.stop > RoadStop::ManifestNotRead &&
                   FindInstallerDigest(outcome.manifest.GetRoot(), &pin) && pin.has_value();
    outcome.installer.reset(); // let go of the file before its folder goes
}

// The project's nginx configuration, serving placeholders, as the reference for what the
// service should answer for a path: its Cache-Control, asked on loopback.
class Reference
{
public:
    // Starts it on placeholders for the manifest and for each installer path under /dl/.
    bool Start(const std::set<wxString>& installerPaths, wxString* error)
    {
        if (!m_root.IsOk() || !wxMkdir(m_root.Path("manifests")) || !wxMkdir(m_root.Path("dl")))
        {
            *error = "no scratch folder";
            return false;
        }
        wxFile(m_root.Path("manifests/default.xml"), wxFile::write).Write("<Manifest/>");
        for (const wxString& path : installerPaths)
        {
            const wxString relative = wxURI::Unescape(path).Mid(1);
            if (!relative.StartsWith("dl/") || relative.Contains("/.") || relative.Contains("\\"))
                continue;
            wxFileName file(m_root.Path(relative));
            file.Mkdir(0755, wxPATH_MKDIR_FULL);
            wxFile(file.GetFullPath(), wxFile::write).Write("MZ");
        }
        return m_nginx.Start(m_root.Path(), "reference.invalid", error);
    }

    // What the configuration sends for the path; empty when it answers none (a 404).
    wxString CacheControl(const wxString& pathAndQuery)
    {
        const auto known = m_answers.find(pathAndQuery);
        if (known != m_answers.end())
            return known->second;
        std::vector<Answer> answers;
        Reach direct;
        direct.Directly();
        const TransferHooks hooks = direct.Hooks(&answers);
        ScratchFolder scratch;
        const wxString url =
            wxString::Format("http://127.0.0.1:%ld", m_nginx.HttpPort()) + pathAndQuery;
        DownloadToFile(url, scratch.Path("answer"), nullptr, nullptr, nullptr, &hooks);
        const bool served = !answers.empty() && answers.front().status < 300;
        return m_answers[pathAndQuery] = served ? answers.front().cacheControl : wxString();
    }

private:
    ScratchFolder m_root{0755};
    LoopbackNginx m_nginx;
    std::map<wxString, wxString> m_answers;
};

wxString PathAndQuery(const wxString& url)
{
    const wxURI uri(url);
    return uri.GetPath() + (uri.HasQuery() ? "?" + uri.GetQuery() : wxString());
}

wxString Quoted(const wxString& text)
{
    return text.empty() ? wxString("none") : "\"" + text + "\"";
}

// The publisher's conventions, each a line of its own: every kind its own manifest (told by
// the file the service names), the service's cache headers as the project's configuration
// sends them, versioned installer names.
std::vector<wxString> Warnings(const std::vector<Walk>& walks, const Answer& unqueried,
                               bool compareCacheHeaders)
{
    std::vector<wxString> warnings;
    const auto label = [](const Walk& walk) {
        return wxString::Format("os=%s is64bit=%d", walk.query.osClass, walk.query.is64Bit ? 1 : 0);
    };

    // Each kind's own manifest: the default is the file that answers the address without a
    // query; a kind it answers while others have their own was left out of the release.
    const wxString& defaultFile = unqueried.manifestFile;
    const auto answered = [](const Answer& answer) { return answer.status / 100 == 2; };
    bool named = !answered(unqueried) || !defaultFile.empty();
    bool someOwn = false;
    for (const Walk& walk : walks)
    {
        if (walk.answers.empty() || !answered(walk.answers.front()))
            continue;
        const wxString& file = walk.answers.front().manifestFile;
        named = named && !file.empty();
        someOwn = someOwn || (!file.empty() && file != defaultFile);
    }
    if (!named)
        warnings.push_back(wxString::Format(
            "warning: the service does not name the manifest file that answered (no %s header, "
            "which publish/nginx/stowline-locations.conf sends): whether every kind has a "
            "manifest of its own is not checked",
            kManifestFileHeader));
    for (const Walk& walk : walks)
    {
        if (named && someOwn && !defaultFile.empty() && !walk.answers.empty() &&
            walk.answers.front().manifestFile == defaultFile)
            warnings.push_back("warning: " + label(walk) + ": answered by the default manifest (" +
                               defaultFile + ") while other kinds have their own: the release "
                               "has none for this kind, and the program opens the default's "
                               "installer");
    }

    std::set<wxString> installerPaths;
    for (const Walk& walk : walks)
    {
        if (walk.answers.size() > 1)
            installerPaths.insert(wxURI(walk.answers[1].url).GetPath());
    }
    Reference reference;
    wxString error;
    if (!reference.Start(installerPaths, &error))
    {
        warnings.push_back("warning: the cache headers and installer names were not compared "
                           "with the project's nginx configuration, which could not be run on "
                           "loopback: " + error);
        return warnings;
    }
    const wxString manifestPath = walks.empty() ? wxString() : PathAndQuery(walks[0].manifestAddress);
    const wxString shortLived = reference.CacheControl(manifestPath);

    // The service's own answers, on its own host, as the configuration would send them.
    std::set<wxString> compared;
    for (const Walk& walk : walks)
    {
        if (!compareCacheHeaders)
            break;
        const wxString serviceHost = Host(walk.manifestAddress);
        for (size_t i = 0; i < walk.answers.size(); ++i)
        {
            // Error answers carry no Cache-Control by design; the verdict names them.
            const Answer& answer = walk.answers[i];
            const wxString path = PathAndQuery(answer.url);
            if (answer.status / 100 != 2 || Host(answer.url) != serviceHost ||
                !compared.insert(path).second)
                continue;
            const wxString expected = reference.CacheControl(path);
            if (answer.cacheControl != expected)
                warnings.push_back(wxString::Format(
                    "warning: %s: the %s's Cache-Control is %s where the project's nginx "
                    "configuration sends %s",
                    OneLine(answer.url), i == 0 ? "manifest" : "installer",
                    Quoted(answer.cacheControl), Quoted(expected)));
        }
    }

    // Versioned names: the configuration caches an unversioned name as briefly as the manifest.
    std::set<wxString> versionChecked;
    for (const Walk& walk : walks)
    {
        if (walk.answers.size() < 2)
            continue;
        const wxString path = wxURI(walk.answers[1].url).GetPath();
        const wxString cacheControl = reference.CacheControl(path);
        if (cacheControl.empty() || cacheControl != shortLived || !versionChecked.insert(path).second)
            continue;
        warnings.push_back("warning: " + OneLine(walk.answers[1].url) +
                           ": the installer's name carries no version (the project's nginx "
                           "configuration caches it as briefly as the manifest)" +
                           (walk.pinned ? wxString(": with the manifest's Sha256 pin, a cache "
                                                   "holding either side of a release makes the "
                                                   "program refuse it")
                                        : wxString(": give each build a new, versioned name")));
    }
    return warnings;
}

int Usage(const char* message)
{
    std::fprintf(stderr,
                 "release-check: %s\n"
                 "usage: release-check --site DIR\n"
                 "       release-check [--url http[s]://HOST[:PORT]] [--cacert FILE]\n"
                 "                     [--resolve HOST:PORT:ADDRESS]\n",
                 message);
    return 2;
}

// Reads the command line into options; the message of a usage error, or null.
const char* ParseArguments(int argc, char** argv, Options* options)
{
    for (int i = 1; i < argc; i += 2)
    {
        const char* name = argv[i];
        if (i + 1 >= argc || argv[i + 1][0] == '\0')
            return "an option without its value";
        const wxString value = wxString::FromUTF8(argv[i + 1]);
        wxString* target = std::strcmp(name, "--site") == 0      ? &options->site
                           : std::strcmp(name, "--url") == 0     ? &options->serviceBase
                           : std::strcmp(name, "--cacert") == 0  ? &options->caFile
                           : std::strcmp(name, "--resolve") == 0 ? &options->resolve
                                                                 : nullptr;
        if (!target)
            return "an unknown option";
        if (!target->empty())
            return "an option given twice";
        *target = value;
    }
    const bool served =
        !options->serviceBase.empty() || !options->caFile.empty() || !options->resolve.empty();
    if (!options->site.empty() && served)
        return "--site takes no --url, --cacert or --resolve";
    if (!options->site.empty() && !wxDirExists(options->site))
        return "the site folder does not exist";
    wxString& base = options->serviceBase;
    if (!base.empty() && !base.StartsWith("http://") && !base.StartsWith("https://"))
        return "--url must be http://HOST[:PORT] or https://HOST[:PORT]";
    while (base.EndsWith("/"))
        base.RemoveLast();
    if (!base.empty() && base.find('/', base.find("://") + 3) != wxString::npos)
        return "--url names the service, without a path";
    if (!options->caFile.empty() && !wxFileExists(options->caFile))
        return "the --cacert file does not exist";
    return nullptr;
}
} // namespace

int main(int argc, char** argv)
{
    wxInitializer toolkit;
    if (!toolkit.IsOk())
    {
        std::fprintf(stderr, "release-check: the toolkit could not be set up\n");
        return 1;
    }
    Options options;
    if (const char* message = ParseArguments(argc, argv, &options))
        return Usage(message);

    const std::vector<Query> queries = EveryQuery();
    const wxString builtIn = BuildManifestAddress(queries.front().osClass, queries.front().is64Bit);
    Reach reach;
    ScratchFolder scratch;
    LoopbackNginx site;
    if (!options.site.empty())
    {
        wxString error;
        if (!scratch.IsOk() || !site.Start(options.site, Host(builtIn), &error) ||
            !reach.ToLoopback(Host(builtIn), site, scratch))
        {
            std::fprintf(stderr,
                         "release-check: the site folder cannot be served on loopback with the "
                         "project's nginx configuration: %s\n",
                         static_cast<const char*>(error.utf8_str()));
            return 1;
        }
    }
    if (!options.caFile.empty())
        reach.WithCaFile(options.caFile);
    if (!options.resolve.empty())
        reach.WithResolve(options.resolve);

    const auto address = [&](const Query& query) {
        const wxString own = BuildManifestAddress(query.osClass, query.is64Bit);
        return options.serviceBase.empty() ? own : OnService(own, options.serviceBase);
    };
    std::vector<Walk> walks(queries.size());
    size_t refused = 0;
    for (size_t i = 0; i < queries.size(); ++i)
    {
        Walk& walk = walks[i];
        walk.query = queries[i];
        WalkQuery(reach, address(queries[i]), &walk);
        wxString line = wxString::Format("os=%s is64bit=%d: ", walk.query.osClass,
                                         walk.query.is64Bit ? 1 : 0) +
                        OneLine(walk.manifestAddress);
        if (!walk.installerAddress.empty())
            line += " -> " + OneLine(walk.installerAddress);
        line += ": " + walk.verdict;
        std::printf("%s\n", static_cast<const char*>(line.utf8_str()));
        refused += walk.opens ? 0 : 1;
    }

    // The address without a query, which the service answers with its default manifest: a
    // question the program never asks, so it is no walk.
    std::vector<Answer> unqueried;
    {
        const TransferHooks hooks = reach.Hooks(&unqueried);
        ScratchFolder answer;
        DownloadToFile(address(queries.front()).BeforeFirst('?'), answer.Path("default.xml"),
                       nullptr, nullptr, &kManifestLimits, &hooks);
    }
    if (unqueried.empty())
        unqueried.push_back({wxString(), 0, wxString(), wxString()});
    for (const wxString& warning : Warnings(walks, unqueried.front(), options.site.empty()))
        std::printf("%s\n", static_cast<const char*>(warning.utf8_str()));

    std::printf("note: the check walks the Linux build's road; on Windows the transfers are "
                "Schannel's (Vista speaks TLS 1.0 only; Schannel checks the server certificate's "
                "revocation) and the signature check is WinVerifyTrust's, where a verdict can "
                "differ\n");
    if (refused == 0)
        std::printf("release check passed: every query would open its installer\n");
    else
        std::printf("release check failed: %zu of %zu queries would not open their installer\n",
                    refused, queries.size());
    return refused == 0 ? 0 : 1;
}
