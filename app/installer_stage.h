// The second half of a run, around the road (road.h): the progress window while the offered
// installer is downloaded and judged, then the run's last visible step by where the road
// stopped: the accepted installer handed to the desktop, or the manifest's error text.
// Blocks until the run is over; the progress window is gone on return.
#pragma once

#include "road.h"

#include <wx/icon.h>
#include <wx/string.h>

// Walks the road from manifestAddress into downloadFolder with the program's windows, then
// ends the run as the stop says; icon is borrowed for the progress window.
void RunInstallerStage(const wxString& manifestAddress, const wxString& downloadFolder,
                       const wxIcon& icon);
