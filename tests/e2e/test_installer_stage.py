"""The installer stage end to end, one row per way a run can end: the real program,
a local service behind http_proxy (a scripted one, or nginx with the publisher's
configuration, also over HTTPS through a proxy tunnel), a trust store holding only our
test root, and a desktop whose only handler for installers records what it was asked to
open. Windows are found by title, keys are pressed into them and their texts are read
back over the accessibility bus, as a person (or a screen reader) would meet them."""

import dataclasses
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from collections.abc import Callable, Sequence

from stowline_testing.harness import (EXIT_STATUS, PROGRAM, PROGRAM_HTTPS, RELEASE_CHECK,
                                      AccessibilityBus, Home, Run, program_environment, screenshot,
                                      wait_for_bytes_on_disk, wait_until_gone, wait_until_sized,
                                      window_shown, with_system_trust_store)
from stowline_testing.localservice import (MANIFEST_HOST, MANIFEST_PATH, Authority, Service,
                                           delayed, desktop_environment, manifest, paced,
                                           pe_image, redirect, self_signed_certificate, serve,
                                           stalled, sha256_hex)
from stowline_testing.nginxservice import NginxService
from stowline_testing.rows import (INSTALLER_NAME, INSTALLER_PATH, MISPLACED_DIGEST_ELEMENTS, Row,
                                   RowTestCase, act, add_row_tests, digest_beside_line_breaks,
                                   pinned_as)
from stowline_testing.xwindows import visible_windows

SERVICE = "http://" + MANIFEST_HOST
INSTALLER = SERVICE + INSTALLER_PATH
HTTPS_INSTALLER = "https://" + MANIFEST_HOST + INSTALLER_PATH
ERROR_TEXT = "The installer could not be downloaded.\nPlease try again later."
PRODUCT = "Demo & Product"

# What each window is called on screen.
ERROR_BOX = "Installation error"
NOTICE_BOX = "Notice"
TOOLKIT_ERROR_BOX = "Stowline-setup Error"  # the toolkit's log at exit


def progress(name):
    return name + " Installer"


MAKE_MANIFEST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "publish",
                             "make-manifest.py")


def published_manifest(fixtures):
    """The manifest for the signed installer as a publisher writes it, with
    publish/make-manifest.py."""
    return subprocess.run([sys.executable, MAKE_MANIFEST, "--url", INSTALLER, "--installer",
                           fixtures.local_copy, "--description", PRODUCT, "--error", ERROR_TEXT],
                          capture_output=True, check=True).stdout


# A Description of 60 KiB (a manifest holds at most 64 KiB): the title shows its start
# and an ellipsis.
LONG_NAME = "Stowline Keeper " * 3840
LONG_TITLE = re.compile(r"Stowline Keeper [A-Za-z ]*(\.\.\.|\u2026) Installer")


def title_matches(title, name):
    """A window title is given as text, or as a pattern for a shortened one."""
    if isinstance(title, re.Pattern):
        return title.fullmatch(name) is not None
    return title == name


def on_screen(window):
    """Whether the window lies wholly inside the screen."""
    found = re.search(r"Position: (-?\d+),(-?\d+).*Geometry: (\d+)x(\d+)", subprocess.run(
        ["xdotool", "getwindowgeometry", window], capture_output=True, text=True).stdout,
        re.S)
    screen = re.search(r"dimensions:\s+(\d+)x(\d+)", subprocess.run(
        ["xdpyinfo"], capture_output=True, text=True).stdout)
    if not found or not screen:
        return False
    x, y, width, height = map(int, found.groups())
    return (x >= 0 and y >= 0 and x + width <= int(screen.group(1))
            and y + height <= int(screen.group(2)))


class Fixtures:
    """Installers made once: one signed under the trusted test root, the same image
    unsigned, signed under a root nobody trusts, and signed and then altered. And HTTPS
    server certificates for the manifest host: one from the trusted root, one that is
    self-signed, and one from the trusted root for another host."""

    def __init__(self, folder):
        trusted = Authority(os.path.join(folder, "trusted"), "Stowline Test")
        untrusted = Authority(os.path.join(folder, "untrusted"), "Stranger")
        self.trust_store = trusted.root_pem
        self.unsigned = pe_image(96 * 1024)
        self.signed = trusted.sign(self.unsigned)
        self.foreign = untrusted.sign(self.unsigned)
        # An older installer of the same publisher, validly signed too.
        self.older = trusted.sign(pe_image(80 * 1024), "older.exe")
        altered = bytearray(self.signed)
        altered[0x200 + 4096] ^= 0xFF  # inside the code section, which the digest covers
        self.altered = bytes(altered)
        self.local_copy = os.path.join(folder, "on-disk.exe")
        with open(self.local_copy, "wb") as f:
            f.write(self.signed)
        self.trusted_server = trusted.server_certificate(MANIFEST_HOST)
        self.self_signed_server = self_signed_certificate(os.path.join(folder, "self-signed"),
                                                          MANIFEST_HOST)
        self.other_host_server = trusted.server_certificate("elsewhere.stowline.example")


@dataclasses.dataclass(frozen=True)
class LinuxRow(Row):
    """A row of this table (see Row). A box's step has a third part: what the box says,
    given the installer's path. "stays" watches the window stay up while the slow part of
    the download (the path slow) runs, then presses Cancel. opened: the desktop's handler
    was asked to open the installer. more_routes: what the scripted service offers besides,
    given the fixtures; handler: a handler for installers is registered; may_flash: a
    window that can be up too briefly to see; a "beneath" step is a box that another
    box of the toolkit's covers at once, its step then coming again to dismiss it;
    whole_on_screen: each window lies wholly inside the screen. A row with nginx has nginx with the publisher's configuration serve
    the manifest and, as the installer, the fixture it names (over HTTPS with the server
    certificate named in https, to the program built for HTTPS); served lists what nginx
    must have answered. checked: the fixture that, with the row's manifest, the publisher's
    release check is asked about from a site folder: it must say the program would open the
    installer exactly when the row's run opened it."""
    more_routes: Callable | None = None
    handler: bool = True
    slow: str | None = None
    may_flash: str | None = None
    whole_on_screen: bool = False
    nginx: str | None = None
    https: str | None = None
    served: Sequence = ()
    checked: str | None = None


ERROR_STEP = (ERROR_BOX, "ok", lambda installer: [ERROR_TEXT])

SCENARIOS = [
    LinuxRow(name="signed_installer_is_handed_to_the_desktop",
             manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT),
             installer=lambda f: paced(f.signed, 1.5),
             steps=[(progress(PRODUCT), "wait")],
             opened=True, kept="signed", checked="signed"),
    LinuxRow(name="no_installer_offered_shows_only_the_error_text",
             manifest=manifest("nothing", PRODUCT, ERROR_TEXT),
             steps=[ERROR_STEP]),
    LinuxRow(name="manifest_root_without_children_shows_nothing",
             manifest=b"<Manifest/>", steps=[]),
    LinuxRow(name="failed_download_with_error_nothing_shows_no_notice",
             manifest=manifest(INSTALLER, PRODUCT, "nothing"),
             installer=lambda f: delayed(1.5, serve(b"", status=404)),
             steps=[(progress(PRODUCT), "wait")]),
    LinuxRow(name="unsigned_installer_is_removed_and_not_opened",
             manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT),
             installer=lambda f: paced(f.unsigned, 1.5),
             steps=[(progress(PRODUCT), "wait"), ERROR_STEP],
             checked="unsigned"),
    LinuxRow(name="installer_from_untrusted_root_is_removed_and_not_opened",
             manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT),
             installer=lambda f: paced(f.foreign, 1.5),
             steps=[(progress(PRODUCT), "wait"), ERROR_STEP],
             checked="foreign"),
    LinuxRow(name="installer_altered_after_signing_is_removed_and_not_opened",
             manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT),
             installer=lambda f: paced(f.altered, 1.5),
             steps=[(progress(PRODUCT), "wait"), ERROR_STEP],
             checked="altered"),
    # The manifest pins the installer by its SHA-256: only that very file is opened.
    LinuxRow(name="installer_with_the_pinned_digest_is_handed_to_the_desktop",
             manifest=published_manifest,
             installer=lambda f: paced(f.signed, 1.5),
             steps=[(progress(PRODUCT), "wait")], opened=True, kept="signed",
             checked="signed"),
    LinuxRow(name="older_signed_installer_than_the_pinned_digest_is_removed_and_not_opened",
             manifest=lambda f: manifest(INSTALLER, PRODUCT, ERROR_TEXT, sha256=sha256_hex(f.signed)),
             installer=lambda f: paced(f.older, 1.5),
             steps=[(progress(PRODUCT), "wait"), ERROR_STEP],
             checked="older"),
    LinuxRow(name="digest_that_is_no_sha256_refuses_the_installer_unseen",
             manifest=lambda f: manifest(INSTALLER, PRODUCT, ERROR_TEXT,
                                         sha256=sha256_hex(f.signed)[:40]),
             installer=lambda f: paced(f.signed, 1.5),
             steps=[ERROR_STEP],
             checked="signed"),
    LinuxRow(name="empty_digest_refuses_the_installer_unseen",
             manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT, sha256=""),
             installer=lambda f: paced(f.signed, 1.5),
             steps=[ERROR_STEP],
             checked="signed"),
    # The digest's element misspelt, misplaced or doubled is never "no pin", even where
    # each digest is right: the run refuses without a download, as for a malformed one.
    *[LinuxRow(name="digest_element_%s_refuses_the_installer_unseen" % name,
               manifest=pinned_as(element, INSTALLER, PRODUCT, ERROR_TEXT),
               installer=lambda f: paced(f.signed, 1.5),
               steps=[ERROR_STEP], checked="signed")
      for name, element in MISPLACED_DIGEST_ELEMENTS],
    # White space around the digest is trimmed at either end alike.
    *[LinuxRow(name="digest_%s_is_trimmed_and_the_installer_opened" % name,
               manifest=pinned_as(element, INSTALLER, PRODUCT, ERROR_TEXT),
               installer=lambda f: paced(f.signed, 1.5),
               steps=[(progress(PRODUCT), "wait")], opened=True, kept="signed",
               checked="signed")
      for name, element in digest_beside_line_breaks("\n")],
    LinuxRow(name="cancel_during_stalled_download_without_description",
             manifest=manifest(INSTALLER, None, ERROR_TEXT),
             installer=lambda f: stalled(1 << 20, 64 * 1024),
             steps=[(progress("Stowline Keeper"), "escape"), ERROR_STEP]),
    LinuxRow(name="close_box_during_stalled_download_with_empty_description",
             manifest=manifest(INSTALLER, "", ERROR_TEXT),
             installer=lambda f: stalled(1 << 20, 64 * 1024),
             steps=[(progress(""), "close"), ERROR_STEP]),
    LinuxRow(name="signed_installer_no_handler_can_open_shows_only_the_notice",
             manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT), handler=False,
             installer=lambda f: paced(f.signed, 1.5),
             steps=[(progress(PRODUCT), "wait"),
                    (NOTICE_BOX, "ok", lambda installer: ["Failed to launch:\n" + installer])],
             kept="signed"),
    LinuxRow(name="redirect_with_body_then_slow_download_keeps_window_and_cancel",
             manifest=manifest(SERVICE + "/dl/moved.exe", PRODUCT, ERROR_TEXT),
             more_routes=lambda f: {"/dl/moved.exe": redirect(SERVICE + "/dl/slow.exe"),
                                    "/dl/slow.exe": paced(f.signed, 60, pieces=240)},
             slow="/dl/slow.exe",
             steps=[(progress(PRODUCT), "stays"), ERROR_STEP]),
    LinuxRow(name="file_url_copies_nothing_and_opens_nothing",
             manifest=lambda f: manifest("file://" + f.local_copy, PRODUCT, ERROR_TEXT),
             may_flash=progress(PRODUCT),
             steps=[ERROR_STEP]),
    LinuxRow(name="description_of_60_kib_keeps_the_window_on_screen_and_cancel_working",
             manifest=manifest(INSTALLER, LONG_NAME, ERROR_TEXT),
             installer=lambda f: stalled(1 << 20, 64 * 1024),
             steps=[(LONG_TITLE, "escape"), ERROR_STEP], whole_on_screen=True),
    LinuxRow(name="nginx_serves_the_signed_installer_that_is_handed_to_the_desktop",
             nginx="signed", manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT),
             steps=[(progress(PRODUCT), "wait")], opened=True, kept="signed",
             served=["http://" + MANIFEST_HOST + MANIFEST_PATH, INSTALLER]),
    LinuxRow(name="nginx_over_https_serves_the_signed_installer_that_is_handed_to_the_desktop",
             nginx="signed", https="trusted_server",
             manifest=manifest(HTTPS_INSTALLER, PRODUCT, ERROR_TEXT),
             steps=[(progress(PRODUCT), "wait")], opened=True, kept="signed",
             served=["https://" + MANIFEST_HOST + MANIFEST_PATH, HTTPS_INSTALLER]),
    LinuxRow(name="https_manifest_server_with_self_signed_certificate_ends_silently",
             nginx="signed", https="self_signed_server",
             manifest=manifest(HTTPS_INSTALLER, PRODUCT, ERROR_TEXT), steps=[], served=[]),
    LinuxRow(name="https_manifest_server_certified_for_another_host_ends_silently",
             nginx="signed", https="other_host_server",
             manifest=manifest(HTTPS_INSTALLER, PRODUCT, ERROR_TEXT), steps=[], served=[]),
]

# What nginx answers to a kind of computer without a manifest of its own: a row that
# meets it shows this error instead of what it expects.
NOT_THIS_COMPUTERS_MANIFEST = manifest("nothing", PRODUCT, "The default manifest was served.")


# The test's handler: notes which windows were on screen when it was started, then the
# SHA-256 of what it opened ("missing" for a name that was not there) beside the path it
# was given.
RECORDER = """#!/bin/sh
xdotool search --onlyvisible --name . getwindowname %%@ >> '%s' 2>/dev/null
digest=$(sha256sum < "$1" 2>/dev/null | cut -d' ' -f1)
printf '%%s %%s\\n' "${digest:-missing}" "$1" >> '%s'
"""


class InstallerStage(RowTestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="stowline-e2e-")
        cls.fixtures = Fixtures(cls.folder)
        cls.bus = AccessibilityBus()

    @classmethod
    def tearDownClass(cls):
        cls.bus.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def run_scenario(self, row):
        home = Home()
        self.addCleanup(home.remove)
        installer = os.path.join(home.downloads, INSTALLER_NAME)
        launches = os.path.join(home.path, "launched")
        windows_at_launch = os.path.join(home.path, "windows-at-launch")
        desktop = self.recording_desktop(home, launches, windows_at_launch, row.handler)

        extra = dict(desktop, SSL_CERT_FILE=self.fixtures.trust_store, **self.bus.environment())
        command = (PROGRAM,)
        if row.nginx:
            nginx, service, command = self.start_nginx(row)
            proxy_port = service.port if service else nginx.http_port
            if service:
                extra["https_proxy"] = "http://127.0.0.1:%d" % service.port
        else:
            routes = row.routes(self.fixtures)
            routes.update(row.more_routes(self.fixtures) if row.more_routes else {})
            service = Service(routes)
            self.addCleanup(service.close)
            proxy_port = service.port

        env = program_environment(home, proxy_port, extra)
        env.pop("NO_AT_BRIDGE")
        run = Run(env, command=command)
        self.addCleanup(self.stop, run)

        beneath = []  # the boxes of "beneath" steps, still up
        for number, step in enumerate(row.steps, 1):
            title, action = step[0], step[1]
            window = self.step_window(run, number, title)
            screenshot("%s-%d" % (row.name, number))
            if row.whole_on_screen:
                self.assertTrue(on_screen(window), "step %d: %r reaches off the screen"
                                % (number, title))
            if action == "beneath":
                beneath.append(title)
                continue
            if title in beneath:
                beneath.remove(title)
            if action == "wait":
                self.assertTrue(wait_until_gone(window, 30), "%r stayed on screen" % title)
                continue
            if action in ("escape", "close"):
                self.assertTrue(wait_for_bytes_on_disk(run, home.downloads),
                                "no part of the installer was written")
            elif action == "stays":
                # The window is first shown once set up, at its final size.
                self.assertTrue(wait_until_sized(window, (370, 280)), "window never set up")
                self.watch_window_stay_up(window, service, row.slow)
                action = "escape"  # then Cancel, through the keyboard
            elif action == "ok":
                self.assertEqual(sorted(name for _, name in visible_windows()),
                                 sorted(beneath + [title]), "other windows beside %r" % title)
                self.assertEqual(home.files(), [INSTALLER_NAME] if row.kept else [],
                                 "files while %r shows" % title)
                self.assertEqual(self.box_texts(run, step[2](installer)), step[2](installer))
            act(window, action)
            self.assertTrue(wait_until_gone(window), "%r did not close" % title)

        self.assertEqual(run.wait(), EXIT_STATUS)
        if row.nginx:
            self.assertEqual(nginx.requests(), list(row.served))
            if service:  # a tunnel to nginx's HTTPS port per transfer, the manifest's at least
                self.assertEqual(service.requests, ["CONNECT %s:443" % MANIFEST_HOST]
                                 * max(1, len(row.served)))
        else:
            self.assertEqual([r for r in service.requests
                              if re.sub(r"^https?://[^/]*", "", r) not in routes], [],
                             "requests for what the service never offered")
        seen = [name for name in run.window_names() if name != row.may_flash]
        expected = list(dict.fromkeys(step[0] for step in row.steps))
        self.assertEqual(len(seen), len(expected), "windows seen: %r" % seen)
        for name, title in zip(seen, expected):
            self.assertTrue(title_matches(title, name), "windows seen: %r" % seen)

        self.check_downloads(home.downloads, row)
        launched = self.launches(launches, 1 if row.opened else 0)
        self.assertEqual([path for _, path in launched], [installer] if row.opened else [])
        if row.opened:
            self.assertEqual(launched[0][0], sha256_hex(getattr(self.fixtures, row.kept)),
                             "the handler opened another file than the one kept")
        if row.checked:
            self.check_release_check_agrees(row)
        if row.opened:
            with open(windows_at_launch) as f:
                self.assertEqual(f.read(), "", "windows on screen as the installer opened")
        self.assertEqual([name for name, _ in visible_windows()], [], "windows left behind")

    def test_two_runs_sharing_a_download_folder_each_open_what_they_judged(self):
        # Two starts at once (a second double-click while nothing is on screen yet), each
        # with its own service, their installers landing together in one Downloads folder.
        # Each run's handler must open the file that run judged, never the other's and never
        # a missing name; a refused run leaves the other's accepted file where it is.
        # (name, the fixture each run is served, the fixtures accepted)
        cases = [("both_accepted", ("signed", "older"), ("signed", "older")),
                 ("second_refused", ("signed", "altered"), ("signed",))]
        for name, served, accepted in cases:
            for attempt in range(3):
                with self.subTest(name, attempt=attempt):
                    home = Home()
                    self.addCleanup(home.remove)
                    launches = os.path.join(home.path, "launched")
                    desktop = self.recording_desktop(home, launches,
                                                     os.path.join(home.path, "windows"))
                    runs = []
                    for fixture in served:
                        service = Service({
                            MANIFEST_PATH: serve(manifest(INSTALLER, PRODUCT, "nothing"),
                                                 content_type="text/xml"),
                            INSTALLER_PATH: paced(getattr(self.fixtures, fixture), 1.0)})
                        self.addCleanup(service.close)
                        extra = dict(desktop, SSL_CERT_FILE=self.fixtures.trust_store)
                        runs.append(Run(program_environment(home, service.port, extra)))
                    for run in runs:
                        self.addCleanup(self.stop, run)
                    # A run may wait for the other's turn and then for its own handler.
                    for run in runs:
                        self.assertEqual(run.wait(timeout=120), EXIT_STATUS)
                    digests = {sha256_hex(getattr(self.fixtures, f)): f for f in served}
                    opened = self.launches(launches, len(accepted))
                    installer = os.path.join(home.downloads, INSTALLER_NAME)
                    self.assertEqual(sorted(digests.get(digest, digest) for digest, _ in opened),
                                     sorted(accepted), "what the handlers opened")
                    self.assertEqual({path for _, path in opened}, {installer})
                    self.assertEqual(home.files(), [INSTALLER_NAME])
                    with open(installer, "rb") as f:
                        self.assertIn(digests.get(sha256_hex(f.read())), accepted,
                                      "the file left is no accepted one")

    def start_nginx(self, row):
        """nginx with the publisher's configuration serving the row's manifest to this
        computer (64-bit, so Windows-1) and its installer, paced so that the progress
        window is seen. Over HTTPS the program built for it reaches nginx through a
        tunnelling proxy, the test root in its system trust store: (nginx, the proxy or
        None, the command to run)."""
        certificate = getattr(self.fixtures, row.https) if row.https else None
        nginx = NginxService(certificate, extra="limit_rate 64k;")
        self.addCleanup(nginx.close)
        nginx.put("manifests/Windows-1.xml", row.document(self.fixtures))
        nginx.put("manifests/default.xml", NOT_THIS_COMPUTERS_MANIFEST)
        nginx.put("dl/" + INSTALLER_NAME, getattr(self.fixtures, row.nginx))
        if not certificate:
            return nginx, None, (PROGRAM,)
        command = with_system_trust_store(self.fixtures.trust_store, [PROGRAM_HTTPS])
        if command is None:
            self.skipTest("HTTPS rows put the test root into the system's trust store in a "
                          "mount namespace of their own, which this machine cannot make "
                          "(run as root with unshare)")
        tunnel = Service({}, tunnel_port=nginx.https_port)
        self.addCleanup(tunnel.close)
        return nginx, tunnel, command

    def check_release_check_agrees(self, row):
        """The release check of the same build, asked about the row's manifest and installer
        from a site folder, says the program would open it exactly when the run opened it."""
        # Readable by the user the check's nginx serves it as (nobody, when run as root).
        site = tempfile.mkdtemp(prefix="stowline-site-")
        self.addCleanup(shutil.rmtree, site, ignore_errors=True)
        os.chmod(site, 0o755)
        for folder in ("manifests", "dl"):
            os.makedirs(os.path.join(site, folder))
        with open(os.path.join(site, "manifests", "default.xml"), "wb") as f:
            f.write(row.document(self.fixtures))
        with open(os.path.join(site, "dl", INSTALLER_NAME), "wb") as f:
            f.write(getattr(self.fixtures, row.checked))
        result = subprocess.run([RELEASE_CHECK, "--site", site], capture_output=True, text=True,
                                env=dict(os.environ, SSL_CERT_FILE=self.fixtures.trust_store))
        self.assertEqual(result.returncode, 0 if row.opened else 1,
                         "the release check disagrees with the run:\n" + result.stdout
                         + result.stderr)

    @staticmethod
    def stop(run):
        """Ends a run that a failed step left behind."""
        if run.process.returncode is None:
            run.process.kill()
            run.wait()

    def box_texts(self, run, expected):
        """What the box says, read until it says expected: a box is on screen a moment
        before its contents are published on the accessibility bus."""
        deadline = time.time() + 10
        texts = self.bus.texts(run.process.pid)
        while texts != expected and time.time() < deadline:
            time.sleep(0.2)
            texts = self.bus.texts(run.process.pid)
        return texts

    def watch_window_stay_up(self, window, service, slow_path):
        deadline = time.time() + 20
        while not service.requested(slow_path):
            self.assertTrue(window_shown(window), "window went before the slow download")
            self.assertLess(time.time(), deadline, "the redirect was not followed")
            time.sleep(0.05)
        for _ in range(30):  # a few seconds into the slow part
            self.assertTrue(window_shown(window), "window went during the slow download")
            time.sleep(0.1)

    @staticmethod
    def recording_desktop(home, launches, windows_at_launch, handler=True):
        """A desktop whose handler for installers is RECORDER, writing into launches and
        windows_at_launch; with handler False, one without any handler for them."""
        recorder = os.path.join(home.path, "record-launch")
        with open(recorder, "w") as f:
            f.write(RECORDER % (windows_at_launch, launches))
        os.chmod(recorder, stat.S_IRWXU)
        return desktop_environment(os.path.join(home.path, "desktop"),
                                   recorder + " %f" if handler else None)

    @staticmethod
    def launches(record, expected):
        """(digest of what the handler opened, path it was given) per start of the
        handler; it may still be starting when the program has ended."""
        deadline = time.time() + (10 if expected else 1)
        while time.time() < deadline:
            if expected and os.path.exists(record) and len(open(record).readlines()) >= expected:
                break
            time.sleep(0.1)
        if not os.path.exists(record):
            return []
        with open(record) as f:
            return [tuple(line.split(" ", 1)) for line in f.read().splitlines()]


add_row_tests(InstallerStage, SCENARIOS)
if __name__ == "__main__":
    unittest.main()
