"""The program's first half end to end: the manifest request, the manifest file's
short life, and what a person sees when the service is away or answers nonsense."""

import os
import unittest

from stowline_testing.harness import (EXIT_STATUS, Home, Run, press, program_environment,
                                      screenshot, unused_port)
from stowline_testing.localservice import MANIFEST_PATH, Service, serve


class Spine(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.remove)

    def start_service(self, routes):
        service = Service(routes)
        self.addCleanup(service.close)
        return service

    def test_manifest_request_reaches_the_service_and_the_file_is_deleted(self):
        service = self.start_service({MANIFEST_PATH: serve(b"<Manifest/>")})
        run = Run(program_environment(self.home, service.port))
        self.assertEqual(run.wait(), EXIT_STATUS)
        self.assertEqual(service.requests,
                         ["http://downloads.stowline.example" + MANIFEST_PATH])
        self.assertEqual(self.home.files(), [])
        self.assertEqual(run.window_names(), [])

    def test_unreachable_service_shows_nothing_and_leaves_nothing(self):
        run = Run(program_environment(self.home, unused_port()))
        self.assertEqual(run.wait(), EXIT_STATUS)
        self.assertTrue(os.path.isdir(self.home.downloads))
        self.assertEqual(self.home.files(), [])
        self.assertEqual(run.window_names(), [])

    def test_download_folder_is_the_sibling_of_the_documents_folder(self):
        # (user-dirs.dirs line or None, folders that exist, where the files go)
        cases = [
            ("no documents folder configured", None, [], "Downloads"),
            ("configured documents folder", 'XDG_DOCUMENTS_DIR="$HOME/Papers/Work"',
             ["Papers/Work"], "Papers/Downloads"),
            ("documents folder switched off", 'XDG_DOCUMENTS_DIR="$HOME/"', [],
             "Downloads"),
        ]
        service = self.start_service({MANIFEST_PATH: serve(b"<Manifest/>")})
        for name, line, folders, expected in cases:
            with self.subTest(name):
                home = Home()
                self.addCleanup(home.remove)
                for folder in folders:
                    os.makedirs(os.path.join(home.path, folder))
                if line:
                    os.makedirs(os.path.join(home.path, ".config"))
                    with open(os.path.join(home.path, ".config", "user-dirs.dirs"), "w") as f:
                        f.write(line + "\n")
                run = Run(program_environment(home, service.port))
                self.assertEqual(run.wait(), EXIT_STATUS)
                downloads = [d for d in ("Downloads", "Papers/Downloads")
                             if os.path.isdir(os.path.join(home.path, d))]
                self.assertEqual(downloads, [expected])

    def test_manifest_that_is_not_xml_shows_the_parse_error_at_shut_down(self):
        service = self.start_service({MANIFEST_PATH: serve(b"<html><body>oops</html>")})
        run = Run(program_environment(self.home, service.port))
        box = run.wait_for_window("Stowline-setup Error")
        self.assertIsNotNone(box, "no error box; windows seen: %r" % run.window_names())
        screenshot("spine-parse-error")
        self.assertEqual(self.home.files(), [])
        press(box, "Return")
        self.assertEqual(run.wait(), EXIT_STATUS)
        self.assertEqual(run.window_names(), ["Stowline-setup Error"])


if __name__ == "__main__":
    unittest.main()
