#include "x_server_view.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <memory>

namespace
{
// Connections are opened on the servers' threads while GTK uses Xlib on the main
// thread; Xlib must be made thread-safe before its first use, so before main().
const bool g_xlibThreadSafe = XInitThreads() != 0;

struct DisplayCloser
{
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr OpenDisplay()
{
    return DisplayPtr(g_xlibThreadSafe ? XOpenDisplay(nullptr) : nullptr);
}

std::string WindowTitle(Display* display, Window window)
{
    const Atom netWmName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, netWmName, 0, 4096, False, utf8, &type, &format,
                           &count, &remaining, &data) == Success &&
        data && type == utf8)
    {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    if (data)
        XFree(data);
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name)
    {
        title = name;
        XFree(name);
    }
    return title;
}

// Searches below a window manager's frames too, a few levels deep.
Window FindTitled(Display* display, Window parent, const std::string& title, int depth)
{
    Window root = 0;
    Window ignored = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &root, &ignored, &children, &count))
        return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && !found; ++i)
    {
        if (WindowTitle(display, children[i]) == title)
            found = children[i];
        else if (depth > 1)
            found = FindTitled(display, children[i], title, depth - 1);
    }
    if (children)
        XFree(children);
    return found;
}

XWindowView Describe(Display* display, Window window)
{
    XWindowView view;
    XWindowAttributes attributes;
    if (!window || !XGetWindowAttributes(display, window, &attributes))
        return view;
    view.id = window;
    view.mapped = attributes.map_state == IsViewable;

    // The outer frame is the ancestor that is a child of the root window.
    Window frame = window;
    for (;;)
    {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, frame, &root, &parent, &children, &count))
            break;
        if (children)
            XFree(children);
        if (parent == root)
            break;
        frame = parent;
    }
    if (XGetWindowAttributes(display, frame, &attributes))
    {
        view.x = attributes.x;
        view.y = attributes.y;
        view.width = attributes.width + 2 * attributes.border_width;
        view.height = attributes.height + 2 * attributes.border_width;
    }
    return view;
}
} // namespace

XWindowView FindTopLevelWindow(const std::string& title)
{
    DisplayPtr display = OpenDisplay();
    if (!display)
        return XWindowView();
    return Describe(display.get(), FindTitled(display.get(), DefaultRootWindow(display.get()), title, 3));
}

XWindowView QueryWindow(unsigned long id)
{
    DisplayPtr display = OpenDisplay();
    if (!display)
        return XWindowView();
    return Describe(display.get(), id);
}

bool ScreenSize(int& width, int& height)
{
    DisplayPtr display = OpenDisplay();
    if (!display)
        return false;
    width = DisplayWidth(display.get(), DefaultScreen(display.get()));
    height = DisplayHeight(display.get(), DefaultScreen(display.get()));
    return true;
}

namespace
{
DisplayPtr OpenXTestDisplay()
{
    DisplayPtr display = OpenDisplay();
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    if (display && !XTestQueryExtension(display.get(), &event, &error, &major, &minor))
        display.reset();
    return display;
}
} // namespace

bool MovePointerTo(int x, int y)
{
    DisplayPtr display = OpenXTestDisplay();
    if (!display)
        return false;
    // From elsewhere, so that the target sees the pointer enter even if it was there.
    XTestFakeMotionEvent(display.get(), DefaultScreen(display.get()), 0, 0, CurrentTime);
    XTestFakeMotionEvent(display.get(), DefaultScreen(display.get()), x, y, CurrentTime);
    XSync(display.get(), False);
    return true;
}

bool Click()
{
    DisplayPtr display = OpenXTestDisplay();
    if (!display)
        return false;
    XTestFakeButtonEvent(display.get(), Button1, True, CurrentTime);
    XTestFakeButtonEvent(display.get(), Button1, False, CurrentTime);
    XSync(display.get(), False);
    return true;
}

bool SendCloseRequest(unsigned long id)
{
    DisplayPtr display = OpenDisplay();
    if (!display)
        return false;
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = id;
    message.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    message.xclient.format = 32;
    message.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    message.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(display.get(), id, False, NoEventMask, &message) != 0;
    XSync(display.get(), False);
    return sent;
}

bool SaveScreenshot(unsigned long id, const std::string& path)
{
    const std::string command =
        "import -window " + std::to_string(id) + " '" + path + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}
