#include "progress_dialog.h"

#include "progress_window.h"

#include <wx/control.h>
#include <wx/dcscreen.h>
#include <wx/evtloop.h>
#include <wx/intl.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/time.h>

#include <algorithm>

wxProgressDialog* g_progressDialog = nullptr;

namespace
{
constexpr int kMaximum = 100;
const wxSize kWindowSize(370, 280);
// What the window needs beside its message: frame, margins, bar, time line, button.
const wxSize kRoomBesideMessage(80, 200);

const wxString kEllipsis = wxString::FromUTF8("\xE2\x80\xA6");

// The width of the widest line of text.
int TextWidth(const wxDC& dc, const wxString& text)
{
    wxCoord width = 0;
    wxCoord height = 0;
    dc.GetMultiLineTextExtent(text, &width, &height);
    return width;
}

// The name as it can be shown in the message before + name + middle + name + after
// within room: unchanged when it fits, otherwise as one line shortened at its end
// with an ellipsis.
wxString FitName(const wxString& name, const wxString& before, const wxString& middle,
                 const wxString& after, const wxDC& dc, const wxSize& room)
{
    // The lines the name shares with the rest of the message.
    const wxString leading = before.AfterLast('\n') + middle.BeforeFirst('\n');
    const wxString trailing = middle.AfterLast('\n') + after.BeforeFirst('\n');
    const int nameRoom = std::max(1, room.x - std::max(TextWidth(dc, leading),
                                                         TextWidth(dc, trailing)));
    // Measuring a long text takes long, and no more characters can show than pixels.
    const size_t visible = static_cast<size_t>(nameRoom);
    if (name.length() <= visible && TextWidth(dc, name) <= nameRoom)
    {
        wxCoord width = 0;
        wxCoord height = 0;
        dc.GetMultiLineTextExtent(before + name + middle + name + after, &width, &height);
        if (height <= room.y)
            return name;
    }

    wxString line = name;
    line.Replace("\r", " ");
    line.Replace("\n", " ");
    const bool cut = line.length() > visible;
    if (cut)
        line.Truncate(visible);
    const wxString fitted =
        wxControl::Ellipsize(line, dc, wxELLIPSIZE_END, nameRoom, wxELLIPSIZE_FLAGS_NONE);
    return cut && fitted == line ? fitted + kEllipsis : fitted;
}
} // namespace

MyProgressDialog::MyProgressDialog(const wxString& title, int maximum, int style)
    : wxProgressDialog(title, wxEmptyString, maximum, nullptr, style)
{
}

bool MyProgressDialog::Update(int value, const wxString& newmsg, bool* skip)
{
    // The remaining time is shown in whole seconds, computed from the value and the
    // elapsed seconds: with both unchanged its text stays the same.
    const unsigned long second = static_cast<unsigned long>(wxGetCurrentTime());
    const bool timeMayChange = value != 0 && second != m_shownSecond;
    if (value == m_shownValue && newmsg.empty() && !skip && !timeMayChange &&
        value != GetRange())
    {
        // What the toolkit's update does besides drawing: take in the clicks, the close
        // box and the repaints, then answer by the cancel state.
        if (wxEventLoopBase* const loop = wxEventLoopBase::GetActive())
            loop->YieldFor(wxEVT_CATEGORY_UI | wxEVT_CATEGORY_USER_INPUT);
        return !WasCancelled();
    }
    m_shownValue = value;
    m_shownSecond = second;
    return wxProgressDialog::Update(value, newmsg, skip);
}

bool MyProgressDialog::Show(bool show)
{
    const bool changed = wxProgressDialog::Show(show);
    if (!show)
        FinishHiding(this);
    return changed;
}

wxProgressDialog* OpenProgressDialog(const wxString& productName, const wxIcon& icon)
{
    const wxString before = _("\n");
    const wxString middle =
        _(" installer is being downloaded\nto your computer.\nThis may take a few moments.\n\n"
          "The installer will open automatically once the download is complete.\n"
          "Follow the steps on the downloaded installer to install\nand use the ");
    const wxString after = _(" application on your computer!\n");
    const wxString suffix = _(" Installer");

    const wxRect workArea = wxGetClientDisplayRect();
    wxScreenDC dc;
    dc.SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
    const wxString name = FitName(productName, before, middle, after, dc,
                                  workArea.GetSize() - kRoomBesideMessage);
    const wxString message = before + name + middle + name + after;

    BeginHiddenCreation();
    g_progressDialog = new MyProgressDialog(name + suffix, kMaximum,
                                            wxPD_CAN_ABORT | wxPD_APP_MODAL | wxPD_AUTO_HIDE |
                                                wxPD_REMAINING_TIME);
    EndHiddenCreation(g_progressDialog);
    g_progressDialog->SetIcon(icon);
    // The message label would take an '&' in the name for a mnemonic marker and hide it.
    g_progressDialog->Update(0, wxControl::EscapeMnemonics(message));

    // The fixed size is too small for the message in some fonts: grow to fit, never
    // shrink, and never beyond the work area. A native dialog sizes itself when asked.
    wxSize size = kWindowSize;
    if (wxSizer* const sizer = g_progressDialog->GetSizer())
        size.IncTo(sizer->ComputeFittingWindowSize(g_progressDialog));
    else
        g_progressDialog->Fit(); // laid out for the empty message it was created with
    size.DecTo(workArea.GetSize());
    g_progressDialog->SetSize(size);
    g_progressDialog->Centre(wxBOTH);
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
