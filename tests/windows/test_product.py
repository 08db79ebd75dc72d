"""The built Windows executables as files: the format Windows needs to load them, a GUI
program that brings everything but Windows' own DLLs inside itself, the icon group and
the application manifest among its resources, and the same bytes from every clean build.
STOWLINE_WINDOWS_BUILD names build-windows/ (made by scripts/build-windows.sh)."""

import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import unittest
import xml.etree.ElementTree as ElementTree

from stowline_testing import wine
from stowline_testing.known_dlls import KNOWN_DLLS

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("STOWLINE_WINDOWS_BUILD", os.path.join(ROOT, "build-windows"))

# KnownDLLs only, of Vista, 7 and 10 alike (stowline_testing.known_dlls says where each
# version's list comes from). Every other DLL, COMCTL32 included, is delay-loaded, once
# the entry point has limited the search to the system folder.
STATIC_IMPORTS_ALLOWED = KNOWN_DLLS
# Delay-loaded: DLLs that every Windows since Vista has in its system folder.
DELAY_IMPORTS_ALLOWED = {
    "bcrypt.dll", "crypt32.dll", "iphlpapi.dll", "oleacc.dll", "secur32.dll", "usp10.dll",
    "uxtheme.dll", "version.dll", "winmm.dll", "winspool.drv", "wintrust.dll",
    "dwmapi.dll", "msimg32.dll", "comctl32.dll",
}

# The Windows versions the program declares: Vista, 7, 8, 8.1, and 10 and 11.
SUPPORTED_OS = ["{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
                "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"]

# The icon group "desktop-icons": (size, bits per pixel) of its nine images.
ICON_IMAGES = sorted([(48, 8), (32, 8), (24, 8), (16, 8),
                      (256, 32), (48, 32), (32, 32), (24, 32), (16, 32)])


def tests_folder():
    """The test build's folder that scripts/build-windows.sh made: i686-tests, or x86_64,
    the stand-in, where the machine runs no 32-bit code."""
    try:
        with open(os.path.join(BUILD, "test-build")) as f:
            return f.read().strip()
    except OSError:
        return "i686-tests"


# Each build: where the program is and the PE format objdump must report.
TESTS = tests_folder()
BUILDS = [
    ("i686 product", "stowline-setup.exe", "pei-i386"),
    ("%s test build" % TESTS, os.path.join(TESTS, "app", "stowline-setup.exe"),
     "pei-x86-64" if TESTS == "x86_64" else "pei-i386"),
]


def import_tables(private):
    """The DLLs of the import table and of the delay-import table, from objdump -p."""
    static, delayed, current = set(), set(), None
    for line in private.splitlines():
        if line.startswith("The Import Tables"):
            current = static
        elif line.startswith("The Delay Import Tables"):
            current = delayed
        elif line.startswith("The ") or line.startswith("PE File"):
            current = None
        found = re.match(r"\s*DLL Name: (\S+)", line)
        if found and current is not None:
            current.add(found.group(1).lower())
    return static, delayed


class PeImage:
    """The sections of a PE file, enough to read what an RVA points to."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        header = struct.unpack_from("<I", self.data, 0x3C)[0]
        sections, optional_size = struct.unpack_from("<HxxxxxxxxxxxxH", self.data, header + 6)
        optional = header + 24
        self.pe32_plus = struct.unpack_from("<H", self.data, optional)[0] == 0x20B
        self.image_base = struct.unpack_from("<Q" if self.pe32_plus else "<I", self.data,
                                             optional + (24 if self.pe32_plus else 28))[0]
        self.sections = []
        for index in range(sections):
            entry = optional + optional_size + 40 * index
            size, rva, raw_size, raw_offset = struct.unpack_from("<IIII", self.data, entry + 8)
            flags = struct.unpack_from("<I", self.data, entry + 36)[0]
            self.sections.append((rva, max(size, raw_size), raw_offset, raw_size, flags))

    def offset(self, rva):
        for start, size, raw_offset, raw_size, _ in self.sections:
            if start <= rva < start + min(size, raw_size):
                return raw_offset + rva - start
        return None

    def executable(self, rva):
        return any(start <= rva < start + size and flags & 0x20000000  # MEM_EXECUTE
                   for start, size, _, _, flags in self.sections)

    def string(self, rva):
        offset = self.offset(rva)
        end = self.data.find(b"\0", offset) if offset is not None else -1
        return self.data[offset:end].decode("ascii", "replace") if end > 0 else None


def delay_imports(path):
    """{DLL name: the initial value of each of its delay-import slots}, from the delay-load
    descriptors themselves: GNU ld leaves the image's delay-import directory empty, so
    objdump lists none. A descriptor (RVA form) names the DLL, its module handle, its
    slots and their names; its last three fields are zero."""
    image = PeImage(path)
    width = 8 if image.pe32_plus else 4
    found = {}
    for start, size, raw_offset, raw_size, _ in image.sections:
        for offset in range(raw_offset, raw_offset + raw_size - 32, 4):
            fields = struct.unpack_from("<8I", image.data, offset)
            if fields[0] != 1 or any(fields[5:]) or 0 in fields[1:5]:
                continue
            name = image.string(fields[1])
            if not name or not re.fullmatch(r"[A-Za-z0-9_]+\.(dll|drv)", name, re.I):
                continue
            slots, names = image.offset(fields[3]), image.offset(fields[4])
            if slots is None or names is None:
                continue
            values = []
            while struct.unpack_from("<Q" if width == 8 else "<I", image.data, names)[0]:
                values.append(struct.unpack_from("<Q" if width == 8 else "<I", image.data,
                                                 slots)[0])
                slots, names = slots + width, names + width
            found[name.lower()] = (values, image)
    return found


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, check=True, **kwargs).stdout


def objdump_tool(fmt):
    return ("i686" if fmt == "pei-i386" else "x86_64") + "-w64-mingw32-objdump"


class ProductFile(unittest.TestCase):
    def each_build(self):
        for label, relative, fmt in BUILDS:
            path = os.path.join(BUILD, relative)
            if not os.path.isfile(path):
                self.fail("%s not built: %s (run scripts/build-windows.sh)" % (label, path))
            yield label, path, fmt

    def test_is_a_pe_gui_program_of_its_processor(self):
        for label, path, fmt in self.each_build():
            with self.subTest(label):
                header = run(objdump_tool(fmt), "-f", path).decode()
                self.assertIn("file format %s" % fmt, header)
                private = run(objdump_tool(fmt), "-p", path).decode()
                self.assertRegex(private, r"Subsystem\s+00000002\s+\(Windows GUI\)")

    def test_imports_only_known_dlls_statically(self):
        for label, path, fmt in self.each_build():
            with self.subTest(label):
                private = run(objdump_tool(fmt), "-p", path).decode()
                static, _ = import_tables(private)
                delayed = set(delay_imports(path))
                self.assertIn("kernel32.dll", static)
                self.assertIn("comctl32.dll", delayed)
                self.assertEqual(static - STATIC_IMPORTS_ALLOWED, set(),
                                 "imports DLLs that Windows may take from the program's folder")
                self.assertEqual(delayed - DELAY_IMPORTS_ALLOWED, set(),
                                 "needs DLLs that Windows does not have")

    def test_every_delay_import_slot_starts_at_its_loading_thunk(self):
        # Until the first call, a slot holds the address of the code that loads the DLL; a
        # slot holding 0 (the linker dropped that code) sends the first call to address 0.
        for label, path, _ in self.each_build():
            for dll, (values, image) in sorted(delay_imports(path).items()):
                with self.subTest(label, dll=dll):
                    self.assertTrue(values, "no functions")
                    stray = [hex(v) for v in values
                             if not image.executable(v - image.image_base)]
                    self.assertEqual(stray, [], "slots that point to no code")

    def test_icon_group_holds_the_nine_bitmap_images(self):
        for label, path, _ in self.each_build():
            with self.subTest(label):
                listing = run("wrestool", "-l", path).decode()
                self.assertRegex(listing, r"--type=14 --name='?DESKTOP-ICONS'?",
                                 "no icon group named desktop-icons")
                with tempfile.TemporaryDirectory() as folder:
                    ico = os.path.join(folder, "group.ico")
                    run("wrestool", "-x", "--type=14", "--name=DESKTOP-ICONS", "-o", ico, path)
                    images = sorted(
                        (int(w), int(d)) for w, d in re.findall(
                            r"--width=(\d+) --height=\d+ --bit-depth=(\d+)",
                            run("icotool", "-l", ico).decode()))
                    self.assertEqual(images, ICON_IMAGES)
                for name in re.findall(r"--type=3 --name=(\d+)", listing):
                    image = run("wrestool", "-x", "-R", "--type=3", "--name=" + name, path)
                    self.assertEqual(image[:4], b"\x28\0\0\0",
                                     "icon image %s is not a bitmap" % name)

    def test_manifest_asks_for_invoker_level_common_controls_6_and_per_monitor_scaling(self):
        ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
              "c": "urn:schemas-microsoft-com:compatibility.v1",
              "ws05": "http://schemas.microsoft.com/SMI/2005/WindowsSettings",
              "ws16": "http://schemas.microsoft.com/SMI/2016/WindowsSettings"}
        for label, path, _ in self.each_build():
            with self.subTest(label):
                text = run("wrestool", "-x", "-R", "--type=24", path)
                self.assertTrue(text, "no manifest resource")
                manifest = ElementTree.fromstring(text)
                level = manifest.find(".//v3:requestedExecutionLevel", ns)
                self.assertIsNotNone(level)
                self.assertEqual(level.get("level"), "asInvoker")
                self.assertEqual(level.get("uiAccess"), "false")
                identities = [(a.get("name"), a.get("version")) for a in
                              manifest.findall(".//v1:dependentAssembly/v1:assemblyIdentity", ns)]
                self.assertIn(("Microsoft.Windows.Common-Controls", "6.0.0.0"), identities)
                # Without them Windows treats the program as one from before its time, and
                # stretches its windows as bitmaps on a scaled screen.
                self.assertEqual({e.get("Id") for e in manifest.findall(".//c:supportedOS", ns)},
                                 set(SUPPORTED_OS))
                self.assertEqual(manifest.findtext(".//v3:windowsSettings/ws05:dpiAware", None, ns),
                                 "true/pm")
                self.assertEqual(
                    manifest.findtext(".//v3:windowsSettings/ws16:dpiAwareness", None, ns),
                    "PerMonitorV2, PerMonitor")


class ProductStarts(unittest.TestCase):
    def shortDescription(self):
        return wine.product_place()

    def test_starts_asks_for_the_manifest_and_ends_with_255_when_the_service_fails(self):
        # The product as users get it, under Wine in a WoW64 prefix (a 32-bit program on
        # 64-bit Windows). The proxy takes the request and closes without an answer.
        reason = wine.cannot_run_32_bit()
        if reason:
            self.skipTest("NOT RUN: " + reason)
        product = os.path.join(BUILD, "stowline-setup.exe")
        if not os.path.isfile(product):
            self.fail("no product in %s (run scripts/build-windows.sh)" % BUILD)
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        requests = []

        def take_one_request():
            connection, _ = listener.accept()
            with connection:
                requests.append(connection.recv(65536).split(b"\r\n")[0].decode("latin-1"))

        taker = threading.Thread(target=take_one_request, daemon=True)
        taker.start()
        prefix = wine.Prefix()
        self.addCleanup(prefix.remove)
        result = prefix.run([product], {"http_proxy": "http://127.0.0.1:%d" %
                                        listener.getsockname()[1], "no_proxy": ""},
                            capture_output=True)
        taker.join(10)
        self.assertEqual(result.returncode, 255, result.stderr.decode(errors="replace")[-2000:])
        host = product_option("STOWLINE_MANIFEST_HOST", "downloads.stowline.example")
        if product_option("STOWLINE_MANIFEST_SCHEME", "http") == "https":
            self.assertEqual(requests, ["CONNECT %s:443 HTTP/1.1" % host])
        else:
            self.assertEqual(requests, ["GET http://%s/dl/wininstaller.php?os=Windows&is64bit=1"
                                        " HTTP/1.1" % host])


def product_options():
    """The product's CMake options, as scripts/build-windows.sh recorded them (its lines
    starting with # name the source versions)."""
    with open(os.path.join(BUILD, "product-options.txt")) as f:
        return [line.rstrip("\n") for line in f if line.strip() and not line.startswith("#")]


def product_option(name, default):
    for option in product_options():
        if option.startswith("-D%s=" % name):
            return option.split("=", 1)[1]
    return default


def build_settings():
    """build-windows/deps.env: the i686 dependencies' folder and the build time."""
    environment = os.path.join(BUILD, "deps.env")
    if not os.path.isfile(environment):
        raise AssertionError("no Windows build in %s (run scripts/build-windows.sh)" % BUILD)
    with open(environment) as f:
        return dict(line.strip().split("=", 1) for line in f if "=" in line)


def rebuild_product(build, extra_options=()):
    """The product built again into build, from the same dependencies, time stamp and
    options as build-windows/ (and extra_options after them); returns the .exe's path."""
    settings = build_settings()
    deps = settings["STOWLINE_WINDOWS_DEPS_I686"]
    env = dict(os.environ, SOURCE_DATE_EPOCH=settings["SOURCE_DATE_EPOCH"])
    run("cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=MinSizeRel",
        "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(ROOT, "cmake", "mingw-w64-i686.cmake"),
        "-DSTOWLINE_WINDOWS_DEPS=" + deps,
        "-DwxWidgets_CONFIG_EXECUTABLE=" + os.path.join(deps, "bin", "wx-config"),
        "-DSTOWLINE_BENCH=OFF", "-DSTOWLINE_TESTS=OFF", *product_options(), *extra_options,
        env=env)
    run("cmake", "--build", build, "--target", "stowline-setup", env=env)
    return os.path.join(build, "app", "stowline-setup.exe")


# What a build's date or time looks like in the file, whatever date: __DATE__ ("Jan  4
# 2027"), __TIME__ ("20:24:48") and __TIMESTAMP__, as narrow or wide characters.
MONTHS = rb"(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"
TIME_PATTERNS = [
    ("__DATE__", MONTHS + rb" [ \d]\d \d\d\d\d"),
    ("__TIME__", rb"[0-2]\d:[0-5]\d:[0-5]\d"),
]


def wide_text(text):
    return text.encode("utf-16-le")


def wide_regex(pattern):
    """pattern (ASCII characters, \\d, [...] classes and (?:...|...) groups, no quantifiers)
    matching the same text as UTF-16LE characters."""
    return re.sub(rb"\(\?:|[|)]|(\\d|\[[^]]*\]|.)",
                  lambda m: m.group(1) + rb"\x00" if m.group(1) else m.group(0), pattern)


class NoBuildTraces(unittest.TestCase):
    """Neither where nor when a build ran may be in its programs: a cold rebuild elsewhere
    would give other bytes, and a signed release could not be compared with it."""

    def test_no_build_folder_or_time_in_the_programs(self):
        settings = build_settings()
        deps = settings["STOWLINE_WINDOWS_DEPS_I686"]
        folders = [("the clone", ROOT), ("the build folder", BUILD),
                   ("the dependencies' folder", deps),
                   ("the dependency cache", os.path.dirname(deps))]
        for label, relative, _ in BUILDS:
            path = os.path.join(BUILD, relative)
            if not os.path.isfile(path):
                self.fail("%s not built: %s (run scripts/build-windows.sh)" % (label, path))
            with open(path, "rb") as f:
                data = f.read()
            for what, folder in folders:
                for encoding, text in (("narrow", folder.encode()), ("wide", wide_text(folder))):
                    with self.subTest(label, trace=what, characters=encoding):
                        found = data.find(text)
                        self.assertEqual(found, -1, "%s holds %s, %s, as %s characters at "
                                         "offset %d" % (label, what, folder, encoding, found))
            for what, pattern in TIME_PATTERNS:
                for encoding, regex, codec in (("narrow", pattern, "ascii"),
                                               ("wide", wide_regex(pattern), "utf-16-le")):
                    with self.subTest(label, trace=what, characters=encoding):
                        found = re.search(regex, data)
                        if found:
                            self.fail("%s holds a build time (%s), \"%s\", as %s characters at "
                                      "offset %d" % (label, what, found.group(0).decode(codec),
                                                     encoding, found.start()))
            with self.subTest(label, trace="the link time stamp"):
                header = struct.unpack_from("<I", data, 0x3C)[0]
                self.assertEqual(struct.unpack_from("<I", data, header + 8)[0], 0,
                                 "%s carries the link's time in its PE header" % label)


class ReproducibleBuild(unittest.TestCase):
    """The product built again in another folder, from the same commit, dependencies and
    options: the same bytes, and a signed product without its signature is that build, as
    docs/publishing.md has anyone compare a release."""

    @classmethod
    def setUpClass(cls):
        cls.product = os.path.join(BUILD, "stowline-setup.exe")
        if not os.path.isfile(cls.product):
            raise AssertionError("no Windows build in %s (run scripts/build-windows.sh)" % BUILD)
        cls.folder = tempfile.mkdtemp(prefix="stowline-rebuild-")
        try:
            cls.rebuilt = rebuild_product(os.path.join(cls.folder, "somewhere", "else"))
        except BaseException:
            shutil.rmtree(cls.folder, True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, True)

    def test_a_clean_build_elsewhere_gives_the_same_bytes(self):
        with open(self.product, "rb") as a, open(self.rebuilt, "rb") as b:
            first, second = a.read(), b.read()
        self.assertEqual(len(first), len(second))
        self.assertTrue(first == second, "the two builds differ")
        self.assertNotIn(self.folder.encode(), second, "the build folder is inside the program")

    def test_the_signed_product_without_its_signature_is_the_rebuild(self):
        # Signed as scripts/sign-windows.sh signs (osslsigncode, SHA-256) with a test
        # certificate, and stripped with the same tool.
        certs = os.path.join(self.folder, "certs")
        made = subprocess.run(["bash", os.path.join(ROOT, "tests", "make_signing_fixtures.sh"),
                               certs], capture_output=True, text=True)
        if made.returncode != 0:
            self.fail("making the test certificates failed: " + made.stderr[-500:])
        pkcs12 = os.path.join(self.folder, "publisher.p12")
        run("openssl", "pkcs12", "-export", "-in", os.path.join(certs, "leaf.pem"),
            "-inkey", os.path.join(certs, "leaf.key"),
            "-certfile", os.path.join(certs, "intermediate.pem"), "-out", pkcs12,
            "-passout", "pass:rebuild")
        signed = os.path.join(self.folder, "signed.exe")
        stripped = os.path.join(self.folder, "stripped.exe")
        run("osslsigncode", "sign", "-pkcs12", pkcs12, "-pass", "rebuild", "-h", "sha256",
            "-in", self.product, "-out", signed)
        run("osslsigncode", "remove-signature", "-in", signed, "-out", stripped)
        with open(signed, "rb") as a, open(stripped, "rb") as b, open(self.rebuilt, "rb") as c:
            signed_bytes, stripped_bytes, rebuilt_bytes = a.read(), b.read(), c.read()
        self.assertNotEqual(signed_bytes, rebuilt_bytes, "signing changed nothing")
        self.assertTrue(stripped_bytes == rebuilt_bytes,
                        "the signed product without its signature is not the rebuild")


if __name__ == "__main__":
    unittest.main()
