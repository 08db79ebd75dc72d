#include "progress_dialog.h"

#include <wx/control.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/utils.h>

wxProgressDialog* g_progressDialog = nullptr;

namespace
{
constexpr int kMaximum = 100;
const wxSize kWindowSize(370, 280);
// How long the window system gets to put the new window on screen: 100 x 5 ms.
constexpr int kPaintAttempts = 100;
constexpr unsigned long kPaintPauseMs = 5;

// The toolkit shows the dialog while creating it. When the window system's notices of
// that show arrive only after the dialog has been hidden, GTK shows it again where it
// was created, and under a window manager the toolkit can believe the hidden dialog
// shown and never show it at all. Its first paint comes after those notices.
void AwaitFirstPaint(wxProgressDialog* dialog)
{
    bool painted = false;
    const auto notePaint = [&painted](wxPaintEvent& event) {
        painted = true;
        event.Skip();
    };
    dialog->Bind(wxEVT_PAINT, notePaint);
    for (int attempt = 0; attempt < kPaintAttempts && !painted; ++attempt)
    {
        dialog->Update(0);
        if (!painted)
            wxMilliSleep(kPaintPauseMs);
    }
    dialog->Unbind(wxEVT_PAINT, notePaint);
}
} // namespace

wxProgressDialog* OpenProgressDialog(const wxString& productName, const wxIcon& icon)
{
    const wxString title = productName + _(" Installer");
    const wxString message =
        _("\n") + productName +
        _(" installer is being downloaded\nto your computer.\nThis may take a few moments.\n\n"
          "The installer will open automatically once the download is complete.\n"
          "Follow the steps on the downloaded installer to install\nand use the ") +
        productName + _(" application on your computer!\n");

    g_progressDialog = new wxProgressDialog(title, wxEmptyString, kMaximum, nullptr,
                                            wxPD_CAN_ABORT | wxPD_APP_MODAL | wxPD_AUTO_HIDE |
                                                wxPD_REMAINING_TIME);
    AwaitFirstPaint(g_progressDialog);
    g_progressDialog->Show(false);
    g_progressDialog->SetIcon(icon);
    // The message label would take an '&' in the name for a mnemonic marker and hide it.
    g_progressDialog->Update(0, wxControl::EscapeMnemonics(message));

    // The fixed size is too small for the message in some fonts: grow to fit, never shrink.
    wxSize size = kWindowSize;
    size.IncTo(g_progressDialog->GetSizer()->ComputeFittingWindowSize(g_progressDialog));
    g_progressDialog->SetSize(size);
    g_progressDialog->Centre(wxBOTH);
    // Should a late notice of the creation's show still have made the toolkit believe the
    // hidden dialog shown, a plain Show would do nothing.
    g_progressDialog->Show(false);
    g_progressDialog->Show(true);
    return g_progressDialog;
}

void CloseProgressDialog()
{
    delete g_progressDialog;
    g_progressDialog = nullptr;
}

int ReportProgress(void* context, double downloadTotal, double downloadedNow,
                   double /* uploadTotal */, double /* uploadedNow */)
{
    wxProgressDialog* const dialog = static_cast<wxProgressDialog*>(context);
    if (!dialog)
        return 0;
    const double exact = downloadTotal == 0 ? 0 : downloadedNow / downloadTotal * 100.0;
    // More than announced must not finish the window, and the toolkit has no place on
    // its bar for it (it would raise an assertion box in front of the user).
    const int percent = exact < kMaximum + 1 ? static_cast<int>(exact) : kMaximum - 1;
    if (dialog->Update(percent, wxEmptyString))
        return 0;
    // Update handles waiting clicks before it looks at the value, so a Cancel still
    // waiting when everything has arrived would throw the finished download away.
    if (percent == kMaximum)
    {
        dialog->Resume();
        if (dialog->Update(percent, wxEmptyString))
            return 0;
    }
    return -1;
}
