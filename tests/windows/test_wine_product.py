"""The product itself, build-windows/stowline-setup.exe (i686), end to end under Wine in a
WoW64 prefix, as a 32-bit program runs on 64-bit Windows: every row of the Wine table
(which expects the 64-bit installer to be asked for: the IsWow64Process branch), a DLL
built for i686 planted beside it, the same recipe built for one publisher, and its
windows at 150 % scale.

Run as a script: where this machine cannot run 32-bit programs, it prints NOT RUN with
the reason and exits 77, which ctest reports as skipped, never as passed; the build then
has the x86_64 stand-in, whose table test_wine_e2e runs instead. There tests/windows/run-tests.sh
runs the rows of BYTES_ROWS in an emulated machine that runs 32-bit code
(scripts/windows/guest.sh), with STOWLINE_PLANTED_DLL_I686 naming the i686 test build's
planted DLL, as the machine has no compiler:

    python3 test_wine_product.py emulated"""

import dataclasses
import os
import subprocess
import sys
import tempfile
import unittest

import test_product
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
    if os.environ.get("STOWLINE_PLANTED_DLL_I686"):
        return os.environ["STOWLINE_PLANTED_DLL_I686"]
    path = os.path.join(folder, "planted-i686.dll")
    subprocess.run(["i686-w64-mingw32-gcc-posix", "-shared", "-static", "-o", path,
                    os.path.join(HERE, "planted_dll.c")], check=True, capture_output=True)
    return path


# The rows whose windows are compared at 96 and 144 DPI: the progress window, the
# installation-error notice and the launch notice (after Wine's own box).
SCALED_ROWS = ["signed_installer_is_opened", "unsigned_installer_is_refused_with_the_error_text",
               "installer_the_shell_cannot_open_shows_the_launch_notice"]

# The rows that depend on the bytes themselves, which an emulated machine runs on the
# product where this machine runs no 32-bit code (the stand-in runs every row), after the
# product's start (test_product.ProductStarts): a run without a service, the signed launch
# and the refusals, the digest rows, cancel and kill, the DLL search with and without
# SetDefaultDllDirectories, and the windows at 150 %. About 6 minutes there on 2 cores.
BYTES_ROWS = [
    "unreachable_service_shows_nothing",
    "signed_installer_is_opened",
    "unsigned_installer_is_refused_with_the_error_text",
    "installer_changed_after_signing_is_refused",
    "installer_with_the_pinned_digest_is_opened",
    "older_signed_installer_than_the_pinned_digest_is_refused",
    "digest_that_is_no_sha256_refuses_the_installer_unseen",
    "cancel_stops_the_download",
    "run_killed_by_task_kill_during_the_download_leaves_nothing",
    "no_dll_planted_beside_the_program_runs",
    "no_dll_planted_beside_the_program_runs_without_the_2011_loader_update",
    "system_dll_that_cannot_be_loaded_ends_the_program_silently",
    "windows_are_laid_out_at_150_percent",
]


class ProductUnderWow64(test_wine_e2e.WineEndToEnd):
    program = os.path.join(BUILD, "stowline-setup.exe")
    label = "wine-i686"
    where = wine.product_place()
    system_folder = "syswow64"

    @classmethod
    def setUpClass(cls):
        cls.builds = tempfile.mkdtemp(prefix="stowline-wine-product-")
        cls.planted_dll = build_planted_dll(cls.builds)
        super().setUpClass()
        cls.publisher_builds = []

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        subprocess.run(["rm", "-rf", cls.builds])

    def publisher_build(self):
        """As a publisher builds it: the same recipe, with the fixtures' root as its one
        trusted publisher; made for the first row that needs it."""
        if not self.publisher_builds:
            self.publisher_builds.append(rebuild_product(
                os.path.join(self.builds, "publisher"),
                ["-DSTOWLINE_TRUSTED_PUBLISHERS=" + self.fixtures.root_entry]))
        return self.publisher_builds[0]

    def test_publisher_build_opens_its_publishers_installer(self):
        self.run_scenario(WineRow(
            name="publisher_build_opens_its_publishers_installer",
            manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT),
            installer=lambda f: paced(f.signed, 2.0),
            steps=[(PROGRESS, "wait")], opened=True, kept="signed"), self.publisher_build())

    def test_publisher_build_refuses_another_trusted_publisher(self):
        self.run_scenario(WineRow(
            name="publisher_build_refuses_another_trusted_publisher",
            manifest=manifest(INSTALLER, PRODUCT, ERROR_TEXT),
            installer=lambda f: paced(f.other_publisher, 1.0),
            steps=[(PROGRESS, "wait"), (ERROR_BOX, "ok")]), self.publisher_build())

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
    if sys.argv[1:] != ["emulated"]:
        unittest.main()
    # These rows are the product's only run here: one skipped is one not run.
    result = unittest.main(exit=False, argv=[sys.argv[0], "-v", "test_product.ProductStarts"] + [
        "ProductUnderWow64.test_" + name for name in BYTES_ROWS]).result
    for test, why in result.skipped:
        print("NOT RUN: %s: %s" % (test.id(), why))
    sys.exit(0 if result.wasSuccessful() and not result.skipped else 1)
