"""The publisher's release check (tools/release-check) on one table of releases, each from
the site folder and from nginx with the shipped configuration on 127.0.0.1, over HTTP and
HTTPS under a name that is not in DNS. The check is a build of its own with a publisher
list, as a publisher builds it; the program of that same build is run on each release
over HTTP, and opens the installer exactly when the check says it would."""

import dataclasses
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

from stowline_testing.harness import (EXIT_STATUS, RELEASE_CHECK, Home, Run, program_environment,
                                      wait_for_file)
from stowline_testing.localservice import (MANIFEST_HOST, Authority, desktop_environment,
                                           manifest, pe_image)
from stowline_testing.nginxservice import CONFIGURATION, NginxService

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
MAKE_MANIFEST = os.path.join(ROOT, "publish", "make-manifest.py")
# Where the build with a publisher list goes (RELEASE_CHECK is the test build's, without one).
PUBLISHER_BUILD = os.environ.get("STOWLINE_PUBLISHER_BUILD",
                                 os.path.join(tempfile.gettempdir(), "stowline-publisher-build"))

# The queries the program can send, as the check names them, and the manifest the service
# maps each to when the site has it.
QUERIES = {"os=Vista is64bit=0": "Vista-0", "os=Windows is64bit=0": "Windows-0",
           "os=Windows is64bit=1": "Windows-1"}
KINDS = list(QUERIES.values()) + ["default"]
OPENS = "would open"
NOT_PINNED = "would refuse: .*trusted publishers.*"
MISMATCH = "would refuse: .*SHA-256 is not the one the manifest pins.*"
NO_OWN = r"would refuse: no manifest of its own \(answered by default\.xml\)"
SHORT = "public, max-age=60"
IMMUTABLE = "public, max-age=31536000, immutable"
LINE = re.compile(r"^(os=\w+ is64bit=[01]): (\S+?)(?: -> (\S+))?: (.*)$")


def installer_name(kind, versioned=True):
    """Each kind of computer gets an installer of its own name, so that the lines show
    which manifest answered; versioned as the service's rule reads it, or not."""
    return "stowinstaller-%s%s.exe" % (kind.lower(), "-2.4.1" if versioned else "")


def configuration_with(old, new):
    """A copy of publish/nginx with one line of stowline-locations.conf changed."""
    folder = tempfile.mkdtemp(prefix="stowline-nginx-variant-")
    variant = os.path.join(folder, "nginx")
    shutil.copytree(CONFIGURATION, variant)
    path = os.path.join(variant, "stowline-locations.conf")
    with open(path) as f:
        text = f.read()
    if text.count(old) != 1:
        raise RuntimeError("stowline-locations.conf has no single %r" % old)
    with open(path, "w") as f:
        f.write(text.replace(old, new))
    return folder, variant


@dataclasses.dataclass(frozen=True)
class Release:
    """One release: served is the fixture under dl/ and pinned the one whose digest the
    manifests name; missing lists manifests left out; copies_default the kinds whose
    manifest is a copy of the default one, written a minute earlier; offers_nothing the
    kinds whose manifest offers no installer; header (old line, new line) changes the
    served configuration; versioned: the installers' names carry a version. site and
    served_verdicts: the expected verdict of each query (a pattern), from the folder and
    from nginx; a query not named would open."""
    name: str
    served: str = "signed"
    pinned: str = "signed"
    missing: tuple = ()
    copies_default: tuple = ()
    offers_nothing: tuple = ()
    header: tuple | None = None
    versioned: bool = True
    site: dict = dataclasses.field(default_factory=dict)
    served_verdicts: dict = dataclasses.field(default_factory=dict)


WRONG_INSTALLER_HEADER = ('the installer\'s Cache-Control is "%s", not "%s"'
                          % (re.escape(SHORT), re.escape(IMMUTABLE)))

RELEASES = [
    Release(name="good_release_passes"),
    Release(name="good_release_with_unversioned_names_passes", versioned=False),
    Release(name="installer_signed_by_a_publisher_not_in_the_list",
            served="foreign", pinned="foreign",
            site={q: NOT_PINNED for q in QUERIES},
            served_verdicts={q: NOT_PINNED for q in QUERIES}),
    Release(name="installer_whose_digest_is_not_the_pinned_one",
            served="older",
            site={q: MISMATCH for q in QUERIES}, served_verdicts={q: MISMATCH for q in QUERIES}),
    Release(name="missing_per_computer_manifest",
            missing=("Vista-0",),
            site={"os=Vista is64bit=0": NO_OWN}, served_verdicts={"os=Vista is64bit=0": NO_OWN}),
    # Served, the default's answer is told by its bytes and ETag (the file's time and size):
    # a copy of it written at another time counts as the kind's own.
    Release(name="per_computer_manifest_that_is_a_copy_of_the_default_passes",
            copies_default=("Windows-0",)),
    Release(name="manifest_offering_nothing_shows_its_error_text",
            offers_nothing=("Vista-0",),
            site={"os=Vista is64bit=0": r"no installer offered \(error text shown: Vista is "
                                        r"no longer supported\.\)"},
            served_verdicts={"os=Vista is64bit=0": r"no installer offered \(error text shown: "
                                                   r"Vista is no longer supported\.\)"}),
    Release(name="versioned_installer_served_as_short_lived",
            header=('add_header Cache-Control "public, max-age=31536000, immutable";',
                    'add_header Cache-Control "public, max-age=60";'),
            served_verdicts={q: "would open, but refused: " + WRONG_INSTALLER_HEADER
                             for q in QUERIES}),
    Release(name="manifest_served_without_cache_control",
            header=('    add_header Cache-Control "public, max-age=60";\n'
                    '    try_files', '    try_files'),
            served_verdicts={q: 'would open, but refused: the manifest\'s Cache-Control is '
                                'missing, not "%s"' % re.escape(SHORT) for q in QUERIES}),
]


def run(*command, env=None):
    result = subprocess.run(command, capture_output=True, text=True, env=env)
    if result.returncode != 0:
        raise RuntimeError("%s failed (exit %d):\n%s" % (command[0], result.returncode,
                                                         (result.stdout + result.stderr)[-3000:]))


def root_entry(authority):
    """The publisher-list entry of an authority's root certificate."""
    der = subprocess.run(["openssl", "x509", "-in", authority.root_pem, "-outform", "DER"],
                         capture_output=True, check=True).stdout
    return "sha256:" + hashlib.sha256(der).hexdigest()


class Fixtures:
    """Two publishers whose roots the machine trusts, the build's list naming the first;
    installers signed by each, and an older one of the first; the HTTPS certificate of the
    manifest host."""

    def __init__(self, folder):
        self.folder = folder
        self.publisher = Authority(os.path.join(folder, "publisher"), "Stowline Test")
        other = Authority(os.path.join(folder, "other"), "Another Publisher")
        self.trust_store = os.path.join(folder, "trusted.pem")
        with open(self.trust_store, "w") as out:
            for authority in (self.publisher, other):
                with open(authority.root_pem) as f:
                    out.write(f.read())
        self.signed = self.publisher.sign(pe_image(64 * 1024))
        self.older = self.publisher.sign(pe_image(48 * 1024), "older.exe")
        self.foreign = other.sign(pe_image(64 * 1024), "foreign.exe")
        self.server = self.publisher.server_certificate(MANIFEST_HOST)

    def file(self, name):
        """A fixture as a file (make-manifest.py reads the installer from disk)."""
        path = os.path.join(self.folder, name + ".exe")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(getattr(self, name))
        return path


def build_with_publishers(entry):
    """release-check and the program, built as a publisher builds them: this project's
    options with the publisher list set. Returns (release-check, program)."""
    configure = ('source "%s/scripts/lib/configure.sh" && configure_build "$0" '
                 '-DSTOWLINE_TRUSTED_PUBLISHERS="$1" -DSTOWLINE_TESTS=OFF -DSTOWLINE_BENCH=OFF'
                 % ROOT)
    run("bash", "-c", configure, PUBLISHER_BUILD, entry)
    run("cmake", "--build", PUBLISHER_BUILD, "-j", "4", "--target", "release-check",
        "stowline-setup")
    return (os.path.join(PUBLISHER_BUILD, "tools", "release-check"),
            os.path.join(PUBLISHER_BUILD, "app", "stowline-setup"))


# The test's handler for installers: opens the file, as a handler does, and records the
# path it was asked to open.
RECORDER = "#!/bin/sh\n: < \"$1\"\nprintf '%%s\\n' \"$1\" >> '%s'\n"


class ReleaseCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="stowline-release-check-")
        cls.fixtures = Fixtures(cls.folder)
        try:
            cls.tool, cls.program = build_with_publishers(root_entry(cls.fixtures.publisher))
        except RuntimeError as error:
            shutil.rmtree(cls.folder, ignore_errors=True)
            raise AssertionError("the build with a publisher list could not be made: %s"
                                 % error) from None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def publish(self, release, scheme, through_proxy=False):
        """nginx serving the release with the addresses of its scheme, on its port or, for a
        client that reaches nginx as its proxy, on none; returns (nginx, base)."""
        configuration = CONFIGURATION
        if release.header:
            variant_folder, configuration = configuration_with(*release.header)
            self.addCleanup(shutil.rmtree, variant_folder, ignore_errors=True)
        nginx = NginxService(self.fixtures.server if scheme == "https" else None,
                             configuration=configuration)
        self.addCleanup(nginx.close)
        port = nginx.https_port if scheme == "https" else nginx.http_port
        base = "%s://%s" % (scheme, MANIFEST_HOST) + ("" if through_proxy else ":%d" % port)
        documents = {}
        for kind in reversed(KINDS):  # the default first, for the copies of it
            name = installer_name(kind, release.versioned)
            nginx.put("dl/" + name, getattr(self.fixtures, release.served))
            if kind in release.missing:
                continue
            if kind in release.copies_default:
                document = documents["default"]
            elif kind in release.offers_nothing:
                document = manifest("nothing", "Demo Product", "Vista is no longer supported.")
            else:
                document = subprocess.run(
                    [sys.executable, MAKE_MANIFEST, "--url", base + "/dl/" + name,
                     "--installer", self.fixtures.file(release.pinned),
                     "--description", "Demo Product"],
                    capture_output=True, check=True).stdout
            documents[kind] = document
            nginx.put("manifests/%s.xml" % kind, document)
            if kind in release.copies_default:
                path = os.path.join(nginx.root, "manifests", kind + ".xml")
                earlier = os.stat(path).st_mtime - 60
                os.utime(path, (earlier, earlier))
        return nginx, base

    def check(self, tool, *arguments, env=None):
        """(exit status, {query: (source, installer address, verdict)}, output)."""
        result = subprocess.run([tool, *arguments], capture_output=True, text=True,
                                env=dict(os.environ, SSL_CERT_FILE=self.fixtures.trust_store,
                                         **(env or {})))
        lines = {}
        for line in result.stdout.splitlines():
            found = LINE.match(line)
            if found:
                lines[found.group(1)] = found.group(2, 3, 4)
        return result.returncode, lines, result.stdout + result.stderr

    def assert_verdicts(self, status, lines, output, expected, release):
        """Every query has its line, with its expected verdict and the installer its own
        manifest names (or the default's where the release has none); the status follows."""
        self.assertEqual(sorted(lines), sorted(QUERIES), output)
        for query, kind in QUERIES.items():
            verdict = expected.get(query, OPENS)
            self.assertRegex(lines[query][2], "^(%s)$" % verdict, output)
            if lines[query][1] is not None:
                answered = ("default" if kind in release.missing + release.copies_default
                            else kind)
                self.assertEqual(urllib.parse.urlsplit(lines[query][1]).path,
                                 "/dl/" + installer_name(answered, release.versioned), output)
        passed = all(lines[q][2] == OPENS for q in QUERIES)
        self.assertEqual(status, 0 if passed else 1, output)
        self.assertIn("release check passed" if passed else "release check failed", output)

    def run_release(self, release):
        for scheme in ("http", "https"):
            with self.subTest(scheme=scheme):
                nginx, base = self.publish(release, scheme)
                status, lines, output = self.check(self.tool, "--site", nginx.root)
                self.assert_verdicts(status, lines, output, release.site, release)
                for query, kind in QUERIES.items():
                    self.assertEqual(lines[query][0], "manifests/%s.xml"
                                     % ("default" if kind in release.missing else kind), output)
                port = urllib.parse.urlsplit(base).port
                arguments = ["--url", base, "--resolve", "%s:%d:127.0.0.1" % (MANIFEST_HOST, port)]
                if scheme == "https":
                    arguments += ["--cacert", self.fixtures.publisher.root_pem]
                status, lines, output = self.check(self.tool, *arguments)
                self.assert_verdicts(status, lines, output, release.served_verdicts, release)
                for query in QUERIES:
                    self.assertTrue(lines[query][0].startswith(base + "/dl/wininstaller.php?"),
                                    output)
                if scheme == "http":
                    self.check_program_agrees(nginx, lines)

    def check_program_agrees(self, nginx, lines):
        """The program of the same build, run on the same service: it opens the installer
        exactly when the check's line for the query it sent says it would."""
        if "DISPLAY" not in os.environ:
            self.fail("the program's run needs an X display (DISPLAY is not set)")
        home = Home()
        self.addCleanup(home.remove)
        launches = os.path.join(home.path, "launched")
        recorder = os.path.join(home.path, "record-launch")
        with open(recorder, "w") as f:
            f.write(RECORDER % launches)
        os.chmod(recorder, stat.S_IRWXU)
        desktop = desktop_environment(os.path.join(home.path, "desktop"), recorder + " %f")
        first = len(nginx.requests())
        program = Run(program_environment(home, nginx.http_port,
                                          dict(desktop, SSL_CERT_FILE=self.fixtures.trust_store)),
                      command=(self.program,))
        self.assertEqual(program.wait(), EXIT_STATUS)
        self.assertGreater(len(nginx.requests()), first, "the program asked nothing: %s"
                           % program.stderr.decode(errors="replace"))
        asked = urllib.parse.parse_qs(urllib.parse.urlsplit(nginx.requests()[first]).query)
        query = "os=%s is64bit=%s" % (asked["os"][0], asked["is64bit"][0])
        opened = home.files() == ["stowinstaller.exe"]
        self.assertEqual(opened, lines[query][2].startswith(OPENS),
                         "the program %s the installer; the check said %r"
                         % ("kept" if opened else "did not keep", lines[query][2]))
        if opened:
            program_launched = wait_for_file(launches)
            self.assertTrue(program_launched, "the program kept the installer but did not open it")

    def test_the_build_without_a_list_opens_any_trusted_signer(self):
        release = next(r for r in RELEASES if r.served == "foreign")
        nginx, _ = self.publish(release, "http")
        status, lines, output = self.check(RELEASE_CHECK, "--site", nginx.root)
        self.assert_verdicts(status, lines, output, {}, release)

    def test_without_an_address_the_build_asks_its_own_service(self):
        release = next(r for r in RELEASES if r.name == "good_release_passes")
        nginx, base = self.publish(release, "http", through_proxy=True)
        status, lines, output = self.check(
            self.tool, env={"http_proxy": "http://127.0.0.1:%d" % nginx.http_port,
                            "no_proxy": ""})
        self.assert_verdicts(status, lines, output, {}, release)
        # Each query the program can send, then the one without a query, answered by the
        # default manifest, against which the others are told apart.
        self.assertEqual([r for r in nginx.requests() if "wininstaller" in r],
                         [base + "/dl/wininstaller.php?os=%s&is64bit=%s" % tuple(
                             re.findall(r"=(\w+)", query)) for query in QUERIES]
                         + [base + "/dl/wininstaller.php"])

    def test_usage_errors_exit_2_with_a_message(self):
        site = tempfile.mkdtemp(prefix="stowline-site-")
        self.addCleanup(shutil.rmtree, site, ignore_errors=True)
        cases = [
            ("an option without its value", ["--site"]),
            ("an unknown option", ["--sites", site]),
            ("a folder and an address", ["--site", site, "--url", "http://127.0.0.1:1"]),
            ("a folder with a CA file", ["--site", site, "--cacert", __file__]),
            ("a folder that is not there", ["--site", os.path.join(site, "none")]),
            ("an address that is no HTTP", ["--url", "ftp://" + MANIFEST_HOST]),
            ("an address with a path", ["--url", "http://%s/dl/" % MANIFEST_HOST + "x"]),
            ("an option twice", ["--url", "http://a", "--url", "http://b"]),
            ("a CA file that is not there", ["--cacert", os.path.join(site, "none.pem")]),
        ]
        for fault, arguments in cases:
            with self.subTest(fault):
                result = subprocess.run([RELEASE_CHECK, *arguments], capture_output=True,
                                        text=True)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn("usage: release-check", result.stderr)
                self.assertEqual(result.stdout, "")


for release in RELEASES:
    setattr(ReleaseCheck, "test_" + release.name,
            lambda self, release=release: self.run_release(release))

if __name__ == "__main__":
    unittest.main()
