"""The built Windows executables as files: the format Windows needs to load them, a GUI
program that brings everything but Windows' own DLLs inside itself, the icon group and
the application manifest among its resources, and the same bytes from every clean build.
STOWLINE_WINDOWS_BUILD names build-windows/ (made by scripts/build-windows.sh)."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

from known_dlls import KNOWN_DLLS

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("STOWLINE_WINDOWS_BUILD", os.path.join(ROOT, "build-windows"))

# KnownDLLs, and COMCTL32, which the application manifest binds side by side. Every
# other DLL is delay-loaded, once the entry point has limited the search to the system
# folder.
STATIC_IMPORTS_ALLOWED = KNOWN_DLLS | {"comctl32.dll"}
# Delay-loaded: DLLs that every Windows since Vista has in its system folder.
DELAY_IMPORTS_ALLOWED = {
    "bcrypt.dll", "crypt32.dll", "iphlpapi.dll", "oleacc.dll", "secur32.dll", "usp10.dll",
    "uxtheme.dll", "version.dll", "winmm.dll", "winspool.drv", "wintrust.dll",
    "dwmapi.dll", "msimg32.dll", "comctl32.dll",
}

# The icon group "desktop-icons": (size, bits per pixel) of its nine images.
ICON_IMAGES = sorted([(48, 8), (32, 8), (24, 8), (16, 8),
                      (256, 32), (48, 32), (32, 32), (24, 32), (16, 32)])

# Each build: where the program is and the PE format objdump must report.
BUILDS = [
    ("i686 product", "stowline-setup.exe", "pei-i386"),
    ("x86_64 test build", os.path.join("x86_64", "app", "stowline-setup.exe"), "pei-x86-64"),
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
                static, delayed = import_tables(private)
                self.assertIn("kernel32.dll", static)
                self.assertEqual(static - STATIC_IMPORTS_ALLOWED, set(),
                                 "imports DLLs that Windows may take from the program's folder")
                self.assertEqual(delayed - DELAY_IMPORTS_ALLOWED, set(),
                                 "needs DLLs that Windows does not have")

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

    def test_manifest_asks_for_invoker_level_and_common_controls_6(self):
        ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3"}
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


class ReproducibleBuild(unittest.TestCase):
    def test_a_clean_build_elsewhere_gives_the_same_bytes(self):
        environment = os.path.join(BUILD, "deps.env")
        product = os.path.join(BUILD, "stowline-setup.exe")
        if not (os.path.isfile(environment) and os.path.isfile(product)):
            self.fail("no Windows build in %s (run scripts/build-windows.sh)" % BUILD)
        with open(environment) as f:
            settings = dict(line.strip().split("=", 1) for line in f if "=" in line)
        deps = settings["STOWLINE_WINDOWS_DEPS_I686"]
        with open(os.path.join(BUILD, "product-options.txt")) as f:
            product_options = [line.rstrip("\n") for line in f if line.strip()]
        folder = tempfile.mkdtemp(prefix="stowline-rebuild-")
        self.addCleanup(shutil.rmtree, folder, True)
        build = os.path.join(folder, "somewhere", "else")
        env = dict(os.environ, SOURCE_DATE_EPOCH=settings["SOURCE_DATE_EPOCH"])
        run("cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=MinSizeRel",
            "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(ROOT, "cmake", "mingw-w64-i686.cmake"),
            "-DSTOWLINE_WINDOWS_DEPS=" + deps,
            "-DwxWidgets_CONFIG_EXECUTABLE=" + os.path.join(deps, "bin", "wx-config"),
            "-DSTOWLINE_BENCH=OFF", "-DSTOWLINE_TESTS=OFF", *product_options, env=env)
        run("cmake", "--build", build, "--target", "stowline-setup", env=env)
        with open(product, "rb") as a, open(os.path.join(build, "app", "stowline-setup.exe"),
                                            "rb") as b:
            first, second = a.read(), b.read()
        self.assertEqual(len(first), len(second))
        self.assertTrue(first == second, "the two builds differ")
        self.assertNotIn(ROOT.encode(), first, "the build folder is inside the program")


if __name__ == "__main__":
    unittest.main()
