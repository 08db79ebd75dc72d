"""The Windows program end to end under Wine, one row per way a run can end: a
local service behind http_proxy, a Wine prefix and HOME of its own per run, our test
root trusted in the prefix's ROOT store only, and a small signed Windows program as the
installer that records that it ran. Windows are found by title on the X display and
screenshots of each go to STOWLINE_TEST_OUTPUT.

Wine's WinVerifyTrust accepts signatures that Windows refuses (an untrusted root, an
expired signer); it does refuse a file without a signature and a file changed after
signing, so those are the refusals checked here. Under Wine, libcurl's Schannel also
accepts an HTTPS server whose certificate leads to no trusted root (Wine's Schannel
does not validate the server's chain, which Windows' does), so HTTPS trust is not tested
here."""

import dataclasses
import hashlib
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from stowline_testing import harness, wine
from stowline_testing.harness import (EXIT_STATUS, press, screenshot, unused_port,
                                      wait_for_file, wait_until_gone)
from stowline_testing.known_dlls import KNOWN_DLLS
from stowline_testing.localservice import (MANIFEST_HOST, MANIFEST_PATH, Authority, Service,
                                           manifest, paced, pe_image, serve, sha256_hex)
from stowline_testing.rows import (INSTALLER_NAME, INSTALLER_PATH, MISPLACED_DIGEST_ELEMENTS, Row,
                                   RowTestCase, act, add_row_tests, digest_beside_line_breaks,
                                   pinned_as)
from stowline_testing.xwindows import visible_windows

RECORDING_INSTALLER = os.environ.get("STOWLINE_RECORDING_INSTALLER", "")
TRUST_ROOT = os.environ.get("STOWLINE_TRUST_ROOT", "")

INSTALLER = "http://" + MANIFEST_HOST + INSTALLER_PATH
ERROR_TEXT = "The installer could not be downloaded.\nPlease try again later."
PRODUCT = "Demo"
PROGRESS = PRODUCT + " Installer"
ERROR_BOX = "Installation error"
NOTICE_BOX = "Notice"
RECORD = "installer-ran.txt"  # what the recording installer writes beside itself
TOOLKIT_ERROR_BOX = "Stowline-setup Error"  # the toolkit's log at exit
PROGRAM_NAME = "stowline-setup.exe"

# System DLLs that are no KnownDLLs, so that Windows would look for them beside the
# program first: those the toolkit, libcurl and Windows' own DLLs load while the program
# runs. The program's own imports are added from the file itself.
RUN_TIME_DLLS = {
    "bcrypt.dll", "crypt32.dll", "cryptbase.dll", "cryptnet.dll",
    "cryptsp.dll", "dhcpcsvc.dll", "dnsapi.dll", "dwmapi.dll", "iphlpapi.dll",
    "msasn1.dll", "msimg32.dll", "mswsock.dll", "ncrypt.dll", "oleacc.dll", "profapi.dll",
    "propsys.dll", "rsaenh.dll", "schannel.dll", "secur32.dll", "sspicli.dll",
    "userenv.dll", "usp10.dll", "uxtheme.dll", "version.dll", "winhttp.dll", "winmm.dll",
    "winnsi.dll", "wintrust.dll", "apphelp.dll", "winspool.drv",
}
# Loaded by name by Wine's DLLs alone, not planted: Wine's SECUR32 loads every security
# package (kerberos.dll, msv1_0.dll), its MSV1_0 imports netapi32.dll and its IMAGEHLP
# dbghelp.dll; zlib1.dll and winex11.drv are Wine's own (seen with Wine 8.0, +loaddll).


# Not planted: COMCTL32, which Windows binds side by side through the application
# manifest (Wine's override of the load order would bypass that); and VERSION, which
# Wine's own USER32 imports, so that Wine's loader looks for it beside the program while
# it resolves the program's static imports, before the program's first instruction.
# Windows' USER32, a KnownDLL like all the program's static imports, does not. And MSIMG32,
# a delay import of a DLL of Wine's own, which Wine's loader resolves while the progress
# window draws by the search order without the program's restriction, so from beside the
# program (seen with Wine 8.0 in its +module trace; not known to happen on Windows).
WINE_OWN_IMPORTS = {"comctl32.dll", "msimg32.dll", "version.dll"}


def imported_dlls(program):
    """Every DLL the program imports statically (GNU ld leaves the delay-import directory
    empty; RUN_TIME_DLLS holds the delay-loaded ones)."""
    listing = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", program],
                             capture_output=True, text=True, check=True).stdout
    return {name.lower() for name in re.findall(r"DLL Name: (\S+)", listing)}


def plant_dlls(prefix, program_file, planted_dll):
    """The program copied into the user's Downloads folder, as a browser leaves it, with
    a recording DLL under the name of every system DLL it may load that is no KnownDLL;
    and the DLL overrides that give those names Windows' own order (the program's folder
    first), which Wine otherwise reverses in favour of its built-in DLLs."""
    os.makedirs(prefix.downloads, exist_ok=True)
    program = os.path.join(prefix.downloads, PROGRAM_NAME)
    shutil.copy(program_file, program)
    planted = sorted((RUN_TIME_DLLS | imported_dlls(program_file)) - KNOWN_DLLS - WINE_OWN_IMPORTS)
    for name in planted:
        shutil.copy(planted_dll, os.path.join(prefix.downloads, name))
    native_first = ",".join(name[:-4] if name.endswith(".dll") else name for name in planted)
    overrides = {"WINEDLLOVERRIDES": wine.DLL_OVERRIDES + ";" + native_first + "=n,b"}
    return program, overrides, set(planted) | {PROGRAM_NAME}


# The 2011 loader update's calls (KB2533623), as the program asks for them by name.
LOADER_UPDATE_CALLS = (b"SetDefaultDllDirectories", b"AddDllDirectory")


def without_loader_update(program):
    """The program file changed in place to run as on Windows 7 without the 2011 loader
    update: the names it asks GetProcAddress for are changed in their last letter, so it
    finds none of the update's calls. The shipped file has no switch for this."""
    with open(program, "rb") as f:
        image = f.read()
    for name in LOADER_UPDATE_CALLS:
        found = image.count(b"\0" + name + b"\0")
        if found == 0:
            raise AssertionError("%s does not ask for %s" % (program, name.decode()))
        image = image.replace(b"\0" + name + b"\0", b"\0" + name[:-1] + b"_\0")
    with open(program, "wb") as f:
        f.write(image)


def red_pixels(shot):
    """How many strongly red pixels a screenshot holds: the error icon is red, the
    information icon is not."""
    histogram = subprocess.run(
        ["convert", shot, "-fx", "r > 0.7 && g < 0.3 && b < 0.3 ? 1 : 0", "-format",
         "%[fx:mean*w*h]", "info:"], capture_output=True, text=True, check=True).stdout
    return float(histogram or 0)


LINKED_CONTENT = b"the user's own file, outside Downloads"


def cut_short(body, seconds):
    """body with its full length announced; half of it is sent, and after seconds the
    connection is closed: a download that fails."""
    def reply(handler, service):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        try:
            handler.wfile.write(body[:len(body) // 2])
            handler.wfile.flush()
        except OSError:
            return
        time.sleep(seconds)
        handler.close_connection = True
    return reply


def kill_with_task_kill(prefix):
    """As a user ends the program's task: the process is terminated, nothing else."""
    prefix.run(["taskkill", "/F", "/IM", PROGRAM_NAME], capture_output=True)


# The ways a run is killed from outside, by the action names of the table below.
KILLS = {"task-kill": kill_with_task_kill, "server-kill": wine.Prefix.stop}


def wait_for_partial_download(folder, at_least=1, timeout=60):
    """True once a file in folder other than the installer's final name holds at_least
    bytes."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        for name in os.listdir(folder) if os.path.isdir(folder) else []:
            path = os.path.join(folder, name)
            try:
                if name != INSTALLER_NAME and os.path.getsize(path) >= at_least:
                    return True
            except OSError:
                continue
        time.sleep(0.005)
    return False


def link_time_stamp(image):
    """The PE file's link time stamp, which the recording installer records as it runs."""
    header = struct.unpack_from("<I", image, 0x3C)[0]
    return "%08x" % struct.unpack_from("<I", image, header + 8)[0]


def prefix_windows(prefix):
    """The shown windows of the processes of one Wine prefix: the display may be shared
    with other programs' windows."""
    found = []
    for window, name in visible_windows():
        pid = subprocess.run(["xdotool", "getwindowpid", window], capture_output=True,
                             text=True).stdout.strip()
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                environment = f.read().split(b"\0")
        except (OSError, ValueError):
            continue
        if ("WINEPREFIX=" + prefix.path).encode() in environment:
            found.append((window, name))
    return found


class Run(harness.Run):
    """The program under Wine; only the windows of its own prefix count."""

    def __init__(self, prefix, proxy_port, program, extra_env=None):
        self.prefix = prefix
        env = {"http_proxy": "http://127.0.0.1:%d" % proxy_port, "no_proxy": ""}
        env.update(extra_env or {})
        super().__init__(
            process=prefix.popen([program], env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE),
            windows=lambda: prefix_windows(prefix))

    # Wine starts slowly.
    def wait_for_window(self, pattern, timeout=60):
        return super().wait_for_window(pattern, timeout)

    def wait(self, timeout=120):
        return super().wait(timeout)


def record_geometry(window, title, shot):
    """Notes the window's size and place beside its screenshot and returns them as
    (width, height, x, y): Wine's native progress dialog sizes itself, unlike the
    toolkit's generic one."""
    geometry = subprocess.run(["xdotool", "getwindowgeometry", window],
                              capture_output=True, text=True).stdout
    with open(os.path.splitext(shot)[0] + ".txt", "w") as f:
        f.write("%s\n%s" % (title, geometry))
    size = re.search(r"Geometry: (\d+)x(\d+)", geometry)
    place = re.search(r"Position: (-?\d+),(-?\d+)", geometry)
    return ((int(size.group(1)), int(size.group(2))) if size else (0, 0)) + (
        (int(place.group(1)), int(place.group(2))) if place else (0, 0))


class Fixtures:
    """The recording installer signed under the trusted test root, the same file
    unsigned, signed and then changed, a signed image of 32 MiB and the same changed, a
    signed file for a processor
    that no Windows runs (so that the shell refuses to open it), and the installer signed
    by another publisher whose root is trusted too; and a prefix that trusts both roots."""

    def __init__(self, folder):
        with open(RECORDING_INSTALLER, "rb") as f:
            self.unsigned = f.read()
        authority = Authority(os.path.join(folder, "ca"), "Stowline Wine Test")
        self.signed = authority.sign(self.unsigned)
        changed = bytearray(self.signed)
        changed[0x400 + 64] ^= 0xFF  # in the first section, which the digest covers
        self.changed = bytes(changed)
        # Installers of 32 MiB, whose verdict, which hashes all of it, takes a while.
        self.large_signed = authority.sign(pe_image(32 << 20), "large.exe")
        large = bytearray(self.large_signed)
        large[0x200 + 4096] ^= 0xFF  # inside the code section
        self.large_changed = bytes(large)
        foreign = bytearray(pe_image(4096))
        foreign[0x44:0x46] = b"\x34\x12"  # the COFF header's machine field
        self.foreign_machine = authority.sign(bytes(foreign), "foreign.exe")
        # An older build of the same installer (another link time stamp), validly signed too.
        older = bytearray(self.unsigned)
        header = struct.unpack_from("<I", older, 0x3C)[0]
        older[header + 8:header + 12] = struct.pack("<I", 1)
        self.older = authority.sign(bytes(older), "older.exe")
        other = Authority(os.path.join(folder, "other"), "Another Wine Test Publisher")
        self.other_publisher = other.sign(self.unsigned, "other.exe")

        self.prefix = wine.Prefix()
        for index, root in enumerate((authority.root_pem, other.root_pem)):
            root_der = os.path.join(folder, "root-%d.der" % index)
            subprocess.run(["openssl", "x509", "-in", root, "-outform", "DER",
                            "-out", root_der], check=True, capture_output=True)
            if index == 0:
                with open(root_der, "rb") as f:
                    self.root_entry = "sha256:" + hashlib.sha256(f.read()).hexdigest()
            result = self.prefix.run([TRUST_ROOT, wine.windows_path(root_der)],
                                     capture_output=True, text=True)
            if result.returncode != 0:
                raise RuntimeError("cannot trust a test root in the prefix: " + result.stderr)
        self.prefix.stop()  # writes the registry (the store) to disk


@dataclasses.dataclass(frozen=True)
class WineRow(Row):
    """A row of this table (see Row). "task-kill" and "server-kill" kill the program once
    its download has reached the disk; with judged (the fixture served), once all of it
    has, while it is judged: then nothing may be left under the installer's name but that
    fixture, if it was accepted. opened: the installer ran. version: the Windows
    version Wine reports (None: its default); dpi: the screen's scale. planted: the program
    runs from Downloads among planted DLLs; downloads_is_a_file: a file stands where the
    download folder goes; linked: a Unix link to a file outside Downloads stands at the
    installer's path before the run, and that file must come through untouched whatever
    happens to the link, which an accepted installer replaces and anything else leaves
    alone. wine_box: Wine's shell shows a
    box of its own before the notice; error_icon: each window shows the error icon;
    min_height: each window is at least that tall; loader_update: False runs the program
    as on Windows 7 without the 2011 loader update (see without_loader_update)."""
    version: str | None = None
    dpi: int | None = None
    planted: bool = False
    downloads_is_a_file: bool = False
    linked: bool = False
    judged: str | None = None
    wine_box: bool = False
    error_icon: bool = False
    min_height: int | None = None
    loader_update: bool = True


SCENARIOS = [
    WineRow(name="signed_installer_is_opened",
            manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT),
            installer=lambda f: paced(f.signed, 2.0),
            steps=[(PROGRESS, "wait")], opened=True, kept="signed"),
    WineRow(name="unsigned_installer_is_refused_with_the_error_text",
            manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT),
            installer=lambda f: paced(f.unsigned, 1.0),
            steps=[(PROGRESS, "wait"), (ERROR_BOX, "ok")]),
    WineRow(name="installer_changed_after_signing_is_refused",
            manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT),
            installer=lambda f: paced(f.changed, 1.0),
            steps=[(PROGRESS, "wait"), (ERROR_BOX, "ok")]),
    # The manifest pins the installer by its SHA-256: only that very file is opened.
    WineRow(name="installer_with_the_pinned_digest_is_opened",
            manifest=lambda f: manifest(INSTALLER, PRODUCT, ERROR_TEXT, sha256=sha256_hex(f.signed)),
            installer=lambda f: paced(f.signed, 2.0),
            steps=[(PROGRESS, "wait")], opened=True, kept="signed"),
    WineRow(name="older_signed_installer_than_the_pinned_digest_is_refused",
            manifest=lambda f: manifest(INSTALLER, PRODUCT, ERROR_TEXT, sha256=sha256_hex(f.signed)),
            installer=lambda f: paced(f.older, 1.0),
            steps=[(PROGRESS, "wait"), (ERROR_BOX, "ok")]),
    WineRow(name="digest_that_is_no_sha256_refuses_the_installer_unseen",
            manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT, sha256="sha256:" + "0" * 64),
            installer=lambda f: paced(f.signed, 1.0),
            steps=[(ERROR_BOX, "ok")]),
    # The digest's element misspelt, misplaced or doubled is never "no pin", even where
    # each digest is right: the run refuses without a download, as for a malformed one.
    *[WineRow(name="digest_element_%s_refuses_the_installer_unseen" % name,
              manifest=pinned_as(element, INSTALLER, PRODUCT, ERROR_TEXT),
              installer=lambda f: paced(f.signed, 1.0),
              steps=[(ERROR_BOX, "ok")])
      for name, element in MISPLACED_DIGEST_ELEMENTS],
    # White space around the digest is trimmed at either end alike.
    *[WineRow(name="digest_%s_is_trimmed_and_the_installer_opened" % name,
              manifest=pinned_as(element, INSTALLER, PRODUCT, ERROR_TEXT),
              installer=lambda f: paced(f.signed, 2.0),
              steps=[(PROGRESS, "wait")], opened=True, kept="signed")
      for name, element in digest_beside_line_breaks("\r\n")],
    WineRow(name="cancel_stops_the_download",
            manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT),
            installer=lambda f: paced(f.signed, 30.0, pieces=200),
            steps=[(PROGRESS, "escape"), (ERROR_BOX, "ok")]),
    WineRow(name="close_box_stops_the_download",
            manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT),
            installer=lambda f: paced(f.signed, 30.0, pieces=200),
            steps=[(PROGRESS, "close"), (ERROR_BOX, "ok")]),
    WineRow(name="run_killed_by_task_kill_during_the_download_leaves_nothing",
            manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT),
            installer=lambda f: paced(f.signed, 30.0, pieces=200),
            steps=[(PROGRESS, "task-kill")]),
    WineRow(name="run_killed_with_its_wine_server_during_the_download_leaves_nothing",
            manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT),
            installer=lambda f: paced(f.signed, 30.0, pieces=200),
            steps=[(PROGRESS, "server-kill")]),
    # Killed once the whole installer is on disk, while its digest and signature are
    # checked: it has no name before its verdict, and only an accepted one gets one.
    *[WineRow(name="run_killed_by_%s_while_a_%s_installer_is_judged_leaves_nothing_unjudged"
                   % (kill.replace("-", "_"), verdict),
              manifest=lambda f, fixture=fixture: manifest(INSTALLER, PRODUCT, "nothing",
                                                           sha256=sha256_hex(getattr(f, fixture))),
              installer=lambda f, fixture=fixture: paced(getattr(f, fixture), 4.0, pieces=100),
              judged=fixture, steps=[(PROGRESS, kill)])
      for kill in KILLS for verdict, fixture in (("refused", "large_changed"),
                                                 ("accepted", "large_signed"))],
    WineRow(name="link_at_the_installer_path_is_left_alone_by_a_failed_download",
            manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT),
            installer=lambda f: cut_short(f.signed, 2.0), linked=True,
            steps=[(PROGRESS, "wait"), (ERROR_BOX, "ok")]),
    WineRow(name="link_at_the_installer_path_is_replaced_by_the_installer",
            manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT),
            installer=lambda f: paced(f.signed, 2.0), linked=True,
            steps=[(PROGRESS, "wait")], opened=True, kept="signed"),
    WineRow(name="installer_the_shell_cannot_open_shows_the_launch_notice",
            manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT),
            installer=lambda f: paced(f.foreign_machine, 1.0),
            steps=[(PROGRESS, "wait"), (NOTICE_BOX, "ok")], kept="foreign_machine",
            wine_box=True),
    WineRow(name="no_dll_planted_beside_the_program_runs",
            manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT),
            installer=lambda f: paced(f.signed, 2.0),
            steps=[(PROGRESS, "wait")], opened=True, kept="signed", planted=True),
    # Where the search cannot be kept to the system folder, what is loaded by name was
    # loaded from there at the start: on Windows 7 without the 2011 loader update, and on
    # Vista, where the program leaves the search as it is.
    WineRow(name="no_dll_planted_beside_the_program_runs_without_the_2011_loader_update",
            manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT), version="win7",
            installer=lambda f: paced(f.signed, 2.0),
            steps=[(PROGRESS, "wait")], opened=True, kept="signed", planted=True,
            loader_update=False),
    WineRow(name="no_dll_planted_beside_the_program_runs_on_vista",
            manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT), version="vista",
            request="/dl/wininstaller.php?os=Vista&is64bit=0",
            installer=lambda f: paced(f.signed, 2.0),
            steps=[(PROGRESS, "wait")], opened=True, kept="signed", planted=True),
    WineRow(name="manifest_that_is_not_xml_shows_the_toolkit_error_box",
            manifest=b"this is not XML", steps=[(TOOLKIT_ERROR_BOX, "ok")], error_icon=True),
    # Without its collapsible details pane the dialog is about 40 pixels tall, its details list
    # lying over the message; with it, 82. Its icon is not checked: Wine's shell gives a
    # document icon for every stock icon, the error icon included.
    WineRow(name="download_folder_that_cannot_be_made_shows_the_toolkit_log_dialog",
            manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT), downloads_is_a_file=True,
            steps=[(TOOLKIT_ERROR_BOX, "ok")], min_height=70),
    WineRow(name="vista_asks_for_the_vista_installer",
            manifest=manifest("nothing", PRODUCT, ERROR_TEXT), version="vista",
            request="/dl/wininstaller.php?os=Vista&is64bit=0",
            steps=[(ERROR_BOX, "ok")]),
    WineRow(name="windows_7_asks_for_a_64_bit_installer",
            manifest=manifest("nothing", PRODUCT, ERROR_TEXT), version="win7",
            request="/dl/wininstaller.php?os=Windows&is64bit=1",
            steps=[(ERROR_BOX, "ok")]),
]


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display (DISPLAY)")
class WineEndToEnd(RowTestCase):
    # The program the rows run, a DLL built for its processor to plant beside it, the
    # first word of the screenshots' names, and what the verbose output calls the program.
    program = os.environ.get("STOWLINE_SETUP", "")
    planted_dll = os.environ.get("STOWLINE_PLANTED_DLL", "")
    label = "wine"
    where = "stand-in (x86_64)"
    # Where Wine's loader takes the program's system DLLs from: System32 for a 64-bit
    # program, the redirector's SysWOW64 for a 32-bit one.
    system_folder = "system32"

    def shortDescription(self):
        return self.where

    @classmethod
    def setUpClass(cls):
        for name, path in (("STOWLINE_SETUP", cls.program),
                           ("STOWLINE_RECORDING_INSTALLER", RECORDING_INSTALLER),
                           ("STOWLINE_TRUST_ROOT", TRUST_ROOT),
                           ("STOWLINE_PLANTED_DLL", cls.planted_dll)):
            if not os.path.isfile(path):
                raise unittest.SkipTest("%s does not name a built program: %r" % (name, path))
        if subprocess.run(["xdpyinfo"], capture_output=True).returncode != 0:
            raise AssertionError("no X server answers on DISPLAY=%s" % os.environ["DISPLAY"])
        cls.folder = tempfile.mkdtemp(prefix="stowline-wine-fixtures-")
        cls.fixtures = Fixtures(cls.folder)

    @classmethod
    def tearDownClass(cls):
        cls.fixtures.prefix.remove()
        subprocess.run(["rm", "-rf", cls.folder])

    def run_scenario(self, row, program=None):
        """Runs one row; returns the size of each window met, by title."""
        prefix = wine.Prefix(self.fixtures.prefix)
        self.addCleanup(prefix.remove)
        if row.version:
            prefix.set_windows_version(row.version)
        if row.dpi:
            prefix.set_dpi(row.dpi)
        prefix.stop()
        program, extra_env, planted, sizes = program or self.program, {}, set(), {}
        if row.planted:
            program, extra_env, planted = plant_dlls(prefix, program, self.planted_dll)
        if not row.loader_update:
            if not row.planted:
                program = shutil.copy(program, os.path.join(prefix.root, PROGRAM_NAME))
            without_loader_update(program)
        if row.downloads_is_a_file:
            # Neither the folder nor a file in it can be made: two errors, so the toolkit
            # shows its log dialog rather than a message box.
            open(prefix.downloads, "w").close()
        service = Service(row.routes(self.fixtures))
        self.addCleanup(service.close)
        installer = os.path.join(prefix.downloads, INSTALLER_NAME)
        linked = os.path.join(prefix.root, "elsewhere", "the-users-own.exe")
        if row.linked:
            os.makedirs(os.path.dirname(linked))
            with open(linked, "wb") as f:
                f.write(LINKED_CONTENT)
            os.makedirs(prefix.downloads, exist_ok=True)
            os.symlink(linked, installer)

        run = Run(prefix, service.port, program, extra_env)
        for number, (title, action) in enumerate(row.steps, 1):
            if row.wine_box and title == NOTICE_BOX:
                # Wine's shell shows a box of its own first, as the request allows.
                self.dismiss_other_boxes(run, row.name)
            window = self.step_window(run, number, title)
            time.sleep(0.5)  # drawn, for the screenshot
            shot = screenshot("%s-%s-%d-%s" % (self.label, row.name, number,
                                               re.sub(r"\W+", "-", title)))
            size = sizes[title] = record_geometry(window, title, shot)
            if row.error_icon:
                self.assertGreater(red_pixels(shot), 50, "no error icon in %s" % shot)
            if row.min_height is not None:
                self.assertGreaterEqual(size[1], row.min_height, "laid out wrong: %s" % shot)
            if title.endswith(" Installer"):
                # The native dialog is 103 pixels tall when laid out without its message.
                self.assertGreaterEqual(size[1], 150, "the download message is not shown")
            if action in KILLS:
                whole = len(getattr(self.fixtures, row.judged)) if row.judged else 1
                self.assertTrue(wait_for_partial_download(prefix.downloads, whole),
                                "the download never reached the disk")
                KILLS[action](prefix)
            else:
                act(window, action)
            self.assertTrue(wait_until_gone(window, 60), "%r stayed up" % title)
        killed = any(action in KILLS for _, action in row.steps)
        status = run.wait()
        if killed:
            prefix.stop()  # the system has closed every handle of the program
        else:
            # A second box would keep the program from ending.
            self.assertEqual(status, EXIT_STATUS)
        if row.judged:
            left = os.listdir(prefix.downloads)
            if left and row.judged == "large_signed":
                self.assertEqual(left, [INSTALLER_NAME])
                with open(installer, "rb") as f:
                    self.assertTrue(f.read() == self.fixtures.large_signed,
                                    "an unjudged file under the installer's name")
            else:
                self.assertEqual(left, [], "left behind by a run killed while it judged")
            return sizes
        if row.downloads_is_a_file:
            self.assertTrue(os.path.isfile(prefix.downloads))
            return sizes

        self.assertIn(row.request,
                      [re.sub(r"^https?://[^/]*", "", r) for r in service.requests])
        record = os.path.join(prefix.downloads, RECORD)
        if row.opened:
            self.assertTrue(wait_for_file(record, timeout=60), "the installer did not run")
        else:
            time.sleep(1)
            self.assertFalse(os.path.exists(record), "the installer ran")
        ran = [name for name in os.listdir(prefix.downloads) if name.endswith(".ran")]
        self.assertEqual(ran, [], "planted DLLs ran inside the program")
        # Nothing else: no manifest, no partial or temporary download.
        left_link = {INSTALLER_NAME} if row.linked and not row.kept else set()
        self.check_downloads(prefix.downloads, row,
                             planted | left_link | ({RECORD} if row.opened else set()))
        if row.linked:
            with open(linked, "rb") as f:
                self.assertEqual(f.read(), LINKED_CONTENT, "written or moved through the link")
            self.assertEqual(os.path.islink(installer), not row.kept,
                             "the link is replaced exactly when an installer is accepted")
        return sizes

    def dismiss_other_boxes(self, run, name):
        deadline = time.time() + 60
        while time.time() < deadline:
            shown = prefix_windows(run.prefix)
            if NOTICE_BOX in [title for _, title in shown]:
                return
            for window, title in shown:
                if title not in (PROGRESS, NOTICE_BOX):
                    screenshot("%s-%s-shell-box" % (self.label, name))
                    press(window, "Return")
                    wait_until_gone(window, 10)
            time.sleep(0.1)

    def test_two_runs_sharing_a_download_folder_each_run_what_they_judged(self):
        # Two starts at once in one prefix, so one Downloads folder, each with its own
        # service, their installers landing together. What ran is told by the link time
        # stamp each installer records: each accepted installer runs at most once, never
        # the other run's in its place and never a refused one, and a refused run leaves
        # the accepted file where it is. The second to name its file cannot rename it over
        # the first's while that one's program still runs (Wine refuses as Windows does):
        # it then ends as after a failed download, with the toolkit's box "can't open file".
        # (name, the fixture each run is served, the fixtures accepted)
        cases = [("both_accepted", ("signed", "older"), ("signed", "older")),
                 ("second_refused", ("signed", "changed"), ("signed",))]
        for name, served, accepted in cases:
            with self.subTest(name):
                prefix = wine.Prefix(self.fixtures.prefix)
                self.addCleanup(prefix.remove)
                runs = []
                for fixture in served:
                    service = Service({
                        MANIFEST_PATH: serve(manifest(INSTALLER, PRODUCT, "nothing"),
                                             content_type="text/xml"),
                        INSTALLER_PATH: paced(getattr(self.fixtures, fixture), 2.0)})
                    self.addCleanup(service.close)
                    runs.append(Run(prefix, service.port, self.program))
                not_named = self.dismiss_toolkit_boxes(prefix, runs)
                for run in runs:
                    self.assertEqual(run.wait(), EXIT_STATUS)
                record = os.path.join(prefix.downloads, RECORD)
                stamps = {link_time_stamp(getattr(self.fixtures, f)): f for f in accepted}
                expected = len(accepted) - len(not_named)
                deadline = time.time() + 60
                ran = []
                while time.time() < deadline and len(ran) < expected:
                    time.sleep(0.2)
                    if os.path.exists(record):
                        with open(record) as f:
                            ran = [stamps.get(line.split(" ", 1)[0], line)
                                   for line in f.read().splitlines()]
                self.assertEqual(len(ran), expected, "what ran: %r; boxes: %r" % (ran, not_named))
                self.assertEqual(len(set(ran)), len(ran), "an installer ran twice: %r" % ran)
                self.assertTrue(set(ran) <= set(accepted), "what ran: %r" % ran)
                self.assertEqual(sorted(os.listdir(prefix.downloads)), sorted([INSTALLER_NAME, RECORD]))
                with open(os.path.join(prefix.downloads, INSTALLER_NAME), "rb") as f:
                    kept = f.read()
                self.assertTrue(any(kept == getattr(self.fixtures, f) for f in accepted),
                                "the file left is no accepted one")

    def dismiss_toolkit_boxes(self, prefix, runs, timeout=120):
        """Dismisses the toolkit's box of each run that could not name its installer, until
        every run has ended (a screenshot of each shows its text); one entry per box."""
        texts = []
        deadline = time.time() + timeout
        while time.time() < deadline and any(run.process.poll() is None for run in runs):
            for window, title in prefix_windows(prefix):
                if title == TOOLKIT_ERROR_BOX:
                    screenshot("%s-two-runs-%d" % (self.label, len(texts)))
                    texts.append(title)
                    press(window, "Return")
                    wait_until_gone(window, 10)
            time.sleep(0.1)
        return texts

    def test_signature_check_dll_without_its_function_ends_the_program_naming_nothing(self):
        # A WINTRUST in the system folder that lacks WinVerifyTrust (the planted DLL exports
        # nothing): the program ends as when a DLL is missing, with status -1 and no crash
        # report, once the installer is downloaded and before it is judged, so nothing is
        # named and the unnamed download goes with the process.
        prefix = wine.Prefix(self.fixtures.prefix)
        self.addCleanup(prefix.remove)
        system = os.path.join(prefix.path, "drive_c", "windows", self.system_folder)
        os.remove(os.path.join(system, "wintrust.dll"))  # a hard link into the template
        shutil.copy(self.planted_dll, os.path.join(system, "wintrust.dll"))
        service = Service({MANIFEST_PATH: serve(manifest(INSTALLER, PRODUCT, ERROR_TEXT),
                                                content_type="text/xml"),
                           INSTALLER_PATH: paced(self.fixtures.signed, 1.0)})
        self.addCleanup(service.close)
        run = Run(prefix, service.port, self.program,
                  {"WINEDLLOVERRIDES": wine.DLL_OVERRIDES + ";wintrust=n"})
        self.assertEqual(run.wait(), EXIT_STATUS)
        self.assertTrue(os.path.exists(os.path.join(system, "wintrust.dll.ran")),
                        "the WINTRUST without its function was not the one loaded")
        self.assertTrue(service.requested(INSTALLER_PATH), "the installer was never asked for")
        self.assertEqual(os.listdir(prefix.downloads), [])
        self.assertNotIn(ERROR_BOX, run.window_names())

    def test_unreachable_service_shows_nothing(self):
        prefix = wine.Prefix(self.fixtures.prefix)
        self.addCleanup(prefix.remove)
        run = Run(prefix, unused_port(), self.program)
        self.assertEqual(run.wait(), EXIT_STATUS)
        self.assertEqual(run.window_names(), [])
        self.assertTrue(os.path.isdir(prefix.downloads), "the download folder was not made")
        self.assertEqual(os.listdir(prefix.downloads), [])

    def test_system_dll_that_cannot_be_loaded_ends_the_program_silently(self):
        # Wine told to load no UxTheme at all, which the program delay-loads: it ends as
        # on every failure, with status -1 and no window, never with the delay-load
        # helper's exception (status 0xC06D007E) and Windows' crash report.
        for loader_update in (True, False):
            with self.subTest(loader_update=loader_update):
                prefix = wine.Prefix(self.fixtures.prefix)
                self.addCleanup(prefix.remove)
                program = self.program
                if not loader_update:
                    program = shutil.copy(program, os.path.join(prefix.root, PROGRAM_NAME))
                    without_loader_update(program)
                service = Service({MANIFEST_PATH: serve(
                    manifest(INSTALLER, PRODUCT, ERROR_TEXT), content_type="text/xml")})
                self.addCleanup(service.close)
                run = Run(prefix, service.port, program,
                          {"WINEDLLOVERRIDES": wine.DLL_OVERRIDES + ";uxtheme="})
                self.assertEqual(run.wait(), EXIT_STATUS)
                self.assertEqual(run.window_names(), [])


add_row_tests(WineEndToEnd, SCENARIOS)

if __name__ == "__main__":
    unittest.main()
