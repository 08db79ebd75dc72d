"""Prints, as JSON, the texts of the labels in the windows of the process whose id is
the argument, read over the accessibility bus. Runs under Debian's python3 (its gi);
the text of a message box is not readable from the X server."""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def labels(node, found):
    if node.get_role_name() == "label" and node.get_name():
        found.append(node.get_name())
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            labels(child, found)


def main():
    pid = int(sys.argv[1])
    desktop = Atspi.get_desktop(0)
    found = []
    for i in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(i)
        if application is not None and application.get_process_id() == pid:
            labels(application, found)
    json.dump(found, sys.stdout)


if __name__ == "__main__":
    main()
