"""publish/release.py on a site folder served by the shipped nginx configuration on
127.0.0.1: two releases and a rollback, each query answered from the release switched to,
the earlier installers kept; a release that fails switches nothing. With a release-check
tool (STOWLINE_RELEASE_CHECK) the release is checked before and after the switch as well.
STOWLINE_VERIFY_SIGNATURE names the verify-signature tool the command checks with."""

import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from stowline_testing.localservice import Authority, pe_image, sha256_hex
from stowline_testing.nginxservice import NginxService

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RELEASE = os.path.join(ROOT, "publish", "release.py")
QUERIES = ("os=Vista&is64bit=0", "os=Windows&is64bit=0", "os=Windows&is64bit=1",
           "os=Linux&is64bit=1")
BASE = "http://downloads.stowline.example"


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.verify_tool = os.environ.get("STOWLINE_VERIFY_SIGNATURE", "")
        if not os.access(cls.verify_tool, os.X_OK):
            raise unittest.SkipTest("STOWLINE_VERIFY_SIGNATURE names no verify-signature tool")
        cls.folder = tempfile.mkdtemp(prefix="stowline-release-")
        cls.authority = Authority(os.path.join(cls.folder, "ca"), "Release Test")
        cls.installers = {}
        for version, size in (("2.4.1", 3000), ("2.5.0", 4000)):
            path = os.path.join(cls.folder, "stowinstaller-%s.exe" % version)
            with open(path, "wb") as f:
                f.write(cls.authority.sign(pe_image(size)))
            cls.installers[version] = path
        cls.unsigned = os.path.join(cls.folder, "stowinstaller-2.6.0.exe")
        with open(cls.unsigned, "wb") as f:
            f.write(pe_image(5000))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, True)

    def setUp(self):
        self.nginx = NginxService()
        self.addCleanup(self.nginx.close)
        # nginx's root is the site's current release, as in the shipped configuration.
        self.site = os.path.join(self.nginx.folder, "site")
        shutil.rmtree(self.nginx.root)
        os.symlink(os.path.join(self.site, "current"), self.nginx.root)

    def command(self, *args):
        env = dict(os.environ, SSL_CERT_FILE=self.authority.root_pem,
                   STOWLINE_VERIFY_SIGNATURE=self.verify_tool)
        return subprocess.run([sys.executable, RELEASE, *args, "--site", self.site],
                              capture_output=True, text=True, env=env)

    def release(self, installer, *more, base=BASE):
        return self.command("release", "--installer", installer, "--base-url", base,
                            "--description", "Example Product", *more)

    def get(self, target):
        connection = http.client.HTTPConnection("127.0.0.1", self.nginx.http_port, timeout=10)
        try:
            connection.request("GET", target)
            answer = connection.getresponse()
            return answer.status, answer.read()
        finally:
            connection.close()

    def assert_serves(self, version):
        """Every query's manifest names the installer of version, pinned by its digest,
        and that installer is served as released."""
        with open(self.installers[version], "rb") as f:
            installer = f.read()
        for query in QUERIES:
            with self.subTest(version=version, query=query):
                status, body = self.get("/dl/wininstaller.php?" + query)
                self.assertEqual(status, 200)
                url = re.search(rb"<Installer>([^<]*)</Installer>", body).group(1).decode()
                self.assertEqual(url, "%s/dl/stowinstaller-%s.exe" % (BASE, version))
                self.assertIn(("<Sha256>%s</Sha256>" % sha256_hex(installer)).encode(), body)
                self.assertEqual(self.get(url[len(BASE):]), (200, installer))

    def test_two_releases_and_a_rollback(self):
        first = self.release(self.installers["2.4.1"])
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assert_serves("2.4.1")
        second = self.release(self.installers["2.5.0"])
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assert_serves("2.5.0")
        # A run that read the first release's manifest a moment ago still gets its installer.
        with open(self.installers["2.4.1"], "rb") as f:
            self.assertEqual(self.get("/dl/stowinstaller-2.4.1.exe"), (200, f.read()))
        back = self.command("rollback")
        self.assertEqual(back.returncode, 0, back.stderr)
        self.assert_serves("2.4.1")
        self.assertNotEqual(self.command("rollback").returncode, 0,
                            "rolled back past the first release")
        self.assert_serves("2.4.1")

    def test_failed_release_switches_nothing(self):
        self.assertEqual(self.release(self.installers["2.4.1"]).returncode, 0)
        other = os.path.join(self.folder, "other", "stowinstaller-2.4.1.exe")
        os.makedirs(os.path.dirname(other), exist_ok=True)
        shutil.copy(self.installers["2.5.0"], other)
        # Each row, named for the fault: the installer given, more options, and what the
        # command says. A check that refuses (false stands in for one) also frees the
        # installer's name for a mended file.
        cases = [
            ("unsigned installer", self.unsigned, (), "signature is refused"),
            ("missing installer", os.path.join(self.folder, "missing.exe"), (), "no installer"),
            ("a released name with other content", other, (), "holds another file"),
            ("the release check refuses", self.installers["2.5.0"],
             ("--release-check", shutil.which("false")), "fails the release check"),
        ]
        releases = sorted(os.listdir(os.path.join(self.site, "releases")))
        installers = sorted(os.listdir(os.path.join(self.site, "dl")))
        for name, installer, more, message in cases:
            with self.subTest(name):
                result = self.release(installer, *more)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertEqual(sorted(os.listdir(os.path.join(self.site, "releases"))),
                                 releases)
                self.assertEqual(sorted(os.listdir(os.path.join(self.site, "dl"))), installers)
                self.assert_serves("2.4.1")

    def test_release_checked_before_and_after_the_switch(self):
        tool = os.environ.get("STOWLINE_RELEASE_CHECK", "")
        if not os.access(tool, os.X_OK):
            self.skipTest("NOT RUN: no release-check tool (STOWLINE_RELEASE_CHECK)")
        # The service under its name, as a publisher checks one not yet in DNS.
        host = "downloads.stowline.example:%d" % self.nginx.http_port
        result = self.release(self.installers["2.4.1"], "--release-check", tool,
                              "--check-url", "http://" + host,
                              "--resolve", host + ":127.0.0.1", base="http://" + host)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("release check: passed for --site", result.stdout)
        self.assertIn("release check: passed for --url", result.stdout)


if __name__ == "__main__":
    unittest.main()
