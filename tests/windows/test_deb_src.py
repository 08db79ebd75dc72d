"""scripts/windows/deb_src.py on apt folders made here: which deb-src entries it prints
for the deb822 and one-line sources a Debian machine may have."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "windows", "deb_src.py")
OWN = "sources.list.d/stowline-deb-src.sources"

BOOKWORM = """\
Types: deb
# http://snapshot.debian.org/archive/debian/20250520T000000Z
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
# http://snapshot.debian.org/archive/debian-security/20250520T000000Z
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""
BOOKWORM_SRC = """\
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

"""

# Each row: its name, the files of the apt folder, the entries printed.
ROWS = [
    ("nothing", {}, ""),
    ("deb822 as Debian 12 installs it", {"sources.list.d/debian.sources": BOOKWORM}, BOOKWORM_SRC),
    ("deb822 with comments, deb-src already there, another vendor", {"sources.list.d/debian.sources": """\
# Written by the installer.


Types: deb deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main

Types: deb
URIs: https://deb.nodesource.com/node_20.x
Suites: nodistro
Components: main

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main

Types: deb
URIs: http://ftp.de.debian.org/debian
# the mirror nearby
Suites: bookworm
  bookworm-updates
Components: main contrib
Architectures: amd64
"""}, """\
Types: deb-src
URIs: http://ftp.de.debian.org/debian
Suites: bookworm
  bookworm-updates
Components: main contrib
Architectures: amd64

"""),
    ("deb822 files in name order, the own file not read", {
        "sources.list.d/b.sources": "Types: deb\nURIs: http://b.debian.example/debian\nSuites: bookworm\nComponents: main\n",
        "sources.list.d/a.sources": "Types: deb\nURIs: http://a.debian.example/debian\nSuites: bookworm\nComponents: main\n",
        "sources.list.d/c.list": "deb http://c.debian.example/debian bookworm main\n",
        OWN: BOOKWORM_SRC}, """\
Types: deb-src
URIs: http://a.debian.example/debian
Suites: bookworm
Components: main

Types: deb-src
URIs: http://b.debian.example/debian
Suites: bookworm
Components: main

"""),
    ("one-line entries with and without options", {"sources.list": """\
deb http://deb.debian.org/debian bookworm main contrib non-free-firmware
# deb http://deb.debian.org/debian bookworm-backports main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
deb http://deb.debian.org/debian bookworm-updates main
deb-src http://deb.debian.org/debian bookworm-updates main
deb https://packages.cloud.google.com/apt cloud-sdk main
deb [arch=amd64]\thttp://ftp.de.debian.org/debian  bookworm main   
"""}, """\
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main contrib non-free-firmware

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main

Types: deb-src
URIs: http://ftp.de.debian.org/debian
Suites: bookworm
Components: main

"""),
    ("one-line entries with three options, a comment, a Debian keyring for another vendor", {"sources.list": """\
deb [arch=amd64 trusted=yes signed-by=/etc/apt/keyrings/debian.gpg] http://deb.debian.org/debian bookworm main
deb http://deb.debian.org/debian-security bookworm-security main # security updates
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] https://packages.example.com/apt stable main
"""}, """\
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main

"""),
    ("both forms: the deb822 files first", {
        "sources.list": "deb http://deb.debian.org/debian bookworm main\n",
        "sources.list.d/debian.sources": BOOKWORM}, BOOKWORM_SRC + """\
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main

"""),
]


class DebSrcEntries(unittest.TestCase):
    def test_rows(self):
        for name, files, expected in ROWS:
            with self.subTest(name), tempfile.TemporaryDirectory() as apt:
                os.mkdir(os.path.join(apt, "sources.list.d"))
                for path, text in files.items():
                    with open(os.path.join(apt, path), "w") as f:
                        f.write(text)
                printed = subprocess.run(
                    [sys.executable, SCRIPT, "--apt-dir", apt, "--skip", os.path.join(apt, OWN)],
                    check=True, capture_output=True, text=True).stdout
                self.assertEqual(printed, expected)


if __name__ == "__main__":
    unittest.main()
