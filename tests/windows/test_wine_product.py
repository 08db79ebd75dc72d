"""The product itself, build-windows/stowline-setup.exe (i686), end to end under Wine in a
WoW64 prefix, as a 32-bit program runs on 64-bit Windows: every row of the Wine table
(which expects the 64-bit installer to be asked for: the IsWow64Process branch), a DLL
built for i686 planted beside it, the same recipe built for one publisher, and its
windows at 150 % scale.

Run as a script: where this machine cannot run 32-bit programs, it prints NOT RUN with
the reason and exits 77, which ctest reports as skipped, never as passed; the build then
has the x86_64 stand-in, whose table test_wine_e2e runs instead."""

import dataclasses
import os
import subprocess
import sys
import tempfile
import unittest

import test_wine_e2e
from test_product import BUILD, rebuild_product
from test_wine_e2e import (ERROR_BOX, ERROR_TEXT, INSTALLER, PRODUCT, PROGRESS, WineRow, manifest,
                           paced)
from stowline_testing import wine

HERE = os.path.dirname(os.path.abspath(__file__))
SCREEN = (1280, 1024)  # the test command's Xvfb


def build_planted_dll(folder):
    """planted_dll.c for i686: a 32-bit process loads no 64-bit DLL, so the x86_64 one
    would never run beside the product whatever the program did."""
    path = os.path.join(folder, "planted-i686.dll")
    subprocess.run(["i686-w64-mingw32-gcc-posix", "-shared", "-static", "-o", path,
                    os.path.join(HERE, "planted_dll.c")], check=True, capture_output=True)
    return path


# The rows whose windows are compared at 96 and 144 DPI: the progress window, the
# installation-error notice and the launch notice (after Wine's own box).
SCALED_ROWS = ["signed_installer_is_opened", "unsigned_installer_is_refused_with_the_error_text",
               "installer_the_shell_cannot_open_shows_the_launch_notice"]


class ProductUnderWow64(test_wine_e2e.WineEndToEnd):
    program = os.path.join(BUILD, "stowline-setup.exe")
    label = "wine-i686"

    @classmethod
    def setUpClass(cls):
        cls.builds = tempfile.mkdtemp(prefix="stowline-wine-product-")
        cls.planted_dll = build_planted_dll(cls.builds)
        super().setUpClass()
        # As a publisher builds it: the same recipe, with the fixtures' root as its one
        # trusted publisher.
        cls.publisher_build = rebuild_product(
            os.path.join(cls.builds, "publisher"),
            ["-DSTOWLINE_TRUSTED_PUBLISHERS=" + cls.fixtures.root_entry])

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        subprocess.run(["rm", "-rf", cls.builds])

    def test_publisher_build_opens_its_publishers_installer(self):
        self.run_scenario(WineRow(
            name="publisher_build_opens_its_publishers_installer",
            manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT),
            installer=lambda f: paced(f.signed, 2.0),
            steps=[(PROGRESS, "wait")], opened=True, kept="signed"), self.publisher_build)

    def test_publisher_build_refuses_another_trusted_publisher(self):
        self.run_scenario(WineRow(
            name="publisher_build_refuses_another_trusted_publisher",
            manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT),
            installer=lambda f: paced(f.other_publisher, 1.0),
            steps=[(PROGRESS, "wait"), (ERROR_BOX, "ok")]), self.publisher_build)

    def test_windows_are_laid_out_at_150_percent(self):
        # Declared aware of each monitor's scale, the program lays its windows out at
        # 144 DPI itself: they grow with the text instead of being stretched as bitmaps,
        # and stay on the screen. Screenshots at both scales go to the test output.
        rows = {row.name: row for row in test_wine_e2e.SCENARIOS}
        for name in SCALED_ROWS:
            sizes = {}
            for dpi in (96, 144):
                row = dataclasses.replace(rows[name], name="%s_at_%d_dpi" % (name, dpi), dpi=dpi)
                sizes[dpi] = self.run_scenario(row)
            for title in sizes[96]:
                with self.subTest(name, window=title):
                    width, height, x, y = sizes[144][title]
                    self.assertGreaterEqual(height, 1.3 * sizes[96][title][1], "not scaled")
                    self.assertGreaterEqual(width, 1.2 * sizes[96][title][0], "not scaled")
                    self.assertTrue(0 <= x and 0 <= y and x + width <= SCREEN[0]
                                    and y + height <= SCREEN[1], "off the screen")


if __name__ == "__main__":
    reason = wine.cannot_run_32_bit()
    if reason:
        print("NOT RUN: the product under 32-bit Wine: %s; the stand-in's table"
              " (test_wine_e2e, x86_64) runs in its place" % reason)
        sys.exit(77)
    unittest.main()
