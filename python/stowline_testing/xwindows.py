"""What the X server (DISPLAY) has on screen, asked the way a person's eyes would:
only mapped windows count. Shared by the end-to-end tests and the demo; needs xdotool."""

import subprocess


def visible_windows():
    """(id, name) of every window the X server has mapped and that has a name."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."],
                           capture_output=True, text=True).stdout.split()
    windows = []
    for window in found:
        name = subprocess.run(["xdotool", "getwindowname", window],
                              capture_output=True, text=True)
        if name.returncode == 0:  # else the window went between the two questions
            windows.append((window, name.stdout.rstrip("\n")))
    return windows
