"""The rows of the end-to-end tables (the program on Linux, and under Wine) and what their
two runners do alike with one. Rows are frozen dataclasses, so that a misspelt field
fails where the table is read instead of being ignored."""

import dataclasses
import os
import re
import unittest
from collections.abc import Callable, Sequence

from stowline_testing.harness import close_window, press
from stowline_testing.localservice import MANIFEST_PATH, manifest, serve, sha256_hex

INSTALLER_NAME = "stowinstaller.exe"  # the installer's name in the download folder
INSTALLER_PATH = "/dl/" + INSTALLER_NAME  # where the rows' manifests find it

# What a publisher may write for the Sha256 element, misspelt, misplaced or doubled, as
# (name, the element made from the digest): none of them may ever mean "no pin".
MISPLACED_DIGEST_ELEMENTS = (
    ("in_upper_case", lambda d: "<SHA256>%s</SHA256>" % d),
    ("in_lower_case", lambda d: "<sha256>%s</sha256>" % d),
    ("with_a_prefix", lambda d: '<m:Sha256 xmlns:m="urn:stowline">%s</m:Sha256>' % d),
    ("nested_one_level_down", lambda d: "<Checks><Sha256>%s</Sha256></Checks>" % d),
    ("twice", lambda d: "<Sha256>%s</Sha256><Sha256>%s</Sha256>" % (d, d)))


def digest_beside_line_breaks(newline):
    """The Sha256 element with the digest after and before a line break, as (name, the
    element made from the digest): white space is trimmed at either end alike."""
    return (("after_a_line_break", lambda d: "<Sha256>%s%s</Sha256>" % (newline, d)),
            ("before_a_line_break", lambda d: "<Sha256>%s%s</Sha256>" % (d, newline)))


def pinned_as(element, installer, description, error):
    """The manifest for installer, description and error that pins the signed installer
    with element, a function of the digest that writes the Sha256 element (or what a
    publisher wrote for it) as the last child."""
    def document(fixtures):
        return manifest(installer, description, error).replace(
            b"</Manifest>", element(sha256_hex(fixtures.signed)).encode() + b"</Manifest>")
    return document


@dataclasses.dataclass(frozen=True)
class Row:
    """One way a run can end. manifest: what the service answers for the manifest, or a
    function of the fixtures that makes it. steps: what a person meets, in order:
    (window title, what they do, ...); a title is text or a pattern for a shortened one.
    "wait" lets the window go by itself, "escape" presses Cancel through the keyboard,
    "close" uses the close box, "ok" dismisses a box with Return; a table may add actions
    of its own. kept: the fixture that must be left in the download folder as the
    installer; opened: the installer must have been opened. The scripted service answers
    request, the manifest request the program must make, with the manifest, and the
    installer's path with the route that installer makes of the fixtures."""
    name: str
    manifest: bytes | Callable
    steps: Sequence = ()
    kept: str | None = None
    opened: bool = False
    installer: Callable | None = None
    request: str = MANIFEST_PATH

    def document(self, fixtures):
        return self.manifest(fixtures) if callable(self.manifest) else self.manifest

    def routes(self, fixtures):
        """The scripted service's routes for the row."""
        routes = {self.request: serve(self.document(fixtures), content_type="text/xml")}
        if self.installer:
            routes[INSTALLER_PATH] = self.installer(fixtures)
        return routes


def act(window, action):
    """Does to window what a person does by a step's action (see Row)."""
    if action == "escape":
        press(window, "Escape")
    elif action == "close":
        close_window(window)
    elif action == "ok":
        press(window, "Return")
    elif action != "wait":
        raise ValueError("no action %r" % action)


def add_row_tests(case, rows):
    """A test test_<name> of case for each row, which runs it with case.run_scenario."""
    def test(self, row):
        self.run_scenario(row)  # what it returns is for other callers: a test returns None
    for row in rows:
        setattr(case, "test_" + row.name, lambda self, row=row: test(self, row))


class RowTestCase(unittest.TestCase):
    """What both runners check alike; self.fixtures holds the fixtures that rows name."""

    def step_window(self, run, number, title):
        """The window of step number (from 1) once it is up; the test fails without it."""
        window = run.wait_for_window(
            title.pattern if isinstance(title, re.Pattern) else re.escape(title))
        self.assertIsNotNone(window, "step %d: no window %r; windows seen: %r"
                             % (number, title, run.window_names()))
        return window

    def check_downloads(self, folder, row, others=()):
        """The download folder holds the row's kept installer, as it was served, and
        besides it only the names in others."""
        names = set(os.listdir(folder)) if os.path.isdir(folder) else set()
        self.assertEqual(names, set(others) | ({INSTALLER_NAME} if row.kept else set()))
        if row.kept:
            with open(os.path.join(folder, INSTALLER_NAME), "rb") as f:
                self.assertEqual(f.read(), getattr(self.fixtures, row.kept),
                                 "the kept installer is not what was served")
