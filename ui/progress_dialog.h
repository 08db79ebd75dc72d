// The installer download's progress window and the libcurl progress function that
// drives it. Opening waits at most half a second for the window system; otherwise
// nothing blocks beyond the window events an update processes. The window belongs to
// whoever opened it, through g_progressDialog, until it is closed.
#pragma once

#include <wx/icon.h>
#include <wx/progdlg.h>
#include <wx/string.h>

// The toolkit's progress dialog, made cheap to update: an update that would leave every
// pixel as it is (same value, no new message, same remaining time) does not redraw; it
// only handles the waiting window events and answers whether to go on, as the
// toolkit's update would.
class MyProgressDialog : public wxProgressDialog
{
public:
    MyProgressDialog(const wxString& title, int maximum, int style);

    bool Update(int value, const wxString& newmsg = wxEmptyString, bool* skip = nullptr) override;
    // Must be declared here not to be hidden by the overload above.
    void Update() override { wxProgressDialog::Update(); }
    // Hiding, as the update at the full value does, takes the window off screen at once.
    bool Show(bool show = true) override;

private:
    int m_shownValue = -1;              // the value of the last update the toolkit made
    unsigned long m_shownSecond = 0;    // and the second it was made in
};

// The open progress window, or null.
extern wxProgressDialog* g_progressDialog;

// Creates the window, sets it up while hidden, shows it and stores it in
// g_progressDialog. Meant to be called while no window is open: an open one is
// not looked at. An icon that is not IsOk() leaves the window without one. A product
// name too long for the screen is shortened with an ellipsis in the title and the
// message; the window never grows beyond the screen's work area.
wxProgressDialog* OpenProgressDialog(const wxString& productName, const wxIcon& icon);

// Destroys the window at once (no event loop runs to do it later); no window, no-op.
void CloseProgressDialog();

// libcurl's curl_progress_callback: context is the progress window or null. Moves the
// bar to the percentage downloaded, lets the window handle its events and answers -1
// once the user has cancelled, 0 otherwise. Upload amounts are ignored; more than the
// announced total shows as 99, never as finished.
int ReportProgress(void* context, double downloadTotal, double downloadedNow,
                   double uploadTotal, double uploadedNow);
