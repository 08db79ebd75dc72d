#include "progress_window.h"

#include <wx/toplevel.h>

// The native progress dialog (a task dialog) creates its window on a thread of its own
// when it is first shown and cannot be hidden again; the toolkit's generic dialog, used
// where task dialogs are missing, is a plain window that Show(false) hides at once.
// Neither has anything to hold back or to wait for, and a hidden window is off screen
// when the call that hid it returns.
void BeginHiddenCreation()
{
}

void EndHiddenCreation(wxTopLevelWindow* window)
{
    window->Show(false);
}

void FinishHiding(wxTopLevelWindow*)
{
}
