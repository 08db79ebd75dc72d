"""Runs the built program once against a local demo service, as scripts/demo.sh's last
step: a demo certificate authority signs a demo installer, a real nginx with the
publisher's configuration (publish/nginx) offers it through a manifest and paces its
download, and a demo handler shows that the desktop was asked to open it.
Nothing outside a temporary folder is touched: the run gets its own HOME (so its own
Downloads), its own desktop folders and a trust store holding only the demo root.
With --headless nothing is pressed; screenshots of the windows are saved instead."""

import argparse
import os
import stat
import subprocess
import sys
import tempfile
import threading
import time

from stowline_testing.localservice import (MANIFEST_HOST, Authority, desktop_environment,
                                           manifest, pe_image)
from stowline_testing.nginxservice import NginxService
from stowline_testing.xwindows import visible_windows

PRODUCT = "Stowline Keeper"
PROGRESS_TITLE = PRODUCT + " Installer"
HANDLER_TITLE = "Demo desktop handler"
ERROR_TEXT = ("The Stowline Keeper installer could not be downloaded.\n"
              "Please try again later.")
INSTALLER_SIZE = 3 << 20
DOWNLOAD_SECONDS = 6

# Stands in for the installer's own window. It outlives the program, so it lets go of
# the demo's terminal output.
HANDLER = """#!/bin/sh
size=$(wc -c < "$1")
LC_ALL=C exec xmessage -center -title '%s' -buttons okay -default okay \\
  "The desktop opened the installer: $1 ($size bytes)" </dev/null >/dev/null 2>&1
"""


def say(text):
    print("demo: " + text, flush=True)


def wait_for_window(title, timeout, still_waiting=lambda: True):
    deadline = time.time() + timeout
    while time.time() < deadline and still_waiting():
        for window, name in visible_windows():
            if name == title:
                return window
        time.sleep(0.1)
    return None


def photograph(window, path):
    subprocess.run(["import", "-window", window, path], capture_output=True)
    say("  saved %s" % path)


def watch_headless(program, screenshots):
    """Saves the progress window part-way through the download and the handler's window
    once it comes up, then closes the handler's window (a person would press okay)."""
    window = wait_for_window(PROGRESS_TITLE, 30, lambda: program.poll() is None)
    if window:
        time.sleep(DOWNLOAD_SECONDS / 2)
        photograph(window, os.path.join(screenshots, "1-progress-window.png"))
    window = wait_for_window(HANDLER_TITLE, 30)
    if window:
        time.sleep(0.5)  # let it draw
        photograph(window, os.path.join(screenshots, "2-desktop-handler.png"))
        subprocess.run(["xdotool", "windowfocus", "--sync", window], capture_output=True)
        subprocess.run(["xdotool", "key", "Return"], capture_output=True)
    else:
        say("  the desktop handler's window did not appear")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--screenshots", help="headless: where the screenshots go")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="stowline-demo-")
    home = os.path.join(folder, "home")
    os.makedirs(home)

    say("making a demo certificate authority and signing a %d MiB demo installer"
        % (INSTALLER_SIZE >> 20))
    authority = Authority(os.path.join(folder, "authority"), "Stowline Demo")
    installer = authority.sign(pe_image(INSTALLER_SIZE), "stowinstaller.exe")

    handler = os.path.join(folder, "open-installer")
    with open(handler, "w") as f:
        f.write(HANDLER % HANDLER_TITLE)
    os.chmod(handler, stat.S_IRWXU)
    desktop = desktop_environment(os.path.join(folder, "desktop"), handler + " %f")

    # Every kind of computer gets the default manifest; the download is paced per second.
    service = NginxService(extra="limit_rate %d;" % (INSTALLER_SIZE // DOWNLOAD_SECONDS))
    service.put("manifests/default.xml",
                manifest("http://%s/dl/stowinstaller.exe" % MANIFEST_HOST, PRODUCT, ERROR_TEXT))
    service.put("dl/stowinstaller.exe", installer)
    say("demo service: nginx with the publisher's configuration on 127.0.0.1:%d, reached "
        "by the program as its http_proxy" % service.http_port)

    env = dict(os.environ)
    # The X server's cookie is found through HOME unless named; HOME changes below.
    default_cookie = os.path.expanduser("~/.Xauthority")
    if "XAUTHORITY" not in env and os.path.exists(default_cookie):
        env["XAUTHORITY"] = default_cookie
    for name in ("https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                 "NO_PROXY", "SSL_CERT_DIR", "CURL_CA_BUNDLE"):
        env.pop(name, None)
    env.update(desktop, HOME=home, http_proxy="http://127.0.0.1:%d" % service.http_port,
               no_proxy="", SSL_CERT_FILE=authority.root_pem, NO_AT_BRIDGE="1")

    say("temporary HOME for this run: %s (your own ~/Downloads is not touched)" % home)
    say("trusted for this run only: the demo root %s" % authority.root_pem)
    say("running %s" % args.program)
    program = subprocess.Popen([args.program], env=env, stdin=subprocess.DEVNULL)
    watcher = None
    if args.screenshots:
        os.makedirs(args.screenshots, exist_ok=True)
        say("no display of yours: running on a virtual one and saving screenshots")
        watcher = threading.Thread(target=watch_headless, args=(program, args.screenshots))
        watcher.start()
    status = program.wait()
    requests = service.requests()
    service.close()
    say("the program ended with exit status %d (it always ends with -1) and the demo "
        "service has stopped" % status)
    if watcher:
        watcher.join()

    say("the service was asked for: %s" % ", ".join(requests))
    downloaded = os.path.join(home, "Downloads", "stowinstaller.exe")
    if os.path.exists(downloaded):
        say("the verified installer is kept at %s" % downloaded)
    else:
        say("no installer was kept (cancelled, failed or rejected)")
    if args.screenshots:
        say("screenshots of what the user saw are in %s" % args.screenshots)
    elif os.path.exists(downloaded):
        say("the window \"%s\" stands for the opened installer: press okay to close it"
            % HANDLER_TITLE)
    say("everything of this run is in %s; remove it with: rm -rf %s" % (folder, folder))
    return 0


if __name__ == "__main__":
    sys.exit(main())
