#include "progress_window.h"

#include <gdk/gdkx.h>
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

// Asks the window manager to put the window's frame sizes on it before it is mapped.
void RequestFrameExtents(GtkWidget* widget)
{
    GdkWindow* const window = gtk_widget_get_window(widget);
    Display* const display = GDK_WINDOW_XDISPLAY(window);
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = GDK_WINDOW_XID(window);
    request.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(
        gdk_window_get_display(window), "_NET_REQUEST_FRAME_EXTENTS");
    request.xclient.format = 32;
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureNotifyMask | SubstructureRedirectMask, &request);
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

    // The toolkit learns the sizes of a window manager's frame only from the manager,
    // and it centres the outer frame. Unless it knew them already, it would learn them
    // only once the window is on screen, and then grow the window by the frame, off
    // centre. So the manager is asked for them now, while the window is hidden.
    GtkWidget* const widget = static_cast<GtkWidget*>(window->GetHandle());
    GdkScreen* const screen = gtk_widget_get_screen(widget);
    if (!GDK_IS_X11_SCREEN(screen) ||
        !gdk_x11_screen_supports_net_wm_hint(
            screen, gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS")))
        return;
    gtk_widget_realize(widget);
    // The manager's answer includes a resize handle unless the window's size hints say
    // it cannot be resized, which GTK writes only when showing the window.
    if (!gtk_window_get_resizable(GTK_WINDOW(widget)))
    {
        const wxSize client = window->GetClientSize();
        GdkGeometry fixed{};
        fixed.min_width = fixed.max_width = client.x;
        fixed.min_height = fixed.max_height = client.y;
        gdk_window_set_geometry_hints(
            gtk_widget_get_window(widget), &fixed,
            GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE | GDK_HINT_USER_POS));
    }
    RequestFrameExtents(widget);
    for (int attempt = 0; attempt < kFrameAttempts && !HasFrameExtents(widget); ++attempt)
    {
        YieldToWindowSystem();
        wxMilliSleep(kFramePauseMs);
    }
    // The toolkit takes the sizes in from the notice of their change.
    YieldToWindowSystem();
}

void FinishHiding(wxTopLevelWindow* window)
{
    // The unmap request waits in the connection's buffer until something flushes it, and
    // the toolkit's own event handling does not always do so.
    gdk_display_flush(gtk_widget_get_display(static_cast<GtkWidget*>(window->GetHandle())));
}
