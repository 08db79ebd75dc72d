"""Runs that end the hard way: the program killed in the middle of a download, and a
manifest service that never stops talking or stops answering. Whatever happens, the
download folder holds nothing afterwards: no partial file under a final name and no
temporary file either."""

import signal
import unittest

from stowline_testing.harness import (EXIT_STATUS, Home, Run, program_environment,
                                      wait_for_bytes_on_disk)
from stowline_testing.localservice import (MANIFEST_HOST, MANIFEST_PATH, Service, endless,
                                           manifest, serve, stalled)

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
