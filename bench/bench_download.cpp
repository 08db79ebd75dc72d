// Runs one DownloadToFile the way the program does, for timing against the curl tool.
//
//   bench_download URL OUTPUT            no progress function (libcurl's own meter
//                                        writes to stderr, as in the manifest download)
//   bench_download --window URL OUTPUT   ReportProgress driving the real progress
//                                        window, as in the installer download (needs X)
//
// Prints one line of key=value pairs: the download call's wall time (seconds), the
// process's CPU time during it (seconds), the process's peak resident memory (KiB)
// and how often the progress function ran. Exits 0 when the download succeeded.
#include "app_icon.h"
#include "download.h"
#include "progress_dialog.h"

#include <wx/app.h>
#include <wx/init.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace
{
long g_progressCalls = 0;

int CountingReportProgress(void* context, double downloadTotal, double downloadedNow,
                           double uploadTotal, double uploadedNow)
{
    ++g_progressCalls;
    return ReportProgress(context, downloadTotal, downloadedNow, uploadTotal, uploadedNow);
}

double CpuSeconds(const rusage& usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Measurement
{
    bool ok = false;
    double seconds = 0;
    double cpuSeconds = 0;
};

Measurement TimedDownload(const wxString& url, const wxString& output,
                          curl_progress_callback progress, void* context)
{
    rusage before{};
    rusage after{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    Measurement measurement;
    measurement.ok = DownloadToFile(url, output, progress, context);
    measurement.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    getrusage(RUSAGE_SELF, &after);
    measurement.cpuSeconds = CpuSeconds(after) - CpuSeconds(before);
    return measurement;
}

// The GUI toolkit is started as the program starts it, without an event loop; the
// window is opened and closed around the download exactly as the installer stage does.
Measurement DownloadWithWindow(const char* program, const wxString& url,
                               const wxString& output)
{
    wxApp::SetInstance(new wxApp);
    int argc = 1;
    char* argv[] = {const_cast<char*>(program), nullptr};
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit())
        return {};
    OpenProgressDialog("Stowline Keeper", LoadApplicationIcon());
    const Measurement measurement = TimedDownload(url, output, CountingReportProgress,
                                                  g_progressDialog);
    CloseProgressDialog();
    wxEntryCleanup();
    return measurement;
}
} // namespace

int main(int argc, char** argv)
{
    const bool window = argc == 4 && std::strcmp(argv[1], "--window") == 0;
    if (argc != (window ? 4 : 3))
    {
        std::fprintf(stderr, "usage: bench_download [--window] URL OUTPUT\n");
        return 2;
    }
    const wxString url = argv[argc - 2];
    const wxString output = argv[argc - 1];

    Measurement measurement;
    if (window)
    {
        measurement = DownloadWithWindow(argv[0], url, output);
    }
    else
    {
        const wxInitializer initializer;
        measurement = TimedDownload(url, output, nullptr, nullptr);
    }

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("seconds=%.6f cpu=%.6f maxrss_kib=%ld progress_calls=%ld\n",
                measurement.seconds, measurement.cpuSeconds, usage.ru_maxrss,
                g_progressCalls);
    return measurement.ok ? 0 : 1;
}
