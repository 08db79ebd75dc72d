// Runs one DownloadToFile the way the program does, for timing against the curl tool.
//
//   bench_download URL OUTPUT            no progress function (libcurl's own meter
//                                        writes to stderr, as in the manifest download)
//   bench_download --window URL OUTPUT   ReportProgress driving the real progress
//                                        window, as in the installer download (needs X)
//   bench_download --toolkit-window URL OUTPUT
//                                        the same with the toolkit's own progress
//                                        dialog, which redraws on every update
//
// Prints one line of key=value pairs: the download call's wall time (seconds), the
// process's CPU time during it (seconds), the process's peak resident memory (KiB)
// and how often the progress function ran. Exits 0 when the download succeeded.
//
//   bench_download --open BYTES          opens the progress window for a product name
//                                        of BYTES bytes and prints seconds= from the
//                                        call until the window's first paint
#include "app_icon.h"
#include "download.h"
#include "progress_dialog.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/utils.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

constexpr int kStyle = wxPD_CAN_ABORT | wxPD_APP_MODAL | wxPD_AUTO_HIDE | wxPD_REMAINING_TIME;

// The toolkit's dialog, set up as the program sets up its own.
wxProgressDialog* OpenToolkitDialog()
{
    wxProgressDialog* const dialog =
        new wxProgressDialog("Stowline Keeper Installer", wxEmptyString, 100, nullptr, kStyle);
    dialog->SetIcon(LoadApplicationIcon());
    dialog->Update(0, "\nStowline Keeper installer is being downloaded\nto your computer.\n");
    dialog->SetSize(370, 280);
    dialog->Centre(wxBOTH);
    return dialog;
}

// The GUI toolkit is started as the program starts it, without an event loop.
bool StartToolkit(const char* program)
{
    wxApp::SetInstance(new wxApp);
    int argc = 1;
    char* argv[] = {const_cast<char*>(program), nullptr};
    return wxEntryStart(argc, argv) && wxTheApp->CallOnInit();
}

// The window is opened and closed around the download exactly as the installer stage
// does, or the toolkit's own dialog is used instead.
Measurement DownloadWithWindow(const char* program, bool toolkitWindow, const wxString& url,
                               const wxString& output)
{
    if (!StartToolkit(program))
        return {};
    wxProgressDialog* const dialog = toolkitWindow
                                         ? OpenToolkitDialog()
                                         : OpenProgressDialog("Stowline Keeper", LoadApplicationIcon());
    const Measurement measurement = TimedDownload(url, output, CountingReportProgress, dialog);
    if (toolkitWindow)
        delete dialog;
    else
        CloseProgressDialog();
    wxEntryCleanup();
    return measurement;
}

// From the call that opens the window to its first paint, with progress calls made
// meanwhile as a transfer that is connecting makes them.
double SecondsToFirstPaint(const char* program, size_t nameBytes)
{
    if (!StartToolkit(program))
        return -1;
    std::string name;
    while (name.size() + 16 <= nameBytes)
        name += "Stowline Keeper ";
    const auto start = std::chrono::steady_clock::now();
    OpenProgressDialog(wxString::FromUTF8(name), LoadApplicationIcon());
    bool painted = false;
    g_progressDialog->Bind(wxEVT_PAINT, [&painted](wxPaintEvent& event) {
        painted = true;
        event.Skip();
    });
    for (int attempt = 0; attempt < 5000 && !painted; ++attempt)
    {
        ReportProgress(g_progressDialog, 0, 0, 0, 0);
        wxMilliSleep(1);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    CloseProgressDialog();
    wxEntryCleanup();
    return painted ? seconds : -1;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--open") == 0)
    {
        const double seconds = SecondsToFirstPaint(argv[0], std::strtoul(argv[2], nullptr, 10));
        std::printf("seconds=%.6f\n", seconds);
        return seconds < 0 ? 1 : 0;
    }
    const bool window = argc == 4 && std::strcmp(argv[1], "--window") == 0;
    const bool toolkitWindow = argc == 4 && std::strcmp(argv[1], "--toolkit-window") == 0;
    if (argc != (window || toolkitWindow ? 4 : 3))
    {
        std::fprintf(stderr, "usage: bench_download [--window | --toolkit-window] URL OUTPUT\n"
                             "       bench_download --open BYTES\n");
        return 2;
    }
    const wxString url = argv[argc - 2];
    const wxString output = argv[argc - 1];

    Measurement measurement;
    if (window || toolkitWindow)
    {
        measurement = DownloadWithWindow(argv[0], toolkitWindow, url, output);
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
