"""Runs that end the hard way: the program killed in the middle of a download or while
it judges the installer, and a manifest service that never stops talking or stops
answering. Whatever happens, the download folder holds nothing afterwards that was not
judged: no partial or unjudged file under a final name and no temporary file either."""

import os
import shutil
import signal
import tempfile
import time
import unittest

from stowline_testing.harness import (EXIT_STATUS, Home, Run, bytes_being_downloaded,
                                      program_environment, wait_for_bytes_on_disk)
from stowline_testing.localservice import (MANIFEST_HOST, MANIFEST_PATH, Authority, Service,
                                           desktop_environment, endless, manifest, pe_image,
                                           serve, sha256_hex, stalled)

INSTALLER_PATH = "/dl/stowinstaller.exe"
OFFER = manifest(installer="http://" + MANIFEST_HOST + INSTALLER_PATH, description="Demo",
                 error="Could not download.")
# A manifest's limit is 64 KiB: this one is well-formed and names an installer, but
# its description makes it a byte too long.
OVERSIZED = manifest(installer="http://" + MANIFEST_HOST + INSTALLER_PATH,
                     description="x" * (64 * 1024 + 1 - len(OFFER) + len("Demo")),
                     error="Could not download.")


class InterruptedRuns(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.remove)

    def start(self, routes):
        service = Service(routes)
        self.addCleanup(service.close)
        run = Run(program_environment(self.home, service.port))
        self.addCleanup(lambda: run.process.poll() is None and run.process.kill())
        return run

    def test_a_run_killed_mid_download_leaves_nothing(self):
        # (stage, routes, bytes on disk that only that stage's download can reach)
        cases = [
            ("manifest", {MANIFEST_PATH: stalled(60 * 1024, 8 * 1024)}, 1),
            ("installer", {MANIFEST_PATH: serve(OFFER, content_type="text/xml"),
                           INSTALLER_PATH: stalled(4 * 1024 * 1024, 256 * 1024)}, 128 * 1024),
        ]
        for stage, routes, at_least in cases:
            for signal_number in (signal.SIGKILL, signal.SIGTERM):
                with self.subTest(stage=stage, signal=signal_number.name):
                    run = self.start(routes)
                    self.assertTrue(wait_for_bytes_on_disk(run, self.home.downloads, at_least),
                                    "the %s download never reached the disk" % stage)
                    run.process.send_signal(signal_number)
                    self.assertEqual(run.wait(), -signal_number)
                    self.assertEqual(self.home.files(), [])

    def test_a_run_killed_while_it_judges_the_installer_leaves_nothing_unjudged(self):
        # An installer large enough that its digest and signature take a while to check;
        # the kill comes as soon as the whole body is on disk. Before its verdict nothing
        # has the installer's name; after it, only the accepted file may.
        folder = tempfile.mkdtemp(prefix="stowline-judged-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        authority = Authority(os.path.join(folder, "ca"), "Stowline Judged")
        accepted = authority.sign(pe_image(96 << 20), "large.exe")
        altered = bytearray(accepted)
        altered[0x200 + 4096] ^= 0xFF  # inside the code section, which the signature covers
        cases = [("accepted", accepted, sha256_hex(accepted)),
                 ("refused", bytes(altered), None)]
        for name, body, pin in cases:
            with self.subTest(name):
                self.home = Home()
                self.addCleanup(self.home.remove)
                offer = manifest(installer="http://" + MANIFEST_HOST + INSTALLER_PATH,
                                 description="Demo", error="nothing", sha256=pin)
                service = Service({MANIFEST_PATH: serve(offer, content_type="text/xml"),
                                   INSTALLER_PATH: serve(body)})
                self.addCleanup(service.close)
                # No handler for installers: a kill that comes late opens nothing.
                desktop = desktop_environment(os.path.join(self.home.path, "desktop"))
                run = Run(program_environment(self.home, service.port,
                                              dict(desktop, SSL_CERT_FILE=authority.root_pem)))
                self.addCleanup(lambda: run.process.poll() is None and run.process.kill())
                deadline = time.time() + 60
                while (bytes_being_downloaded(run.process.pid, self.home.downloads) or 0) < len(body):
                    self.assertIsNone(run.process.poll(), "the run ended before its download did")
                    self.assertLess(time.time(), deadline, "the download never reached its end")
                    time.sleep(0.005)
                run.process.send_signal(signal.SIGKILL)
                self.assertEqual(run.wait(), -signal.SIGKILL)
                left = self.home.files()
                if name == "refused" or not left:
                    self.assertEqual(left, [])
                    continue
                self.assertEqual(left, [INSTALLER_PATH.rsplit("/", 1)[1]])
                with open(os.path.join(self.home.downloads, left[0]), "rb") as f:
                    self.assertEqual(f.read(), body, "an unjudged file under the installer's name")

    def test_a_manifest_service_out_of_bounds_ends_the_run_silently(self):
        cases = [
            ("endless body", endless()),
            ("a byte over the limit", serve(OVERSIZED, content_type="text/xml")),
            # The longest case: the run ends only once the service has been silent for
            # the whole allowance.
            ("head, then silence", stalled(1000, 0)),
        ]
        for name, route in cases:
            with self.subTest(name):
                run = self.start({MANIFEST_PATH: route})
                self.assertEqual(run.wait(timeout=60), EXIT_STATUS)
                self.assertEqual(run.window_names(), [])
                self.assertEqual(self.home.files(), [])


if __name__ == "__main__":
    unittest.main()
