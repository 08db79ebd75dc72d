"""Runs the built program the way a person meets it: a local manifest service reached
through http_proxy, a throw-away home folder, and the X server asked which windows
are really on screen. Used by the end-to-end tests; needs DISPLAY and xdotool. The
scripted service lives in localservice; the shipped nginx configuration is run by
nginxservice, which the demo shares."""

import ctypes
import ctypes.util
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

from stowline_testing.xwindows import visible_windows

PROGRAM = os.environ.get("STOWLINE_SETUP", "stowline-setup")
# The same program built to ask for its manifest over HTTPS.
PROGRAM_HTTPS = os.environ.get("STOWLINE_SETUP_HTTPS", "stowline-setup-https")
# The publisher's release check of the same build.
RELEASE_CHECK = os.environ.get("STOWLINE_RELEASE_CHECK", "release-check")
OUTPUT_DIR = os.environ.get("STOWLINE_TEST_OUTPUT", tempfile.gettempdir())
EXIT_STATUS = 255  # -1 as the process exit status


def unused_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Home:
    """A throw-away home folder; Downloads is where the program writes."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="stowline-home-")
        self.downloads = os.path.join(self.path, "Downloads")

    def files(self):
        if not os.path.isdir(self.downloads):
            return []
        return sorted(os.listdir(self.downloads))

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def program_environment(home, proxy_port, extra=None):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "DISPLAY": os.environ["DISPLAY"],
        "HOME": home.path,
        "XDG_CONFIG_HOME": os.path.join(home.path, ".config"),
        "XDG_DATA_HOME": os.path.join(home.path, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home.path, ".cache"),
        "http_proxy": "http://127.0.0.1:%d" % proxy_port,
        "no_proxy": "",
        "NO_AT_BRIDGE": "1",
        "LANG": "C.UTF-8",
    }
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    env.update(extra or {})
    return env


class Run:
    """The program running in the background, with the names of every window seen.
    windows() lists the (id, name) of the windows that count as the program's; another
    launcher (Wine) may hand in a process started its own way."""

    def __init__(self, env=None, process=None, windows=visible_windows, command=(PROGRAM,)):
        self.process = process or subprocess.Popen(
            list(command), env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        self.windows = windows
        self.seen = []
        self._lock = threading.Lock()
        self._watcher = threading.Thread(target=self._watch, daemon=True)
        self._watcher.start()

    def _watch(self):
        while self.process.poll() is None:
            for window in self.windows():
                with self._lock:
                    if window[1] not in self.seen:
                        self.seen.append(window[1])
            time.sleep(0.05)

    def window_names(self):
        with self._lock:
            return list(self.seen)

    def wait_for_window(self, pattern, timeout=20):
        """The id of a mapped window whose name matches pattern, or None."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            for window, name in self.windows():
                if re.fullmatch(pattern, name):
                    return window
            if self.process.poll() is not None:
                return None
            time.sleep(0.05)
        return None

    def wait(self, timeout=30):
        try:
            self.stdout, self.stderr = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.stdout, self.stderr = self.process.communicate()
            raise
        self._watcher.join()
        return self.process.returncode


def _mount_propagation():
    """How a mount namespace of the tests' own is made here: "private" where the root is
    a mount point, as on a machine; "unchanged" in a chroot, whose root is none, but only
    when no mount it sees propagates (a private namespace around it, as a clean root's
    run has): a bind mount made there then stays in the tests' namespace. None when
    neither is safe, or no namespace can be made (it takes root)."""
    for propagation in ("private", "unchanged"):
        if subprocess.run(["unshare", "--mount", "--propagation", propagation, "true"],
                          capture_output=True).returncode != 0:
            continue
        if propagation == "private":
            return propagation
        with open("/proc/self/mountinfo") as mounts:
            if not any(" shared:" in line.split(" - ")[0] for line in mounts):
                return propagation
    return None


def with_system_trust_store(root_pem, command):
    """command, run with root_pem as the whole of the system's trust store as libcurl
    reads it (the CA bundle built into it; SSL_CERT_FILE is not read there), in a mount
    namespace of its own: the machine's store is untouched and the process id stays the
    program's. None when this machine cannot make such a namespace (it takes root)."""
    bundle = subprocess.run(["curl-config", "--ca"], capture_output=True,
                            text=True).stdout.strip()
    propagation = _mount_propagation() if bundle else None
    if propagation is None:
        return None
    return ["unshare", "--mount", "--propagation", propagation, "sh", "-c",
            'mount --bind "$0" "$1" && shift && exec "$@"', root_pem, bundle, *command]


def press(window, key):
    """Focuses the window and types key (an X keysym name such as Return or Escape)
    through the XTEST extension, press and release sent together: the window may be
    destroyed by the press itself, and a release that never arrived would leave the key
    held down (and auto-repeating) for every later window on the display."""
    with _XConnection() as x:
        x.lib.XSetInputFocus(x.display, int(window), 2, 0)  # RevertToParent, CurrentTime
        keycode = x.lib.XKeysymToKeycode(x.display, x.lib.XStringToKeysym(key.encode()))
        if not keycode:
            raise ValueError("no key %r on this display" % key)
        x.xtst.XTestFakeKeyEvent(x.display, keycode, True, 0)
        x.xtst.XTestFakeKeyEvent(x.display, keycode, False, 0)


def bytes_being_downloaded(pid, folder):
    """The size of the largest file in folder that process pid holds open for writing,
    named or not (a download's body has no name until it is complete); None if none."""
    sizes = []
    fd_folder = "/proc/%d/fd" % pid
    try:
        descriptors = os.listdir(fd_folder)
    except OSError:
        return None
    for fd in descriptors:
        path = os.path.join(fd_folder, fd)
        try:
            target = os.readlink(path)
            if os.path.dirname(target) == folder:
                sizes.append(os.stat(path).st_size)
        except OSError:
            continue
    return max(sizes) if sizes else None


def wait_for_bytes_on_disk(run, folder, at_least=1, timeout=20):
    """True once the program has written at_least bytes of a download into folder."""
    deadline = time.time() + timeout
    while time.time() < deadline and run.process.poll() is None:
        if (bytes_being_downloaded(run.process.pid, folder) or 0) >= at_least:
            return True
        time.sleep(0.05)
    return False


def screenshot(name):
    """Saves the whole screen as OUTPUT_DIR/name.png, for people to look at."""
    os.makedirs(OUTPUT_DIR, exist_ok=True)
    path = os.path.join(OUTPUT_DIR, name + ".png")
    subprocess.run(["import", "-window", "root", path], capture_output=True)
    return path


def window_shown(window):
    return any(found == window for found, _ in visible_windows())


def window_size(window):
    """(width, height) of a window as the X server has it, or None."""
    geometry = subprocess.run(["xdotool", "getwindowgeometry", window],
                              capture_output=True, text=True).stdout
    found = re.search(r"Geometry: (\d+)x(\d+)", geometry)
    return (int(found.group(1)), int(found.group(2))) if found else None


def wait_until_sized(window, minimum, timeout=20):
    """Waits until a shown window is at least minimum (width, height): a window that
    is set up after it first appears shows at its final size only when it is ready."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        size = window_size(window)
        if size and size[0] >= minimum[0] and size[1] >= minimum[1] and window_shown(window):
            return True
        time.sleep(0.05)
    return False


def wait_for_file(path, timeout=10):
    """Whether path appears in time: the desktop starts the handler after the program's
    request, which may outlive the program."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if os.path.exists(path):
            return True
        time.sleep(0.1)
    return False


def wait_until_gone(window, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if not window_shown(window):
            return True
        time.sleep(0.05)
    return False


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(window):
    """Asks the window to close the way a window manager's close box does: the
    WM_DELETE_WINDOW client message. Without a window manager there is no title bar to
    click, so the request is sent directly."""
    with _XConnection() as x:
        event = _Event()
        event.client.type = 33  # ClientMessage
        event.client.window = int(window)
        event.client.message_type = x.lib.XInternAtom(x.display, b"WM_PROTOCOLS", False)
        event.client.format = 32
        event.client.data[0] = x.lib.XInternAtom(x.display, b"WM_DELETE_WINDOW", False)
        event.client.data[1] = 0  # CurrentTime
        x.lib.XSendEvent(x.display, int(window), False, 0, ctypes.byref(event))


_X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
# Xlib's default handler ends the process; a window that went meanwhile is no error here.
_ignore_x_errors = _X_ERROR_HANDLER(lambda display, error: 0)


class _XConnection:
    """A short connection to the display through libX11 and libXtst; what was asked is
    flushed to the server when the connection closes."""

    def __enter__(self):
        self.lib = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XSetErrorHandler.argtypes = [_X_ERROR_HANDLER]
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                        ctypes.c_long, ctypes.POINTER(_Event)]
        self.lib.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                            ctypes.c_ulong]
        self.lib.XStringToKeysym.restype = ctypes.c_ulong
        self.lib.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.lib.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.lib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_ulong]
        self.lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.lib.XSetErrorHandler(_ignore_x_errors)
        self.display = self.lib.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open display %s" % os.environ.get("DISPLAY"))
        return self

    def __exit__(self, *exc):
        self.lib.XSync(self.display, False)
        self.lib.XCloseDisplay(self.display)


SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, which has the accessibility bindings


class AccessibilityBus:
    """A private D-Bus session on which the program's windows publish their contents,
    so that the text of a box can be read as a screen reader reads it. The accessibility
    services it starts on demand end with it."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="stowline-bus-")
        env = dict(os.environ, HOME=self.folder, XDG_RUNTIME_DIR=self.folder)
        self.process = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1",
             "--address=unix:dir=" + self.folder],
            env=env, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, text=True)
        self.address = self.process.stdout.readline().strip()

    def environment(self):
        return {"DBUS_SESSION_BUS_ADDRESS": self.address}

    def texts(self, pid):
        """The label texts of the windows of process pid, or None when unreadable."""
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        env.pop("PYTHONPATH", None)
        env.pop("PYTHONHOME", None)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                              "accessible_texts.py")
        try:
            result = subprocess.run([SYSTEM_PYTHON, script, str(pid)], env=env,
                                    capture_output=True, text=True, timeout=20)
        except subprocess.TimeoutExpired:
            return None
        if result.returncode != 0:
            return None
        return json.loads(result.stdout)

    def close(self):
        self.process.terminate()
        self.process.wait()
        self.process.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)
