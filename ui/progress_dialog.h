// The installer download's progress window and the libcurl progress function that
// drives it. Opening waits at most half a second for the window system; otherwise
// nothing blocks beyond the window events an update processes. The window belongs to
// whoever opened it, through g_progressDialog, until it is closed.
#pragma once

#include <wx/icon.h>
#include <wx/progdlg.h>
#include <wx/string.h>

// The open progress window, or null.
extern wxProgressDialog* g_progressDialog;

// Creates the window, sets it up while hidden, shows it and stores it in
// g_progressDialog. Meant to be called while no window is open: an open one is
// not looked at. An icon that is not IsOk() leaves the window without one.
wxProgressDialog* OpenProgressDialog(const wxString& productName, const wxIcon& icon);

// Destroys the window at once (no event loop runs to do it later); no window, no-op.
void CloseProgressDialog();

// libcurl's curl_progress_callback: context is the progress window or null. Moves the
// bar to the percentage downloaded, lets the window handle its events and answers -1
// once the user has cancelled, 0 otherwise. Upload amounts are ignored; more than the
// announced total shows as 99, never as finished.
int ReportProgress(void* context, double downloadTotal, double downloadedNow,
                   double uploadTotal, double uploadedNow);
