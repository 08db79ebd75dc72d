"""Prints the deb-src entries that build-windows.sh needs to fetch Debian's source
packages: one beside each of the machine's Debian `deb` entries, with the same URIs,
suites and components, in deb822 form. It reads the apt folder's sources.list.d/*.sources
(deb822) and its sources.list (one-line form), but not the file --skip names (where these
entries are kept); an entry whose deb-src twin is already there gets none."""

import argparse
import glob
import os
import re
import sys


def deb822_entries(text):
    """The deb-src twins of a .sources file's Debian paragraphs, comments left out."""
    twins = ""
    for paragraph in re.split(r"\n\n+", text.strip("\n")):
        if re.search(r"(^|\n)Types:[^\n]*deb-src", paragraph):
            continue
        if not (re.search(r"(^|\n)Types:[^\n]*deb", paragraph)
                and re.search(r"(^|\n)URIs:[^\n]*debian", paragraph)):
            continue
        for line in paragraph.split("\n"):
            if line.startswith("#"):
                continue
            twins += ("Types: deb-src" if line.startswith("Types:") else line) + "\n"
        twins += "\n"
    return twins


def one_line_entries(text):
    """The deb-src twins, in deb822 form, of sources.list's Debian `deb` lines that have
    none there: `deb [options] URI SUITE COMPONENT...`, a comment from # on."""
    lines = text.split("\n")
    twins = ""
    for line in lines:
        if not re.match(r"deb[ \t]", line):
            continue
        line = line.strip(" \t")
        if "deb-src" + line[3:] in lines:
            continue
        fields = line.split("#", 1)[0].split()[1:]
        if fields and fields[0].startswith("["):
            while fields and not fields.pop(0).endswith("]"):
                pass
        if len(fields) < 2 or "debian" not in fields[0]:
            continue
        twins += "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n\n" % (
            fields[0], fields[1], " ".join(fields[2:]))
    return twins


def deb_src_entries(apt_dir, skip=None):
    twins = ""
    for path in sorted(glob.glob(os.path.join(apt_dir, "sources.list.d", "*.sources"))):
        if skip and os.path.abspath(path) == os.path.abspath(skip):
            continue
        with open(path) as f:
            twins += deb822_entries(f.read())
    one_line = os.path.join(apt_dir, "sources.list")
    if os.path.isfile(one_line):
        with open(one_line) as f:
            twins += one_line_entries(f.read())
    return twins


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--apt-dir", default="/etc/apt")
    parser.add_argument("--skip", metavar="FILE")
    arguments = parser.parse_args()
    sys.stdout.write(deb_src_entries(arguments.apt_dir, arguments.skip))


if __name__ == "__main__":
    main()
