// The callers are written against libcurl's double-based progress callback, which
// curl 7.88 marks deprecated; its warning is silenced for this file only.
#define CURL_DISABLE_DEPRECATION
#include "download.h"

#include "curl_handles.h"
#include "output_file.h"

#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>

#include <memory>

namespace
{
constexpr long kReceiveBufferSize = 100L * 1024;
// As many as browsers follow; a service that redirects to itself is not asked for ever.
constexpr long kMaxRedirects = 20;

// Carried through one download; libcurl gets it as the write context.
struct TransferState
{
    size_t byteCount = 0;
    wxFile* outputFile = nullptr;
    size_t maxBodyBytes = 0; // 0: no limit
    bool overLimit = false;  // a chunk would have passed maxBodyBytes
};

// Hands libcurl's progress calls on to the caller's function and context.
struct ProgressRelay
{
    CURL* handle;
    curl_progress_callback function;
    void* context;
    bool stopped = false; // the function answered nonzero
};

size_t WriteChunk(char* data, size_t size, size_t count, void* statePointer)
{
    TransferState* state = static_cast<TransferState*>(statePointer);
    const size_t length = size * count;
    if (state->maxBodyBytes != 0 && length > state->maxBodyBytes - state->byteCount)
    {
        state->overLimit = true;
        return 0;
    }
    // A short write is retried, so that a full disk shows up not only as a short count
    // but as the toolkit's logged error with the system's reason.
    size_t written = 0;
    while (written < length)
    {
        const size_t now = state->outputFile->Write(data + written, length - written);
        if (now == 0)
            break;
        written += now;
    }
    state->byteCount += written;
    return written;
}

// True while libcurl receives a 3xx response that names a new location: it will
// follow it, and what arrives now is the redirect's own body, not the download.
bool ReceivingRedirectToFollow(CURL* handle)
{
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 300 || status > 399)
        return false;
    curl_header* location = nullptr;
    return curl_easy_header(handle, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK &&
           location->value[0] != '\0';
}

// libcurl reports a redirect's body with its own length as the total, so a progress
// bar would reach its end and finish before the real download has begun. The total
// is withheld until the response that will be kept is arriving.
int RelayProgress(void* relayPointer, double downloadTotal, double downloadedNow,
                  double uploadTotal, double uploadedNow)
{
    ProgressRelay* relay = static_cast<ProgressRelay*>(relayPointer);
    if (ReceivingRedirectToFollow(relay->handle))
        downloadTotal = 0;
    const int answer = relay->function(relay->context, downloadTotal, downloadedNow,
                                       uploadTotal, uploadedNow);
    relay->stopped = relay->stopped || answer != 0;
    return answer;
}

bool RunTransfer(const wxString& url, curl_progress_callback progressFunction,
                 void* progressContext, const TransferLimits* limits,
                 const TransferHooks* hooks, TransferReport* report, TransferState& state)
{
    state.byteCount = 0;
    state.overLimit = false;

    // Declared before the handle so that they outlive it.
    const wxCharBuffer narrowUrl = url.mb_str(wxConvLibc);
    char errorBuffer[CURL_ERROR_SIZE] = "";
    const CurlHandle handle(curl_easy_init());
    if (!handle)
    {
        if (report)
            *report = TransferReport{CURLE_FAILED_INIT, 0, false, false, "no libcurl handle"};
        return false;
    }
    CURL* curl = handle.get();
    ProgressRelay relay{curl, progressFunction, progressContext};

    curl_easy_setopt(curl, CURLOPT_URL, narrowUrl.data());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteChunk);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // Without a function of the caller's, libcurl's own meter stays in charge.
    const curl_progress_callback progress = progressFunction ? RelayProgress : nullptr;
    void* const progressData = progressFunction ? &relay : progressContext;
    curl_easy_setopt(curl, CURLOPT_PROGRESSFUNCTION, progress);
    curl_easy_setopt(curl, CURLOPT_PROGRESSDATA, progressData);
    // A URL or a redirect naming file:, ftp: or any other scheme must not make the
    // engine read local files or talk to other kinds of servers.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // libcurl's default 16 KiB receive buffer costs a fast link about a fifth of its
    // throughput in system calls; the curl tool's own size keeps pace with it.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    if (limits)
    {
        state.maxBodyBytes = limits->maxBodyBytes;
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits->silenceSeconds);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits->silenceSeconds);
    }
    // Only a caller that asks why gets the reason; the program's handle stays as it was.
    if (report)
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    if (hooks && hooks->before)
        hooks->before(curl);

    const CURLcode result = curl_easy_perform(curl);
    if (hooks && hooks->after)
        hooks->after(curl);
    if (report)
    {
        report->result = result;
        report->httpStatus = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &report->httpStatus);
        report->overLimit = state.overLimit;
        report->cancelled = relay.stopped;
        report->errorText = wxString::FromUTF8(errorBuffer[0] != '\0' || result == CURLE_OK
                                                   ? errorBuffer
                                                   : curl_easy_strerror(result));
    }
    return result == CURLE_OK && state.byteCount != 0;
}

// Opens output and transfers into it, leaving it uncommitted.
bool TransferInto(const wxString& url, OutputFile& output, curl_progress_callback progressFunction,
                  void* progressContext, const TransferLimits* limits,
                  const TransferHooks* hooks, TransferReport* report)
{
    // Only the last level is made; a missing parent makes the open below fail.
    MakeFolderLevel(wxFileName(output.FinalPath()).GetPath(wxPATH_GET_VOLUME));
    if (!output.Open())
        return false;
    TransferState state;
    state.outputFile = &output.File();
    return RunTransfer(url, progressFunction, progressContext, limits, hooks, report, state);
}
} // namespace

void MakeFolderLevel(const wxString& folder)
{
    if (wxDirExists(folder))
        return;
    {
        const wxLogNull quiet; // a second run starting at once may make it first
        if (wxMkdir(folder, 0777) || wxDirExists(folder))
            return;
    }
    wxMkdir(folder, 0777); // still missing: this time the reason is logged
}

bool DownloadIntoFile(const wxString& url, OutputFile& output,
                      curl_progress_callback progressFunction, void* progressContext,
                      const TransferLimits* limits, const TransferHooks* hooks,
                      TransferReport* report)
{
    return TransferInto(url, output, progressFunction, progressContext, limits, hooks, report);
}

bool DownloadToFile(const wxString& url, const wxString& outputPath,
                    curl_progress_callback progressFunction, void* progressContext,
                    const TransferLimits* limits, const TransferHooks* hooks,
                    TransferReport* report)
{
    // Whatever happens, the output file decides what is left at outputPath: the body
    // once it is committed, otherwise nothing.
    OutputFile output(outputPath);
    return TransferInto(url, output, progressFunction, progressContext, limits, hooks, report) &&
           output.Commit();
}
