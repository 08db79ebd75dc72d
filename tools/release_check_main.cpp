// release-check: whether the program of this build would open the installer that a release
// offers each kind of computer, asked as the program asks, from a site folder or a served address.
// One line per query, then a summary; exit status 0 when every query would open its installer
// (and, served, with the documented Cache-Control headers), 1 otherwise, 2 usage error.
#include "bootstrap.h"
#include "download.h"
#include "installer_trust.h"
#include "manifest.h"

#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/uri.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <vector>

namespace
{
// What the service sends with each answer (publish/nginx/stowline-locations.conf).
const char kShortLived[] = "public, max-age=60";
const char kImmutable[] = "public, max-age=31536000, immutable";

// Every query without a manifest of its own gets the default (publish/nginx/stowline.conf's
// map names the others as <os>-<is64bit>.xml).
const char kDefaultManifest[] = "manifests/default.xml";

struct Options
{
    wxString site;        // a site folder, or empty for a served address
    wxString serviceBase; // scheme://host[:port] to ask instead of the built-in one
    TransferProbe probe;  // --cacert, --resolve
};

// A path given relative to the site folder, with "/" between its parts.
wxString InSite(const Options& options, const wxString& relative)
{
    return wxFileName(options.site + "/" + relative).GetFullPath();
}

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

// The site's manifest for a query, as the service maps it: its own when the site has one,
// else the default.
wxString SiteManifest(const Options& options, const Query& query)
{
    const wxString own =
        wxString::Format("manifests/%s-%d.xml", query.osClass, query.is64Bit ? 1 : 0);
    return wxFileExists(InSite(options, own)) ? own : wxString(kDefaultManifest);
}

// The address with the built-in scheme and host replaced by base.
wxString OnService(const wxString& address, const wxString& base)
{
    const size_t authority = address.find("://") + 3;
    return base + address.Mid(address.find('/', authority));
}

// Versioned names (a version of two or more dotted numbers, or 8 or more hex digits, after
// "-" or "_") are served as immutable, all others as short-lived.
wxString ExpectedInstallerCacheControl(const wxString& path)
{
    static const std::regex versioned(
        "^/dl/(.*/)?[^/]*[-_](v?[0-9]+(\\.[0-9]+)+|[0-9a-fA-F]{8,})(\\.[A-Za-z0-9]+)?$");
    return std::regex_match(std::string(path.utf8_str()), versioned) ? kImmutable : kShortLived;
}

// What is wrong with an answer's Cache-Control, or empty.
wxString CacheControlFault(const char* what, const wxString& found, const wxString& expected)
{
    if (found == expected)
        return wxString();
    return wxString::Format("%s Cache-Control is %s, not \"%s\"", what,
                            found.empty() ? wxString("missing") : "\"" + found + "\"", expected);
}

wxString OneLine(wxString text)
{
    text.Replace("\r", "\\r");
    text.Replace("\n", "\\n");
    return text;
}

// A temporary file name, the file itself removed when the scope ends.
class ScratchFile
{
public:
    ScratchFile() : m_path(wxFileName::CreateTempFileName("release-check")) {}
    ~ScratchFile()
    {
        if (wxFileExists(m_path))
            wxRemoveFile(m_path);
    }
    const wxString& Path() const { return m_path; }

private:
    wxString m_path;
};

int NoProgress(void*, double, double, double, double) { return 0; }

// A manifest as the service answers it. identity tells which file answered: the site's file
// name, or, served, the answer's ETag and bytes (nginx's ETag is the file's time and size).
struct ManifestAnswer
{
    wxString source; // the site's file, or the address asked
    wxString identity;
    wxXmlDocument document;
    bool read = false; // false: fault says why
    wxString fault;
    wxString headerFault; // served: what is wrong with its Cache-Control
};

wxString ReadWholeFile(const wxString& path)
{
    wxFile file(path);
    wxString content;
    return file.IsOpened() && file.ReadAll(&content, wxConvISO8859_1) ? content : wxString();
}

// The manifest at source (the site's file or the address), read as the run reads it.
void FetchManifest(const Options& options, const wxString& source, ManifestAnswer* answer)
{
    answer->source = source;
    const ScratchFile manifest;
    if (!options.site.empty())
    {
        answer->identity = source;
        if (!wxCopyFile(InSite(options, source), manifest.Path()))
        {
            answer->fault = "the site has no manifest for it";
            return;
        }
    }
    else
    {
        TransferProbe probe = options.probe;
        if (!DownloadToFile(source, manifest.Path(), NoProgress, nullptr, &kManifestLimits,
                            &probe))
        {
            answer->fault =
                "the manifest could not be downloaded (the program ends without a word)";
            return;
        }
        answer->identity = probe.entityTag + "\n" + ReadWholeFile(manifest.Path());
        answer->headerFault = CacheControlFault("the manifest's", probe.cacheControl, kShortLived);
    }
    const wxLogNull quiet; // the reason is ours to give
    if (!LoadManifest(manifest.Path(), answer->document))
    {
        answer->fault = "the manifest is not well-formed XML (the program ends without a word)";
        return;
    }
    answer->read = true;
}

// Where the program's query is answered: the site's file the service maps it to, or the
// manifest address on the service.
wxString ManifestSource(const Options& options, const Query& query)
{
    if (!options.site.empty())
        return SiteManifest(options, query);
    const wxString address = BuildManifestAddress(query.osClass, query.is64Bit);
    return options.serviceBase.empty() ? address : OnService(address, options.serviceBase);
}

// The identity of the default manifest's answer: served, the answer to the manifest address
// without a query, which the service maps to default.xml. Empty when it cannot be had.
wxString DefaultIdentity(const Options& options, const Query& anyQuery)
{
    if (!options.site.empty())
        return kDefaultManifest;
    ManifestAnswer answer;
    FetchManifest(options, ManifestSource(options, anyQuery).BeforeFirst('?'), &answer);
    return answer.identity;
}

// The installer as a file on disk: the site's file that the address's path names under dl/, or
// the address downloaded as the program downloads it.
bool FetchInstaller(const Options& options, const wxString& address, const ScratchFile& scratch,
                    wxString* path, wxString* fault, wxString* headerFault)
{
    const wxURI uri(address);
    const wxString urlPath = uri.GetPath();
    if (!options.site.empty())
    {
        if (!urlPath.StartsWith("/dl/") || urlPath.Contains("/../") || urlPath.Contains("%"))
        {
            *fault = "the installer's address names no file under the site's dl/";
            return false;
        }
        *path = InSite(options, urlPath.Mid(1));
        if (!wxFileExists(*path))
        {
            *fault = "the site has no file " + urlPath.Mid(1);
            return false;
        }
        return true;
    }
    TransferProbe probe = options.probe;
    if (!DownloadToFile(address, scratch.Path(), NoProgress, nullptr, nullptr, &probe))
    {
        *fault = "the installer could not be downloaded";
        return false;
    }
    *path = scratch.Path();
    *headerFault = CacheControlFault("the installer's", probe.cacheControl,
                                     ExpectedInstallerCacheControl(urlPath));
    return true;
}

// What the program would make of the manifest's offer: the line's verdict, and whether it opens
// the installer. manifestHeaderFault: what is wrong with the manifest's answer, if anything.
wxString JudgeOffer(const Options& options, wxXmlNode* root, const wxString& manifestHeaderFault,
                    bool* opens)
{
    wxString address;
    wxString errorText;
    if (!FindInstallerAddress(root, &address))
    {
        if (!FindErrorText(root, &errorText))
            return ": no installer offered (no error text: the run ends without a word)";
        return ": no installer offered (error text shown: " + OneLine(errorText) + ")";
    }
    std::optional<Sha256Digest> pin;
    if (!ReadPinnedDigest(root, &pin))
        return " -> " + address + ": would refuse: " +
               DescribeRefusal(InstallerRefusal::MalformedDigestPin);

    const ScratchFile scratch;
    wxString path;
    wxString fault;
    wxString installerHeaderFault;
    if (!FetchInstaller(options, address, scratch, &path, &fault, &installerHeaderFault))
        return " -> " + address + ": would refuse: " + fault;
    const InstallerRefusal refusal = JudgeInstallerForThisBuild(path, pin);
    if (refusal != InstallerRefusal::None)
        return " -> " + address + ": would refuse: " + DescribeRefusal(refusal);

    wxString headerFaults = manifestHeaderFault;
    if (!headerFaults.empty() && !installerHeaderFault.empty())
        headerFaults += "; ";
    headerFaults += installerHeaderFault;
    *opens = headerFaults.empty();
    return " -> " + address +
           (*opens ? wxString(": would open") : ": would open, but refused: " + headerFaults);
}

// One query's line, as the program's run would end; true when it would open the installer.
// leftToDefault: the default answered it while other kinds have manifests of their own.
bool CheckQuery(const Options& options, const Query& query, ManifestAnswer& answer,
                bool leftToDefault)
{
    bool opens = false;
    wxString verdict;
    // A release writes every kind's manifest: one kind left to the default while others have
    // their own is an incomplete release, though the service answers it.
    if (leftToDefault)
        verdict = ": would refuse: no manifest of its own (answered by default.xml)";
    else if (!answer.read)
        verdict = ": would refuse: " + answer.fault;
    else
        verdict = JudgeOffer(options, answer.document.GetRoot(), answer.headerFault, &opens);
    const wxString line = wxString::Format("os=%s is64bit=%d: ", query.osClass,
                                           query.is64Bit ? 1 : 0) + answer.source + verdict;
    std::printf("%s\n", static_cast<const char*>(line.utf8_str()));
    return opens;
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
                           : std::strcmp(name, "--cacert") == 0  ? &options->probe.caFile
                           : std::strcmp(name, "--resolve") == 0 ? &options->probe.resolve
                                                                 : nullptr;
        if (!target)
            return "an unknown option";
        if (!target->empty())
            return "an option given twice";
        *target = value;
    }
    const bool served = !options->serviceBase.empty() || !options->probe.caFile.empty() ||
                        !options->probe.resolve.empty();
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
    if (!options->probe.caFile.empty() && !wxFileExists(options->probe.caFile))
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
    std::vector<ManifestAnswer> answers(queries.size());
    for (size_t i = 0; i < queries.size(); ++i)
        FetchManifest(options, ManifestSource(options, queries[i]), &answers[i]);
    const wxString defaultIdentity = DefaultIdentity(options, queries.front());
    const auto byDefault = [&](const ManifestAnswer& answer) {
        return !defaultIdentity.empty() && answer.identity == defaultIdentity;
    };
    bool someOwn = false;
    for (const ManifestAnswer& answer : answers)
        someOwn = someOwn || (!answer.identity.empty() && !byDefault(answer));

    size_t refused = 0;
    for (size_t i = 0; i < queries.size(); ++i)
    {
        if (!CheckQuery(options, queries[i], answers[i], someOwn && byDefault(answers[i])))
            ++refused;
    }
    if (refused == 0)
        std::printf("release check passed: every query would open its installer\n");
    else
        std::printf("release check failed: %zu of %zu queries would not open their installer\n",
                    refused, queries.size());
    return refused == 0 ? 0 : 1;
}
