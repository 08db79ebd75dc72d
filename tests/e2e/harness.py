"""Runs the built program the way a person meets it: a local manifest service reached
through http_proxy, a throw-away home folder, and the X server asked which windows
are really on screen. Used by the end-to-end tests; needs DISPLAY and xdotool."""

import http.server
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

PROGRAM = os.environ.get("STOWLINE_SETUP", "stowline-setup")
OUTPUT_DIR = os.environ.get("STOWLINE_TEST_OUTPUT", tempfile.gettempdir())
EXIT_STATUS = 255  # -1 as the process exit status


class Service:
    """A threaded HTTP server on 127.0.0.1 that the program reaches as its proxy.
    routes maps a path (query included) to a function(handler) that writes the reply;
    every request target is recorded."""

    def __init__(self, routes):
        self.routes = routes
        self.requests = []
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                service.requests.append(self.path)
                path = re.sub(r"^https?://[^/]*", "", self.path)
                route = service.routes.get(path)
                if route is None:
                    send(self, 404, b"not found")
                else:
                    route(self)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def send(handler, status, body, content_type="application/octet-stream"):
    handler.send_response(status)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def serve(body, status=200, content_type="text/xml"):
    return lambda handler: send(handler, status, body, content_type)


MANIFEST_PATH = "/dl/wininstaller.php?os=Windows&is64bit=1"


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


def visible_windows():
    """(id, name) of every window the X server has mapped and that has a name."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."],
                           capture_output=True, text=True).stdout.split()
    windows = []
    for window in found:
        name = subprocess.run(["xdotool", "getwindowname", window],
                              capture_output=True, text=True).stdout.rstrip("\n")
        windows.append((window, name))
    return windows


class Run:
    """The program running in the background, with the names of every window seen."""

    def __init__(self, env):
        self.process = subprocess.Popen([PROGRAM], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.seen = []
        self._lock = threading.Lock()
        self._watcher = threading.Thread(target=self._watch, daemon=True)
        self._watcher.start()

    def _watch(self):
        while self.process.poll() is None:
            for window in visible_windows():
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
            for window, name in visible_windows():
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


def press(window, key):
    subprocess.run(["xdotool", "windowactivate", "--sync", window], capture_output=True)
    subprocess.run(["xdotool", "windowfocus", "--sync", window], capture_output=True)
    subprocess.run(["xdotool", "key", "--window", window, key], check=True)


def screenshot(name):
    """Saves the whole screen as OUTPUT_DIR/name.png, for people to look at."""
    os.makedirs(OUTPUT_DIR, exist_ok=True)
    path = os.path.join(OUTPUT_DIR, name + ".png")
    subprocess.run(["import", "-window", "root", path], capture_output=True)
    return path
