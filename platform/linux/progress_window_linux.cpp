#include "progress_window.h"

#include <gtk/gtk.h>

#include <wx/evtloop.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

namespace
{
// How long a window manager gets to tell the frame sizes: 100 x 5 ms.
constexpr int kFrameAttempts = 100;
constexpr unsigned long kFramePauseMs = 5;

// While set, showing a GTK window does nothing: it is neither realized nor mapped.
bool g_holdingShows = false;

void ShowUnlessHeld(GtkWidget* widget)
{
    if (!g_holdingShows)
        g_signal_chain_from_overridden_handler(widget);
}

bool HasFrameExtents(GtkWidget* widget)
{
    GdkAtom type = GDK_NONE;
    gint format = 0;
    gint length = 0;
    guchar* data = nullptr;
    const bool found =
        gdk_property_get(gtk_widget_get_window(widget),
                         gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"), GDK_NONE, 0, 4,
                         FALSE, &type, &format, &length, &data) != FALSE;
    g_free(data);
    return found;
}

void YieldToWindowSystem()
{
    if (wxEventLoopBase* const loop = wxEventLoopBase::GetActive())
        loop->YieldFor(wxEVT_CATEGORY_UI);
}
} // namespace

void BeginHiddenCreation()
{
    // A class handler can be overridden only once in a process.
    static const bool overridden = [] {
        g_signal_override_class_handler("show", GTK_TYPE_WINDOW, G_CALLBACK(ShowUnlessHeld));
        return true;
    }();
    g_holdingShows = overridden;
}

void EndHiddenCreation(wxTopLevelWindow* window)
{
    g_holdingShows = false;
    // The toolkit took its show for done; hiding makes it agree with the screen again.
    window->Show(false);

    // Under a window manager the toolkit puts off the show (having realized the window)
    // until the manager has told it the sizes of the window's frame. That answer must be
    // taken in now, while the window is hidden: arriving after the show, it would grow
    // the shown window by the frame, and the window would no longer be centred.
    GtkWidget* const widget = static_cast<GtkWidget*>(window->GetHandle());
    if (!gtk_widget_get_realized(widget))
        return;
    for (int attempt = 0; attempt < kFrameAttempts && !HasFrameExtents(widget); ++attempt)
    {
        YieldToWindowSystem();
        wxMilliSleep(kFramePauseMs);
    }
    YieldToWindowSystem();
}
