// Downloads one URL into one local file through libcurl, blocking the calling thread
// until the transfer has ended. Only HTTP and HTTPS are spoken, redirects included, and
// at most 20 redirects are followed. The body never appears under the output path until
// it is complete, and a failed download leaves no file there. The engine shows nothing:
// progress reaches the caller only through the progress function it passes in.
#pragma once

#include <curl/curl.h>
#include <wx/string.h>

#include <functional>

class OutputFile;

// Bounds for a transfer that must stay small and must not hang: a body of more than
// maxBodyBytes fails it, and so do silenceSeconds of less than a byte a second, a
// server that says nothing and a connection that does not come about included.
struct TransferLimits
{
    size_t maxBodyBytes;
    long silenceSeconds;
};

// What a transfer met, for a caller that must say why it failed (the publisher's check); the
// program itself only asks whether it succeeded.
struct TransferReport
{
    CURLcode result = CURLE_OK; // libcurl's result
    long httpStatus = 0;        // the last response's status; 0 without one
    bool overLimit = false;     // the body passed TransferLimits::maxBodyBytes
    bool cancelled = false;     // the progress function stopped it
    wxString errorText;         // libcurl's error buffer
};

// Run on a transfer's libcurl handle just before and just after it is performed, so that what
// only a publisher's check needs (its CA file, a name not yet in DNS, the answer's headers)
// stays with the check. The program passes none.
struct TransferHooks
{
    std::function<void(CURL*)> before;
    std::function<void(CURL*)> after;
};

// Makes folder's last level when it is missing (mode 0777, the umask applies). Another run
// that makes it meanwhile is no failure; a folder that stays missing is logged by the
// toolkit with the system's reason ("Directory '%s' couldn't be created").
void MakeFolderLevel(const wxString& folder);

// progressFunction keeps libcurl's classic progress-callback form, which callers hand in unchanged.
// progressFunction may be null (libcurl then prints its own meter to standard error);
// progressContext is handed to it on every call. While libcurl receives a redirect that
// it will follow, the function is told a total of 0.
bool DownloadToFile(const wxString& url, const wxString& outputPath,
                    curl_progress_callback progressFunction, void* progressContext,
                    const TransferLimits* limits = nullptr,
                    const TransferHooks* hooks = nullptr, TransferReport* report = nullptr);

// The same transfer into output, which it opens (making its folder's last level when
// missing) and leaves uncommitted: the caller judges the body through output.File()
// before it decides whether the body gets its name.
bool DownloadIntoFile(const wxString& url, OutputFile& output,
                      curl_progress_callback progressFunction, void* progressContext,
                      const TransferLimits* limits = nullptr, const TransferHooks* hooks = nullptr,
                      TransferReport* report = nullptr);
