"""Wine for the tests of the Windows build: a 64-bit prefix, which with Debian's wine32
installed is a WoW64 prefix that runs 32-bit programs too, as 64-bit Windows does. A
prefix is made once per machine and Wine version (kept beside the Windows dependencies)
and copied for every run, so that each test has a prefix and a HOME of its own and
nothing leaks between tests.

    python3 -m stowline_testing.wine run PROGRAM [ARGS...]
        runs a Windows program in a fresh copy of the prefix and exits with the program's
        exit status.
    python3 -m stowline_testing.wine prefix
        makes the cached prefix now, if there is none yet (the test command does so
        beside its first passes).
    python3 -m stowline_testing.wine runs-32-bit
        exits 0 where this machine runs the 32-bit product under Wine; else prints why
        not and exits 1. The Windows build decides by it which program the tables test.
    python3 -m stowline_testing.wine kernel-runs-32-bit
        the same for the kernel alone, before Wine is installed: exits 0 where it runs a
        32-bit program.

STOWLINE_TESTS_WITHOUT_32_BIT=1 makes the tests and the Windows build act as on a machine
that cannot run 32-bit code (the product itself is built and checked as a file the same
way); for trying that case on a machine that can."""

import fcntl
import os
import pwd
import shutil
import struct
import subprocess
import sys
import tempfile

WINE = "/usr/lib/wine/wine64"  # Debian 12 has no /usr/bin/wine64
WINESERVER = "/usr/lib/wine/wineserver64"
WINE32 = "/usr/lib/wine/wine"  # the 32-bit loader, from wine32:i386
# Where scripts/build-windows.sh keeps the dependencies, by the same rule.
CACHE = os.environ.get("STOWLINE_WINDOWS_CACHE") or (
    "/var/cache/stowline-windows" if os.getuid() == 0 else
    os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                 "stowline-windows"))
# No Mono or Gecko installer prompts, and no crash debugger waiting for a person.
DLL_OVERRIDES = "mscoree=;mshtml=;winedbg.exe=d"


def _wine_version():
    """wine64's version, and whether the prefix can hold 32-bit programs: a prefix made
    without wine32 lacks its 32-bit system folder for good."""
    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "wine64"],
                             capture_output=True, text=True, check=True).stdout.strip()
    return version + ("-wow64" if os.path.exists(WINE32) else "")


def cannot_run_32_bit():
    """Why this machine cannot run the 32-bit product under Wine, or None when it can:
    Wine's own 32-bit loader, a 32-bit Linux program, is run once."""
    if os.environ.get("STOWLINE_TESTS_WITHOUT_32_BIT") == "1":
        return "STOWLINE_TESTS_WITHOUT_32_BIT=1 is set"
    if not os.path.exists(WINE32):
        return "Wine's 32-bit loader %s is not installed (Debian's wine32:i386)" % WINE32
    try:
        result = subprocess.run([WINE32, "--version"], capture_output=True, text=True,
                                timeout=60)
    except OSError as error:
        return "the kernel cannot run a 32-bit program (%s)" % error
    if result.returncode != 0:
        return "a 32-bit program (%s --version) ended with status %d: %s" % (
            WINE32, result.returncode, result.stderr.strip())
    return None


def kernel_cannot_run_32_bit():
    """Why the kernel runs no 32-bit program, or None when it does: a program of a dozen
    instructions' worth for i386 (an ELF header, one segment, exit(0) through int 0x80),
    which needs nothing installed, is run once."""
    if os.environ.get("STOWLINE_TESTS_WITHOUT_32_BIT") == "1":
        return "STOWLINE_TESTS_WITHOUT_32_BIT=1 is set"
    code = b"\xb8\x01\x00\x00\x00" b"\x31\xdb" b"\xcd\x80"  # eax = 1, ebx = 0, int 0x80
    base, headers = 0x08048000, 52 + 32
    elf = struct.pack("<16sHHIIIIIHHHHHH", b"\x7fELF\x01\x01\x01", 2, 3, 1, base + headers,
                      52, 0, 0, 52, 32, 1, 0, 0, 0)
    elf += struct.pack("<8I", 1, 0, base, base, headers + len(code), headers + len(code), 5,
                       0x1000)
    folder = tempfile.mkdtemp(prefix="stowline-i386-")
    try:
        program = os.path.join(folder, "exit")
        with open(program, "wb") as f:
            f.write(elf + code)
        os.chmod(program, 0o755)
        status = subprocess.run([program], timeout=60).returncode
    except OSError as error:
        return "the kernel cannot run a 32-bit program (%s)" % error
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return None if status == 0 else "a 32-bit program ended with status %d" % status


def product_place():
    """Where the product's rows run, as their verbose lines say: in an emulated machine
    (scripts/windows/guest.sh sets STOWLINE_GUEST=1 there) or on this one."""
    if os.environ.get("STOWLINE_GUEST") == "1":
        return "product (i686), emulated machine"
    return "product (i686), WoW64"


def _environment(prefix, home, extra=None):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "USER": pwd.getpwuid(os.getuid()).pw_name,
        "WINEPREFIX": prefix,
        "WINEARCH": "win64",
        "WINELOADER": WINE,
        "WINESERVER": WINESERVER,
        "WINEDLLOVERRIDES": DLL_OVERRIDES,
        "WINEDEBUG": "-all",
        "LANG": "C.UTF-8",
    }
    if "DISPLAY" in os.environ:
        env["DISPLAY"] = os.environ["DISPLAY"]
    env.update(extra or {})
    return env


def template():
    """The cached, booted prefix; made on first use (10-80 s)."""
    path = os.path.join(CACHE, "wine-prefix-" + _wine_version())
    if os.path.exists(os.path.join(path, ".complete")):
        return path
    os.makedirs(CACHE, exist_ok=True)
    with open(os.path.join(CACHE, "wine-prefix.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(os.path.join(path, ".complete")):
            return path
        shutil.rmtree(path, ignore_errors=True)
        home = tempfile.mkdtemp(prefix="stowline-wine-home-")
        try:
            env = _environment(path, home)
            env.pop("DISPLAY", None)  # booting needs no display
            subprocess.run([WINE, "wineboot", "--init"], env=env, check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=600)
            subprocess.run([WINESERVER, "-w"], env=env, check=True, timeout=600)
        finally:
            shutil.rmtree(home, ignore_errors=True)
        open(os.path.join(path, ".complete"), "w").close()
    return path


def _copy(source, destination):
    """The prefix's system files are shared (hard links; Wine does not write them in
    place); the registry and the users' folders, which a run changes, are copied."""
    subprocess.run(["cp", "-al", source, destination], check=True)
    for name in os.listdir(destination):
        if name.endswith(".reg"):
            os.remove(os.path.join(destination, name))
            shutil.copy2(os.path.join(source, name), os.path.join(destination, name))
    users = os.path.join(destination, "drive_c", "users")
    shutil.rmtree(users)
    shutil.copytree(os.path.join(source, "drive_c", "users"), users, symlinks=True)


class Prefix:
    """A Wine prefix and HOME of one test, copied from source (a Prefix) or from the
    cached template. The user's Documents folder is a plain folder and there is no
    Downloads folder yet, as on a new Windows account that never downloaded anything."""

    def __init__(self, source=None):
        self.root = tempfile.mkdtemp(prefix="stowline-wine-")
        self.path = os.path.join(self.root, "prefix")
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        _copy(source.path if source else template(), self.path)
        if os.path.exists(os.path.join(self.path, ".complete")):
            os.remove(os.path.join(self.path, ".complete"))
        self.user_folder = os.path.join(self.path, "drive_c", "users",
                                        pwd.getpwuid(os.getuid()).pw_name)
        if source is None:
            for name in ("Documents", "Downloads"):
                entry = os.path.join(self.user_folder, name)
                if os.path.islink(entry) or os.path.isfile(entry):
                    os.remove(entry)
                elif os.path.isdir(entry):
                    shutil.rmtree(entry)
            os.makedirs(os.path.join(self.user_folder, "Documents"))
        self.downloads = os.path.join(self.user_folder, "Downloads")

    def environment(self, extra=None):
        return _environment(self.path, self.home, extra)

    def run(self, args, extra_env=None, timeout=120, **kwargs):
        return subprocess.run([WINE] + list(args), env=self.environment(extra_env),
                              stdin=subprocess.DEVNULL, timeout=timeout, **kwargs)

    def popen(self, args, extra_env=None, **kwargs):
        return subprocess.Popen([WINE] + list(args), env=self.environment(extra_env),
                                stdin=subprocess.DEVNULL, **kwargs)

    def set_windows_version(self, version):
        """The version Wine reports to programs, e.g. "vista" or "win7"."""
        self.run(["reg", "add", "HKCU\\Software\\Wine", "/v", "Version", "/d", version,
                  "/f"], check=True, capture_output=True)

    def set_dpi(self, dpi):
        """The screen's scale as Windows keeps it (96 is 100 %, 144 is 150 %)."""
        self.run(["reg", "add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels", "/t",
                  "REG_DWORD", "/d", str(dpi), "/f"], check=True, capture_output=True)

    def stop(self):
        """Ends every process of the prefix; waits until its server is gone."""
        subprocess.run([WINESERVER, "-k"], env=self.environment(), capture_output=True)
        subprocess.run([WINESERVER, "-w"], env=self.environment(), capture_output=True)

    def remove(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


def windows_path(path):
    """The Windows name of a file of this machine (drive Z: is the root folder)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main(argv):
    if argv[1:] == ["prefix"]:
        print(template())
        return 0
    if argv[1:] in (["runs-32-bit"], ["kernel-runs-32-bit"]):
        reason = cannot_run_32_bit() if argv[1] == "runs-32-bit" else kernel_cannot_run_32_bit()
        if reason:
            print(reason)
        return 1 if reason else 0
    if len(argv) < 3 or argv[1] != "run":
        print(__doc__, file=sys.stderr)
        return 2
    prefix = Prefix()
    try:
        return prefix.run(argv[2:], timeout=600).returncode
    finally:
        prefix.remove()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
