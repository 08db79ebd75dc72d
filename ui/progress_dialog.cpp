#include "progress_dialog.h"

#include <wx/control.h>
#include <wx/intl.h>
#include <wx/sizer.h>

wxProgressDialog* g_progressDialog = nullptr;

namespace
{
constexpr int kMaximum = 100;
const wxSize kWindowSize(370, 280);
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
    // The toolkit shows the window while creating it. Handled only once it is hidden, the
    // window system's notices of that show make GTK put it back where it was created
    // when it is shown again; so they are handled now.
    g_progressDialog->Update(0);
    g_progressDialog->Show(false);
    g_progressDialog->SetIcon(icon);
    // The message label would take an '&' in the name for a mnemonic marker and hide it.
    g_progressDialog->Update(0, wxControl::EscapeMnemonics(message));

    // The fixed size is too small for the message in some fonts: grow to fit, never shrink.
    wxSize size = kWindowSize;
    size.IncTo(g_progressDialog->GetSizer()->ComputeFittingWindowSize(g_progressDialog));
    g_progressDialog->SetSize(size);
    g_progressDialog->Centre(wxBOTH);
    // A window manager can still deliver the map notice of the creation's show while the
    // window is hidden, and the toolkit then believes it shown: a plain Show would do nothing.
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
    const int percent =
        downloadTotal == 0 ? 0 : static_cast<int>(downloadedNow / downloadTotal * 100.0);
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
