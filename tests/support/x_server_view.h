// What the X server itself says about top-level windows, and input sent to them the
// way a user or a window manager would. Every call opens and closes a connection of
// its own (so it may run on any thread) and blocks only for its round trips; a map
// watch keeps one connection, read on a thread of its own, until it is stopped.
// Nothing here processes the toolkit's events: they wait in the application's queue.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct XWindowView
{
    unsigned long id = 0; // 0: no such window
    bool mapped = false;  // viewable on screen
    // The outer frame: the window manager's frame when there is one.
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The top-level window titled exactly title (UTF-8), mapped or not.
XWindowView FindTopLevelWindow(const std::string& title);
XWindowView QueryWindow(unsigned long id);
bool ScreenSize(int& width, int& height);

// Pointer input through XTest. Each returns once the server has delivered the events
// to the application, which has not handled them yet. Like a user's, a click should
// come after the application has seen the pointer arrive: handled in the same batch,
// the toolkit can take the press before it knows which widget the pointer is over.
bool MovePointerTo(int x, int y);
// A left button press and release where the pointer is.
bool Click();
// The WM_DELETE_WINDOW message that a window manager sends for the close box.
bool SendCloseRequest(unsigned long id);
// Writes the window's pixels as a PNG (ImageMagick's import).
bool SaveScreenshot(unsigned long id, const std::string& path);

// Every map of a top-level window from the watch's start on, as the X server reports
// it to a client watching the root window's substructure (MapNotify), with the window's
// geometry and icon at that moment in the server's order of events. The icon is
// followed from the moment the watch reads the window's creation; one set before that
// counts as set at creation. Without a window manager, top-level windows are the
// root's children.
struct WindowMap
{
    unsigned long id = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool hasIcon = false; // _NET_WM_ICON set
};

class XMapWatch
{
public:
    XMapWatch(); // watching once constructed, when Started()
    ~XMapWatch();
    bool Started() const;
    // Stops watching and answers every map up to now (everything the server has done
    // for any client so far); later calls answer the same.
    std::vector<WindowMap> Stop();

private:
    struct State;
    std::unique_ptr<State> m_state;
};
