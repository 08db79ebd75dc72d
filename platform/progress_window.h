// Creating the progress window without putting it on screen, and taking it off screen
// at once. The toolkit's progress dialog shows itself while it is being constructed;
// the first two calls keep that show from reaching the screen, so that the first time
// the user sees the window is when it is set up and shown for good.
#pragma once

class wxTopLevelWindow;

// Call right before constructing the window: until EndHiddenCreation, a top-level
// window that the toolkit shows is not put on screen.
void BeginHiddenCreation();

// Call right after: the window now counts as hidden, and what the window system had
// to say about the new window (a window manager's frame sizes) has been taken in, so
// that it can be sized and placed for good. Waits at most half a second. Between the
// two calls nothing but the construction runs.
void EndHiddenCreation(wxTopLevelWindow* window);

// Call right after hiding a window: the hide reaches the screen now, not when the
// program next handles window events, which may be seconds later. Does not wait.
void FinishHiding(wxTopLevelWindow* window);
