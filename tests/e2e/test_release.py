"""publish/release.py on a site folder served by the shipped nginx configuration on
127.0.0.1: releases and rollbacks, each query answered from the release switched to, the
earlier installers kept; what a publisher gets wrong (no check tool, a check that fails
before or after the switch, a reused name) switches nothing or switches back; two
commands at once, and one killed between writing and switching, leave a site that serves
one whole release and rolls back only to what was served.

The check is the release-check tool of this build (STOWLINE_RELEASE_CHECK), or a stand-in
script where a check must fail or wait on purpose. STOWLINE_VERIFY_SIGNATURE names the
verify-signature tool the command checks installers with. The command runs from a copy of
publish/, so that no build-publisher/ of the clone is taken as its default check."""

import http.client
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from stowline_testing.harness import wait_for_file
from stowline_testing.localservice import Authority, pe_image, sha256_hex
from stowline_testing.nginxservice import NginxService

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
QUERIES = ("os=Vista&is64bit=0", "os=Windows&is64bit=0", "os=Windows&is64bit=1",
           "os=Linux&is64bit=1")
MANIFESTS = ("default.xml", "Vista-0.xml", "Windows-0.xml", "Windows-1.xml")
HOST = "downloads.stowline.example"
VERSIONS = ("2.4.1", "2.5.0", "2.6.0")
# Fails for what is served after a switch, passes for a release's folder before it.
AFTER_THE_SWITCH = "--site*/current|--url*"

STAND_IN = """#!/bin/sh
# A stand-in release check: writes down each call; fails when its arguments match FAILS;
# on a release folder's check, when WAITS is set, makes the file WAITS.started and waits
# for WAITS.go (at most ten minutes), as a long check does.
printf '%s\\n' "$*" >>{log}
case "$*" in
  {fails}) exit 1 ;;
esac
if [ -n "{waits}" ] && [ "$1" = --site ] && [ "${{2%/releases/*}}" != "$2" ]; then
  : >"{waits}.started"
  i=0
  while [ ! -e "{waits}.go" ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i + 1)); done
fi
exit 0
"""


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.verify_tool = os.environ.get("STOWLINE_VERIFY_SIGNATURE", "")
        if not os.access(cls.verify_tool, os.X_OK):
            raise AssertionError("STOWLINE_VERIFY_SIGNATURE names no verify-signature tool")
        cls.check_tool = os.environ.get("STOWLINE_RELEASE_CHECK", "")
        if not os.access(cls.check_tool, os.X_OK):
            raise AssertionError("STOWLINE_RELEASE_CHECK names no release-check tool")
        cls.folder = tempfile.mkdtemp(prefix="stowline-release-")
        shutil.copytree(os.path.join(ROOT, "publish"), os.path.join(cls.folder, "publish"))
        cls.script = os.path.join(cls.folder, "publish", "release.py")
        cls.authority = Authority(os.path.join(cls.folder, "ca"), "Release Test")
        cls.installers = {}
        for index, version in enumerate(VERSIONS + ("with space",)):
            name = ("Example Setup-2.7.0.exe" if version == "with space"
                    else "stowinstaller-%s.exe" % version)
            cls.installers[version] = cls.signed(name, 3000 + 1000 * index)
        cls.unsigned = os.path.join(cls.folder, "stowinstaller-9.9.9.exe")
        with open(cls.unsigned, "wb") as f:
            f.write(pe_image(9000))

    @classmethod
    def signed(cls, name, size, folder="signed"):
        path = os.path.join(cls.folder, folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(cls.authority.sign(pe_image(size)))
        return path

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, True)

    def setUp(self):
        self.nginx = NginxService()
        self.addCleanup(self.nginx.close)
        shutil.rmtree(self.nginx.root)
        self.new_site()
        # The service under its name, as a publisher checks one not yet in DNS.
        self.host = "%s:%d" % (HOST, self.nginx.http_port)
        self.base = "http://" + self.host
        self.served = ["--url", self.base, "--resolve", self.host + ":127.0.0.1"]

    def new_site(self):
        """A site folder not made yet (the release makes it), which nginx serves from then
        on: its root is the site's current release, as in the shipped configuration."""
        self.sites = getattr(self, "sites", 0) + 1
        self.site = os.path.join(self.nginx.folder, "site-%d" % self.sites)
        if os.path.lexists(self.nginx.root):
            os.remove(self.nginx.root)
        os.symlink(os.path.join(self.site, "current"), self.nginx.root)

    def stand_in(self, fails="--never--", waits=""):
        """A stand-in check script and the file its calls are written to."""
        handle, path = tempfile.mkstemp(prefix="check-", dir=self.folder)
        log = path + ".log"
        with os.fdopen(handle, "w") as f:
            f.write(STAND_IN.format(log=log, fails=fails, waits=waits))
        os.chmod(path, 0o755)
        return path, log

    def environment(self, check_tool=None):
        env = dict(os.environ, SSL_CERT_FILE=self.authority.root_pem,
                   STOWLINE_VERIFY_SIGNATURE=self.verify_tool)
        env.pop("STOWLINE_RELEASE_CHECK", None)
        if check_tool:
            env["STOWLINE_RELEASE_CHECK"] = check_tool
        return env

    def arguments(self, command, installer=None, checks=None, *more):
        """release.py's command line: checks is a list of tools for --check, by default
        this build's release-check."""
        args = [sys.executable, self.script, command, "--site", self.site]
        if installer:
            args += ["--installer", installer, "--base-url", self.base,
                     "--description", "Example Product"]
        for tool in [self.check_tool] if checks is None else checks:
            args += ["--check", tool]
        return args + list(more)

    def command(self, command, installer=None, checks=None, *more, env=None):
        return subprocess.run(self.arguments(command, installer, checks, *more),
                              capture_output=True, text=True, env=env or self.environment())

    def release(self, version, checks=None, *more, **kwargs):
        return self.command("release", self.installers[version], checks, *more, **kwargs)

    def get(self, target):
        connection = http.client.HTTPConnection("127.0.0.1", self.nginx.http_port, timeout=10)
        try:
            connection.request("GET", target)
            answer = connection.getresponse()
            return answer.status, answer.read()
        finally:
            connection.close()

    def installer_url(self, version):
        name = os.path.basename(self.installers[version]).replace(" ", "%20")
        return "%s/dl/%s" % (self.base, name)

    def assert_serves(self, version):
        """Every query's manifest names the installer of version (None: nothing is served),
        pinned by its digest, and that installer is served as released."""
        if version is None:
            self.assertEqual(self.get("/dl/wininstaller.php?" + QUERIES[0])[0], 404)
            return
        with open(self.installers[version], "rb") as f:
            installer = f.read()
        for query in QUERIES:
            with self.subTest(version=version, query=query):
                status, body = self.get("/dl/wininstaller.php?" + query)
                self.assertEqual(status, 200)
                url = re.search(rb"<Installer>([^<]*)</Installer>", body).group(1).decode()
                self.assertEqual(url, self.installer_url(version))
                self.assertIn(("<Sha256>%s</Sha256>" % sha256_hex(installer)).encode(), body)
                self.assertEqual(self.get(url[len(self.base):]), (200, installer))

    def history(self):
        with open(os.path.join(self.site, "history")) as f:
            return [line.split()[1] for line in f]

    def assert_consistent(self):
        """The site serves one whole release, the last one its history names; every
        release folder is whole, and nothing half-written is left."""
        current = os.path.basename(os.readlink(os.path.join(self.site, "current")))
        self.assertEqual(self.history()[-1], current)
        for name in os.listdir(os.path.join(self.site, "releases")):
            self.assertRegex(name, r"^[0-9]{4}$", "a half-written release folder was left")
            folder = os.path.join(self.site, "releases", name)
            self.assertEqual(sorted(os.listdir(os.path.join(folder, "manifests"))),
                             sorted(MANIFESTS))
            self.assertEqual(os.readlink(os.path.join(folder, "dl")), "../../dl")
        for name in os.listdir(os.path.join(self.site, "dl")):
            self.assertFalse(name.startswith(".new-"), "a half-written installer was left")
        self.assertNotIn(".current.new", os.listdir(self.site))
        self.assertNotIn("history.new", os.listdir(self.site))

    def served_version(self):
        status, body = self.get("/dl/wininstaller.php?os=Windows&is64bit=1")
        self.assertEqual(status, 200)
        for version in self.installers:
            if self.installer_url(version).encode() in body:
                return version
        self.fail("the manifest served names none of the installers: %r" % body)

    def test_rollback_returns_to_the_release_served_before(self):
        # Each row: the commands in order ("rollback", or a version released), then the
        # version served after each. A rollback never returns to a release rolled back from.
        cases = [
            ("release, rollback, release, rollback serves the first",
             ["2.4.1", "2.5.0", "rollback", "2.6.0", "rollback"],
             ["2.4.1", "2.5.0", "2.4.1", "2.6.0", "2.4.1"]),
            ("two rollbacks walk back the releases served",
             ["2.4.1", "2.5.0", "2.6.0", "rollback", "rollback"],
             ["2.4.1", "2.5.0", "2.6.0", "2.5.0", "2.4.1"]),
            ("an installer released again with the same bytes is served again",
             ["2.4.1", "2.5.0", "2.4.1", "rollback"],
             ["2.4.1", "2.5.0", "2.4.1", "2.5.0"]),
        ]
        for name, steps, served in cases:
            with self.subTest(name):
                self.new_site()
                for step, version in zip(steps, served):
                    result = (self.command("rollback") if step == "rollback"
                              else self.release(step))
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    self.assert_serves(version)
                # A run that read an earlier manifest a moment ago still gets its installer.
                with open(self.installers["2.4.1"], "rb") as f:
                    self.assertEqual(self.get("/dl/stowinstaller-2.4.1.exe"), (200, f.read()))
                self.assert_consistent()
        self.new_site()
        self.assertEqual(self.release("2.4.1").returncode, 0)
        back = self.command("rollback")
        self.assertNotEqual(back.returncode, 0, "rolled back past the first release served")
        self.assertIn("no release served before 0001", back.stderr)
        self.assert_serves("2.4.1")

    def test_failed_release_switches_nothing(self):
        self.assertEqual(self.release("2.4.1").returncode, 0)
        other = self.signed("stowinstaller-2.4.1.exe", 3500, folder="other")
        with open(os.path.join(self.site, "dl", "stowinstaller-2.4.1.exe"), "rb") as f:
            first = f.read()
        refusing, _ = self.stand_in(fails="*")
        # Each row, named for the fault: the installer given, the checks, and what the
        # command says. A check that refuses also frees the installer's name for a mended
        # file; one of two checks refusing is a refusal.
        cases = [
            ("unsigned installer", self.unsigned, None, "signature is refused"),
            ("missing installer", os.path.join(self.folder, "missing.exe"), None,
             "no installer"),
            ("a released name with other bytes", other, None, "holds another file"),
            ("the release check refuses", self.installers["2.5.0"], [refusing],
             "fails the release check"),
            ("one of two release checks refuses", self.installers["2.5.0"],
             [self.check_tool, refusing], "fails the release check"),
            ("the release check is not a program", self.installers["2.5.0"],
             [os.path.join(self.folder, "no-such-check")], "is not a program"),
        ]
        releases = sorted(os.listdir(os.path.join(self.site, "releases")))
        installers = sorted(os.listdir(os.path.join(self.site, "dl")))
        for name, installer, checks, message in cases:
            with self.subTest(name):
                result = self.command("release", installer, checks)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertEqual(sorted(os.listdir(os.path.join(self.site, "releases"))),
                                 releases)
                self.assertEqual(sorted(os.listdir(os.path.join(self.site, "dl"))), installers)
                with open(os.path.join(self.site, "dl", "stowinstaller-2.4.1.exe"), "rb") as f:
                    self.assertTrue(f.read() == first, "the first installer was changed")
                self.assert_serves("2.4.1")
                self.assert_consistent()

    def test_no_check_tool_no_switch(self):
        # Each row: the checks given (None: none, nor STOWLINE_RELEASE_CHECK), whether
        # STOWLINE_RELEASE_CHECK names this build's tool, more options; whether the release
        # is switched to, and what the command says.
        cases = [
            ("no check tool", [], False, (), False, "no release-check tool"),
            ("--no-check switches, and says so", [], False, ("--no-check",), True,
             "WARNING: --no-check"),
            ("--no-check with a check tool", None, False, ("--no-check",), False,
             "exclude each other"),
            ("the check tool from STOWLINE_RELEASE_CHECK", [], True, (), True,
             "release check %s: passed" % self.check_tool),
        ]
        for name, checks, from_environment, more, switched, message in cases:
            with self.subTest(name):
                self.new_site()
                env = self.environment(self.check_tool if from_environment else None)
                result = self.release("2.4.1", checks, *more, env=env)
                self.assertEqual(result.returncode == 0, switched, result.stderr)
                self.assertIn(message, result.stdout + result.stderr)
                self.assert_serves("2.4.1" if switched else None)
                if not switched:
                    self.assertFalse(os.path.exists(os.path.join(self.site, "releases")),
                                     "a release was written")

    def test_check_failing_after_the_switch_switches_back(self):
        failing, log = self.stand_in(fails=AFTER_THE_SWITCH)
        # Each row: the commands before (all checked and passing), the command whose check
        # fails after the switch, the version served again, and where a later rollback
        # goes: never to what was switched back from.
        cases = [
            ("first release", [], "2.4.1", None, None),
            ("second release", ["2.4.1"], "2.5.0", "2.4.1", None),
            ("rollback", ["2.4.1", "2.5.0"], "rollback", "2.5.0", "2.4.1"),
        ]
        for name, before, failing_step, served, rollback in cases:
            with self.subTest(name):
                self.new_site()
                for version in before:
                    self.assertEqual(self.release(version).returncode, 0)
                checks = [self.check_tool, failing]
                result = (self.command("rollback", None, checks) if failing_step == "rollback"
                          else self.release(failing_step, checks))
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn("failed the release check after the switch: switched back",
                              result.stderr)
                self.assertIn("release check %s: FAILED for --site %s/current"
                              % (failing, self.site), result.stderr)
                self.assert_serves(served)
                back = self.command("rollback")
                self.assertEqual(back.returncode == 0, rollback is not None, back.stderr)
                self.assert_serves(rollback or served)

    def test_every_check_runs_before_and_after_the_switch(self):
        # The builds in the field and the new one, as in a certificate rotation: each
        # checks the release's folder before the switch and the served site after it.
        first, first_log = self.stand_in()
        second, second_log = self.stand_in()
        result = self.release("2.4.1", [first, self.check_tool, second],
                              "--check-url", self.base, "--resolve", self.served[-1])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        folder = os.path.join(self.site, "releases", "0001")
        for log in (first_log, second_log):
            with open(log) as f:
                self.assertEqual(f.read().splitlines(),
                                 ["--site " + folder, " ".join(self.served)])
        for what in (["--site", folder], self.served):
            self.assertIn("release check %s: passed for %s" % (self.check_tool, " ".join(what)),
                          result.stdout)

    def test_installer_name_with_a_space_is_percent_encoded(self):
        passing, _ = self.stand_in()
        result = self.release("with space", [passing])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(os.path.join(self.site, "releases", "0001", "manifests", "default.xml")) as f:
            self.assertIn("<Installer>%s/dl/Example%%20Setup-2.7.0.exe</Installer>" % self.base,
                          f.read())
        # What the program fetches at that address is the file, and the check says so of
        # the site folder and of the served site.
        self.assert_serves("with space")
        for what in (["--site", os.path.join(self.site, "current")], self.served):
            with self.subTest(check=what[0]):
                checked = subprocess.run([self.check_tool] + what, capture_output=True,
                                         text=True, env=self.environment())
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_two_releases_at_once_leave_one_served(self):
        # The second waits for the first, which holds the site while its check runs.
        waiting, _ = self.stand_in(waits=os.path.join(self.folder, "first"))
        first = subprocess.Popen(self.arguments("release", self.installers["2.4.1"],
                                                [waiting]),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=self.environment())
        self.assertTrue(wait_for_file(os.path.join(self.folder, "first.started"), 60),
                        "the first release's check never started")
        second = subprocess.Popen(self.arguments("release", self.installers["2.5.0"]),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env=self.environment())
        self.assertIn("another release or rollback is at work", second.stderr.readline())
        with open(os.path.join(self.folder, "first.go"), "w"):
            pass
        for process in (first, second):
            out, err = process.communicate()
            self.assertEqual(process.returncode, 0, out + err)
        self.assertEqual(self.history(), ["0001", "0002"])
        self.assert_serves("2.5.0")
        self.assert_consistent()
        # Pairs started together, releases and rollbacks mixed: each ends on its own terms
        # (a rollback may find no release before), and the site serves one whole release.
        passing = shutil.which("true")
        for turn in range(10):
            with self.subTest(turn=turn):
                commands = [self.arguments("release", self.installers[VERSIONS[turn % 3]],
                                           [passing]),
                            self.arguments("release", self.installers[VERSIONS[(turn + 1) % 3]],
                                           [passing]) if turn % 2 else
                            self.arguments("rollback", None, [passing])]
                processes = [subprocess.Popen(args, stdout=subprocess.PIPE,
                                              stderr=subprocess.PIPE, text=True,
                                              env=self.environment()) for args in commands]
                for process in processes:
                    out, err = process.communicate()
                    self.assertNotIn("Traceback", err)
                    if process.returncode != 0:
                        self.assertIn("no release served before", err)
                self.assert_consistent()
                self.assert_serves(self.served_version())

    def test_release_killed_between_writing_and_switching_is_never_served(self):
        self.assertEqual(self.release("2.4.1").returncode, 0)
        waiting, _ = self.stand_in(waits=os.path.join(self.folder, "killed"))
        killed = subprocess.Popen(self.arguments("release", self.installers["2.5.0"], [waiting]),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  env=self.environment(), start_new_session=True)
        self.assertTrue(wait_for_file(os.path.join(self.folder, "killed.started"), 60),
                        "the release's check never started")
        os.killpg(killed.pid, signal.SIGKILL)
        killed.wait()
        # Its folder is left, written and never switched to.
        self.assertEqual(sorted(os.listdir(os.path.join(self.site, "releases"))),
                         ["0001", "0002"])
        self.assert_serves("2.4.1")
        self.assertEqual(self.release("2.6.0").returncode, 0)
        self.assert_serves("2.6.0")
        back = self.command("rollback")
        self.assertEqual(back.returncode, 0, back.stderr)
        self.assert_serves("2.4.1")
        listing = self.command("list", checks=[])
        self.assertIn("  0002 %s (never served)" % self.installer_url("2.5.0"), listing.stdout)
        self.assertIn("  0003 %s (rolled back from)" % self.installer_url("2.6.0"),
                      listing.stdout)
        self.assertIn("* 0001 %s" % self.installer_url("2.4.1"), listing.stdout)

    def test_switch_left_unwritten_by_a_crash_counts_as_served(self):
        # A site switched by hand, or by a command killed between switching and writing its
        # history line: the release served is taken as served, the one before it as before.
        for version in ("2.4.1", "2.5.0"):
            self.assertEqual(self.release(version).returncode, 0)
        os.remove(os.path.join(self.site, "current"))
        os.symlink(os.path.join("releases", "0001"), os.path.join(self.site, "current"))
        self.assertEqual(self.release("2.6.0").returncode, 0)
        back = self.command("rollback")
        self.assertEqual(back.returncode, 0, back.stderr)
        self.assert_serves("2.4.1")
        self.assertEqual(self.history(), ["0001", "0002", "0001", "0003", "0001"])


if __name__ == "__main__":
    unittest.main()
