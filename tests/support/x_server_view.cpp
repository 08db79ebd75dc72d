/*
 * Answers tests' questions about windows by asking the X server directly, and feeds it pointer
 * input and close requests. The one-shot functions each open a display connection, do their
 * requests and let DisplayPtr close it; Describe turns a window id into geometry for both lookup
 * functions. XMapWatch instead keeps a connection in its State: the constructor selects the root's
 * events, a reader thread feeds them through Take into a table of windows and a list of maps, and
 * Stop joins that thread before it touches either. The State has no lock, so the order of start,
 * join and final read is what keeps it consistent.
 */
#include "x_server_view.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

// For XESetWireToError; it defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace
{
// Connections are opened on the servers' threads while GTK uses Xlib on the main
// thread; Xlib must be made thread-safe before its first use, so before main().
const bool g_xlibThreadSafe = XInitThreads() != 0;

// Lets unique_ptr close the connection on every return path; unique_ptr does not call it for a
// null display, so a failed open needs no special care.
struct DisplayCloser
{
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Connects to the server named by DISPLAY. The result is null when no server answers or when
// Xlib's thread support could not be set up, and callers must test for it.
DisplayPtr OpenDisplay()
{
    return DisplayPtr(g_xlibThreadSafe ? XOpenDisplay(nullptr) : nullptr);
}

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME through XFetchName. A window
// with neither has an empty title.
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
    // The length counts 32-bit units, so 4096 of them read at most 16384 bytes of title.
    if (XGetWindowProperty(display, window, netWmName, 0, 4096, False, utf8, &type, &format,
                           &count, &remaining, &data) == Success &&
        data && type == utf8)
    {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    // A property of another type than UTF8_STRING can still leave a buffer behind, which has to be
    // freed before the fallback.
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
        // Depth first, and the first match ends the search. From the root with depth 3 this
        // compares children, grandchildren and great-grandchildren; at depth 1 it goes no lower.
        if (WindowTitle(display, children[i]) == title)
            found = children[i];
        else if (depth > 1)
            found = FindTitled(display, children[i], title, depth - 1);
    }
    if (children)
        XFree(children);
    return found;
}

// Answers a view with id 0 for window 0 or one whose attributes cannot be read, so FindTitled's
// "not found" can be passed straight in.
XWindowView Describe(Display* display, Window window)
{
    XWindowView view;
    XWindowAttributes attributes;
    if (!window || !XGetWindowAttributes(display, window, &attributes))
        return view;
    view.id = window;
    // IsViewable also requires every ancestor to be mapped, so a window mapped inside a hidden
    // frame does not count.
    view.mapped = attributes.map_state == IsViewable;

    // The outer frame is the ancestor that is a child of the root window.
    Window frame = window;
    // Climbs until the parent is the root. Without a window manager the window itself is already
    // there, and if a query fails the last ancestor reached is used.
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
        // X reports sizes without the border, which lies on both sides: 300 wide with a border of
        // 1 occupies 302.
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

// Leaves width and height untouched when it answers false.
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
// A connection on which XTest requests may be used, or null when the server lacks the extension.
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
    // The last argument of the XTest calls is a delay in milliseconds; CurrentTime is 0, so press
    // and release follow each other at once.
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
    // Format 32 makes Xlib send the data as the longs in data.l, which is where the protocol atom
    // and the time go.
    message.xclient.format = 32;
    message.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    message.xclient.data.l[1] = CurrentTime;
    // An empty event mask sends the message to the client that created the window. The result only
    // says that the event could be encoded and sent, not that anyone acted on it.
    const bool sent = XSendEvent(display.get(), id, False, NoEventMask, &message) != 0;
    XSync(display.get(), False);
    return sent;
}

bool SaveScreenshot(unsigned long id, const std::string& path)
{
    // The path stands between single quotes in a shell command, so it must not hold a single quote
    // itself.
    const std::string command =
        "import -window " + std::to_string(id) + " '" + path + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

// Once the reader runs, the display, the table and the maps belong to it alone until Stop has
// joined it; only the stopping flag is shared meanwhile.
struct XMapWatch::State
{
    DisplayPtr display;
    Atom icon = None;
    std::map<Window, WindowMap> windows; // the root's children as last reported
    std::vector<WindowMap> maps;
    std::atomic<bool> stopping{false};
    std::thread reader;
    // A joined thread is no longer joinable, so this is what keeps Started() true after Stop.
    bool stopped = false;

    bool HasIcon(Window window)
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        // Asks for a single unit because only the property's existence matters; an absent property
        // comes back as Success with type None.
        const bool found = XGetWindowProperty(display.get(), window, icon, 0, 1, False,
                                              AnyPropertyType, &type, &format, &count,
                                              &remaining, &data) == Success &&
                           type != None;
        if (data)
            XFree(data);
        return found;
    }

    void Take(const XEvent& event)
    {
        const Window root = DefaultRootWindow(display.get());
        switch (event.type)
        {
        case CreateNotify:
            if (event.xcreatewindow.parent == root)
            {
                const Window window = event.xcreatewindow.window;
                // Later changes of its properties come as events, in order with its maps.
                XSelectInput(display.get(), window, PropertyChangeMask);
                WindowMap& known = windows[window];
                known.id = window;
                known.x = event.xcreatewindow.x;
                known.y = event.xcreatewindow.y;
                known.width = event.xcreatewindow.width + 2 * event.xcreatewindow.border_width;
                known.height = event.xcreatewindow.height + 2 * event.xcreatewindow.border_width;
                // Asked after the property events were selected, so an icon set in between is not
                // lost: it is in this answer, in a later event, or in both.
                known.hasIcon = HasIcon(window);
            }
            break;
        case ConfigureNotify:
            if (event.xconfigure.event == root && windows.count(event.xconfigure.window))
            {
                WindowMap& known = windows[event.xconfigure.window];
                known.x = event.xconfigure.x;
                known.y = event.xconfigure.y;
                known.width = event.xconfigure.width + 2 * event.xconfigure.border_width;
                known.height = event.xconfigure.height + 2 * event.xconfigure.border_width;
            }
            break;
        case PropertyNotify:
            if (event.xproperty.atom == icon && windows.count(event.xproperty.window))
                windows[event.xproperty.window].hasIcon = event.xproperty.state == PropertyNewValue;
            break;
        // Stores a copy of the window's record, so later moves do not alter it, and a window
        // mapped twice appears twice.
        case MapNotify:
            if (event.xmap.event == root && windows.count(event.xmap.window))
                maps.push_back(windows[event.xmap.window]);
            break;
        case DestroyNotify:
            if (event.xdestroywindow.event == root)
                windows.erase(event.xdestroywindow.window);
            break;
        default:
            break;
        }
    }

    void TakePending()
    {
        // XNextEvent would block on an empty queue, hence the test first. It is repeated for each
        // event because HasIcon's round trip inside Take can bring in more.
        while (XPending(display.get()) > 0)
        {
            XEvent event;
            XNextEvent(display.get(), &event);
            Take(event);
        }
    }

    // A window may be gone before its creation is read; its errors are no failure here
    // (Xlib's global error handler, GTK's in these tests, would end the process).
    static Bool IgnoreError(Display*, XErrorEvent*, xError*) { return False; }

    void Read()
    {
        pollfd connection{ConnectionNumber(display.get()), POLLIN, 0};
        while (!stopping)
        {
            // Must come before the poll: events that a round trip already moved into Xlib's queue
            // no longer make the socket readable. The 10 ms limit bounds how long a stop request
            // goes unnoticed.
            TakePending();
            poll(&connection, 1, 10);
        }
    }
};

XMapWatch::XMapWatch() : m_state(new State)
{
    m_state->display = OpenDisplay();
    if (!m_state->display)
        return;
    Display* const display = m_state->display.get();
    // Set for this connection only, and before any request that names another client's window.
    XESetWireToError(display, BadWindow, State::IgnoreError);
    m_state->icon = XInternAtom(display, "_NET_WM_ICON", False);
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    // Once this returns the server has the selection in force, so a window created after the
    // constructor is reported.
    XSync(display, False);
    // Started last, when everything it reads is set. It holds a bare pointer to the State, which
    // is valid because the destructor stops the thread before the State goes.
    m_state->reader = std::thread([state = m_state.get()] { state->Read(); });
}

XMapWatch::~XMapWatch()
{
    Stop();
}

bool XMapWatch::Started() const
{
    return m_state->reader.joinable() || m_state->stopped;
}

// Without a started reader this answers an empty list. On a second call the thread is no longer
// joinable, so the stored maps are returned unchanged.
std::vector<WindowMap> XMapWatch::Stop()
{
    if (m_state->reader.joinable())
    {
        m_state->stopping = true;
        m_state->reader.join();
        m_state->stopped = true;
        // The server answers the sync after sending every event made before it.
        XSync(m_state->display.get(), False);
        m_state->TakePending();
    }
    return m_state->maps;
}
