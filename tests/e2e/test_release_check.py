"""The publisher's release check (tools/release-check) on one table of release sites, good ones
and the faults publishers really make. Each site is served by nginx with the shipped
configuration on 127.0.0.1, once with http:// and once with https:// installer addresses, and
checked from its folder (which the check serves itself) and as served; beside it the Linux
program of the same build runs against the same served site. The check's verdict for the query
the program sent must be what the program did, and each refusal must name its fault. Program
and served check reach the service's name, which is not in DNS, through one proxy that knows
only that name (any other is answered as a failed lookup, 502)."""

import dataclasses
import hashlib
import http.client
import http.server
import os
import re
import shutil
import stat
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from stowline_testing.harness import (EXIT_STATUS, RELEASE_CHECK, Home, Run, program_environment,
                                      wait_for_file, with_system_trust_store)
from stowline_testing.localservice import (MANIFEST_HOST, Authority, _tunnel, desktop_environment,
                                           manifest, pe_image, send, sha256_hex)
from stowline_testing.nginxservice import CONFIGURATION, NginxService

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SIGNING_FIXTURES = os.path.join(ROOT, "tests", "make_signing_fixtures.sh")
# Where the build with a publisher list goes (RELEASE_CHECK is the test build's, without one).
PUBLISHER_BUILD = os.environ.get("STOWLINE_PUBLISHER_BUILD",
                                 os.path.join(tempfile.gettempdir(), "stowline-publisher-build"))

QUERIES = {"os=Vista is64bit=0": "Vista-0", "os=Windows is64bit=0": "Windows-0",
           "os=Windows is64bit=1": "Windows-1"}
KINDS = list(QUERIES.values()) + ["default"]
OPENS = "would open"
LINE = re.compile(r"^(os=\w+ is64bit=[01]): (.*?)(?: -> (.*?))?: (would (?:open|refuse: .*))$")
VERSIONED = "stowinstaller-2.4.1.exe"


@dataclasses.dataclass(frozen=True)
class Site:
    """One release site. installer: the Installer text, with {scheme} and {host} filled in;
    fixture: the file uploaded under dl/ as uploaded (None: nothing uploaded), pinned: the
    fixture whose digest the manifests name (None: no pin); missing: manifests left out;
    copies_default: kinds whose manifest is the default's bytes; offers_nothing: kinds offered
    no installer; write: how each manifest's bytes are changed; mode: the uploaded file's
    permissions; served_config: (old, new) for stowline-locations.conf as served (the folder
    is always checked with the shipped one), link: (name, target) of a link under dl/.
    verdicts maps a query to its verdict pattern (the others would open); warnings are the
    patterns of the warning lines, site_warnings those from the folder where they differ."""
    name: str
    installer: str = "{scheme}://{host}/dl/" + VERSIONED
    fixture: str | None = "signed"
    upload_as: str = VERSIONED
    pinned: str | None = "signed"
    missing: tuple = ()
    copies_default: tuple = ()
    offers_nothing: tuple = ()
    write: object = None
    mode: int | None = None
    served_config: tuple | None = None
    link: tuple | None = None
    stagger: bool = False
    verdicts: dict = dataclasses.field(default_factory=dict)
    warnings: tuple = ()
    site_warnings: tuple | None = None


def every(pattern):
    return {query: pattern for query in QUERIES}


def bom_and_crlf(document):
    return b"\xef\xbb\xbf" + document.replace(b"\n", b"\r\n")


def over_the_limit(document):
    """The manifest padded past 64 KiB with a comment, as a generator gone wrong writes it."""
    return document.replace(b"<Manifest>", b"<Manifest><!--" + b"x" * (70 * 1024) + b"-->")


def address_on_its_own_line(document):
    return re.sub(rb"<Installer>(.*?)</Installer>", rb"<Installer>\n  \1\n</Installer>", document)


LATEST = "stowinstaller-latest.exe"
REDIRECT = ("# Nothing else is served.",
            "location = /dl/%s {\n    return 302 $scheme://$host/dl/%s;\n}\n"
            "# Nothing else is served." % (LATEST, VERSIONED))
UNVERSIONED = r"warning: .*/dl/stowinstaller\.exe: the installer's name carries no version.*"

SITES = [
    Site("good_release_opens_everywhere"),
    Site("bom_and_crlf_manifests_open", write=bom_and_crlf),
    Site("name_written_with_percent_20_opens",
         installer="{scheme}://{host}/dl/stow%20installer-2.4.1.exe",
         upload_as="stow installer-2.4.1.exe"),
    Site("latest_name_redirected_to_the_versioned_file_opens",
         installer="{scheme}://{host}/dl/" + LATEST, served_config=REDIRECT,
         link=(LATEST, VERSIONED),
         site_warnings=(r"warning: .*/dl/stowinstaller-latest\.exe: the installer's name "
                        r"carries no version.*",)),
    Site("release_written_across_a_second_opens", copies_default=("Windows-0",), stagger=True),
    Site("one_kinds_manifest_missing_opens_the_defaults_installer", missing=("Windows-1",),
         warnings=(r"warning: os=Windows is64bit=1: answered by the default manifest "
                   r"\(/manifests/default\.xml\) while other kinds have their own.*",)),
    Site("unversioned_name_opens_with_a_warning", installer="{scheme}://{host}/dl/stowinstaller.exe",
         upload_as="stowinstaller.exe", warnings=(UNVERSIONED,)),
    Site("misspelt_host", installer="{scheme}://downlods.stowline.example/dl/" + VERSIONED,
         verdicts=every(r"would refuse: .*downlods\.stowline\.example.*")),
    Site("ftp_address", installer="ftp://{host}/dl/" + VERSIONED,
         verdicts=every(r"would refuse: .*only http and https.*ftp.*")),
    Site("address_without_a_host", installer="{scheme}:///dl/" + VERSIONED,
         verdicts=every(r"would refuse: .*names no host.*")),
    Site("manifest_over_the_limit", write=over_the_limit,
         verdicts=every(r"would refuse: .*over the program's limit of 64 KiB.*")),
    Site("name_with_a_space", installer="{scheme}://{host}/dl/stow installer-2.4.1.exe",
         upload_as="stow installer-2.4.1.exe",
         verdicts=every(r"would refuse: .*holds a space; write it as %20.*")),
    Site("address_with_white_space_around_it", write=address_on_its_own_line,
         verdicts=every(r"would refuse: .*white space around it.*")),
    Site("installer_never_uploaded", fixture=None,
         verdicts=every(r"would refuse: .*HTTP 404 for the installer.*")),
    Site("installer_unreadable_by_nginx", mode=0,
         verdicts=every(r"would refuse: .*HTTP 403 for the installer \(it cannot read the file\).*")),
    Site("signer_expired_without_a_timestamp", fixture="expired", pinned="expired",
         verdicts=every(r"would refuse: .*expired.*timestamp.*")),
    Site("signer_not_in_the_builds_list", fixture="foreign", pinned="foreign",
         verdicts=every(r"would refuse: .*not one of the build's trusted publishers.*")),
    Site("signer_under_an_untrusted_root", fixture="untrusted", pinned="untrusted",
         verdicts=every(r"would refuse: .*root certificate is not trusted.*")),
    Site("digest_not_the_pinned_one", fixture="older", pinned="signed",
         verdicts=every(r"would refuse: .*SHA-256 is not the one the manifest pins.*")),
    Site("manifest_offering_nothing", offers_nothing=("Vista-0",),
         verdicts={"os=Vista is64bit=0": r"would refuse: the manifest offers no installer \(the "
                                         r"program shows its Error text: Vista is no longer "
                                         r"supported\.\)"}),
]


class QuietServer(http.server.ThreadingHTTPServer):
    """Clients that hang up early (a refused transfer) are no error of the test's."""

    def handle_error(self, request, client_address):
        pass


class Forwarder:
    """The proxy that the program and the served check reach the service through: requests
    and tunnels for MANIFEST_HOST (any port) go to nginx's HTTP and HTTPS servers; any other
    name is answered as by a proxy whose lookup failed."""

    def __init__(self, nginx):
        self.closing = threading.Event()
        forwarder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                target = urllib.parse.urlsplit(self.path)
                if target.hostname != MANIFEST_HOST:
                    send(self, 502, b"no such host: %s" % (target.hostname or "").encode())
                    return
                upstream = http.client.HTTPConnection("127.0.0.1", nginx.http_port)
                upstream.request("GET", target.path + ("?" + target.query if target.query else ""),
                                 headers={"Host": target.netloc})
                answer = upstream.getresponse()
                body = answer.read()
                upstream.close()
                self.send_response(answer.status)
                for name, value in answer.getheaders():
                    if name.lower() not in ("connection", "content-length", "server", "date"):
                        self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_CONNECT(self):
                if self.path.rpartition(":")[0] != MANIFEST_HOST:
                    send(self, 502, b"no such host")
                    return
                _tunnel(self, forwarder, nginx.https_port)

            def log_message(self, *args):
                pass

        self.server = QuietServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()


def run(*command, env=None):
    result = subprocess.run(command, capture_output=True, text=True, env=env)
    if result.returncode != 0:
        raise RuntimeError("%s failed (exit %d):\n%s" % (command[0], result.returncode,
                                                         (result.stdout + result.stderr)[-3000:]))


def certificate_entry(pem):
    """The publisher-list entry of a certificate."""
    der = subprocess.run(["openssl", "x509", "-in", pem, "-outform", "DER"],
                         capture_output=True, check=True).stdout
    return "sha256:" + hashlib.sha256(der).hexdigest()


def sign(image, chain, key, folder, name):
    unsigned = os.path.join(folder, "unsigned-" + name)
    signed = os.path.join(folder, name)
    with open(unsigned, "wb") as f:
        f.write(image)
    run("osslsigncode", "sign", "-certs", chain, "-key", key, "-h", "sha256",
        "-n", "Stowline Installer", "-in", unsigned, "-out", signed)
    with open(signed, "rb") as f:
        return f.read()


class Fixtures:
    """The build's publisher (listed, its root trusted), a signer the machine trusts but the
    list does not name, one under a root nobody trusts, an installer signed without a
    timestamp by a certificate that expired in 2021 (the project's signing fixtures, listed by
    their root), an older build of the publisher's; the HTTPS certificate of the host."""

    def __init__(self, folder):
        self.publisher = Authority(os.path.join(folder, "publisher"), "Stowline Test")
        other = Authority(os.path.join(folder, "other"), "Another Publisher")
        nobody = Authority(os.path.join(folder, "nobody"), "Nobody Trusts")
        signing = os.path.join(folder, "signing")
        run("bash", SIGNING_FIXTURES, signing)
        self.trust_store = os.path.join(folder, "trusted.pem")
        with open(self.trust_store, "w") as out:
            for path in (self.publisher.root_pem, other.root_pem,
                         os.path.join(signing, "trusted.pem")):
                with open(path) as f:
                    out.write(f.read())
        self.publishers = ";".join(certificate_entry(pem) for pem in (
            self.publisher.root_pem, os.path.join(signing, "root.pem")))
        self.signed = self.publisher.sign(pe_image(64 * 1024))
        self.older = self.publisher.sign(pe_image(48 * 1024), "older.exe")
        self.foreign = other.sign(pe_image(64 * 1024), "foreign.exe")
        self.untrusted = nobody.sign(pe_image(64 * 1024), "untrusted.exe")
        try:
            self.expired = sign(pe_image(64 * 1024), os.path.join(signing, "expired-leaf-chain.pem"),
                                os.path.join(signing, "expired-leaf.key"), folder, "expired.exe")
        except RuntimeError as error:
            raise AssertionError("the installer signed by an expired certificate cannot be "
                                 "made: %s" % error) from None
        self.server = self.publisher.server_certificate(MANIFEST_HOST)


def build_with_publishers(entries):
    """release-check and the program, built as a publisher builds them: this project's
    options with the publisher list set. Returns (release-check, program)."""
    configure = ('source "%s/scripts/lib/configure.sh" && configure_build "$0" '
                 '-DSTOWLINE_TRUSTED_PUBLISHERS="$1" -DSTOWLINE_TESTS=OFF -DSTOWLINE_BENCH=OFF'
                 % ROOT)
    run("bash", "-c", configure, PUBLISHER_BUILD, entries)
    run("cmake", "--build", PUBLISHER_BUILD, "-j", "4", "--target", "release-check",
        "stowline-setup")
    return (os.path.join(PUBLISHER_BUILD, "tools", "release-check"),
            os.path.join(PUBLISHER_BUILD, "app", "stowline-setup"))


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


# The test's handler for installers: reads the file it was asked to open, as a real handler
# does (the program waits for that), and records its digest.
RECORDER = "#!/bin/sh\ndigest=$(sha256sum < \"$1\" | cut -d' ' -f1)\nprintf '%%s\\n' \"$digest\" >> '%s'\n"


class ReleaseCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="stowline-release-check-")
        try:
            cls.fixtures = Fixtures(cls.folder)
            cls.tool, cls.program = build_with_publishers(cls.fixtures.publishers)
        except (RuntimeError, AssertionError) as error:
            shutil.rmtree(cls.folder, ignore_errors=True)
            raise AssertionError("the fixtures or the build with a publisher list could not "
                                 "be made: %s" % error) from None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def publish(self, site, scheme):
        """nginx serving the site with addresses of the scheme, and the proxy to it."""
        configuration = CONFIGURATION
        if site.served_config:
            variant_folder, configuration = configuration_with(*site.served_config)
            self.addCleanup(shutil.rmtree, variant_folder, ignore_errors=True)
        nginx = NginxService(self.fixtures.server, configuration=configuration)
        self.addCleanup(nginx.close)
        if site.fixture:
            nginx.put("dl/" + site.upload_as, getattr(self.fixtures, site.fixture))
            if site.mode is not None:
                os.chmod(os.path.join(nginx.root, "dl", site.upload_as), site.mode)
        if site.link:
            os.symlink(site.link[1], os.path.join(nginx.root, "dl", site.link[0]))
        installer = site.installer.format(scheme=scheme, host=MANIFEST_HOST)
        pin = sha256_hex(getattr(self.fixtures, site.pinned)) if site.pinned else None
        # No Error text: a refusing program ends without a box to wait for.
        default = manifest(installer, "Demo Product", None, sha256=pin)
        moment = time.time() - 100
        for number, kind in enumerate(reversed(KINDS)):  # the default first
            if kind in site.missing:
                continue
            document = default
            if kind in site.offers_nothing:
                document = manifest("nothing", "Demo Product", "Vista is no longer supported.")
            elif kind not in site.copies_default and kind != "default":
                document = default.replace(b"<Description>Demo Product",
                                           b"<Description>Demo Product for " + kind.encode())
            nginx.put("manifests/%s.xml" % kind, site.write(document) if site.write else document)
            if site.stagger:  # a second apart, one a copy of the default
                path = os.path.join(nginx.root, "manifests", kind + ".xml")
                os.utime(path, (moment + number, moment + number))
        forwarder = Forwarder(nginx)
        self.addCleanup(forwarder.close)
        return nginx, forwarder

    def check(self, *arguments, proxy=None, tool=None):
        """(exit status, {query: (installer address, verdict)}, warnings, output)."""
        env = dict(os.environ, SSL_CERT_FILE=self.fixtures.trust_store)
        for name in ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                     "no_proxy", "NO_PROXY"):
            env.pop(name, None)
        if proxy:
            env.update(http_proxy=proxy.url, https_proxy=proxy.url)
        result = subprocess.run([tool or self.tool, *arguments], capture_output=True, text=True,
                                env=env)
        lines = {}
        for line in result.stdout.splitlines():
            found = LINE.match(line)
            if found:
                lines[found.group(1)] = found.group(3, 4)
        warnings = [line for line in result.stdout.splitlines() if line.startswith("warning:")]
        return result.returncode, lines, warnings, result.stdout + result.stderr

    def assert_check(self, site, result, warnings_expected):
        status, lines, warnings, output = result
        self.assertEqual(sorted(lines), sorted(QUERIES), output)
        for query in QUERIES:
            self.assertRegex(lines[query][1], "^(%s)$" % site.verdicts.get(query, OPENS), output)
        for pattern in warnings_expected:
            self.assertTrue(any(re.fullmatch(pattern, w) for w in warnings),
                            "no warning %r:\n%s" % (pattern, output))
        self.assertEqual([w for w in warnings
                          if not any(re.fullmatch(p, w) for p in warnings_expected)], [], output)
        self.assertIn("note: the check walks the Linux build's road; on Windows", output)
        passed = all(lines[q][1] == OPENS for q in QUERIES)
        self.assertEqual(status, 0 if passed else 1, output)

    def run_site(self, site):
        for scheme in ("http", "https"):
            with self.subTest(scheme=scheme):
                nginx, forwarder = self.publish(site, scheme)
                from_folder = self.check("--site", nginx.root)
                self.assert_check(site, from_folder, site.warnings if site.site_warnings is None
                                  else site.site_warnings)
                served_arguments = (["--url", "https://" + MANIFEST_HOST, "--cacert",
                                     self.fixtures.publisher.root_pem]
                                    if scheme == "https" else [])
                served = self.check(*served_arguments, proxy=forwarder)
                self.assert_check(site, served, site.warnings)
                self.check_program_agrees(nginx, forwarder, scheme, site.fixture, from_folder[1],
                                          served[1])

    def check_program_agrees(self, nginx, forwarder, scheme, fixture, *check_lines):
        """The program of the same build, run on the same service: it opens the installer
        exactly when each check's line for the query it sent says it would."""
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
        command = (self.program,)
        if scheme == "https":  # its transfers trust the system's store only
            command = with_system_trust_store(self.fixtures.trust_store, [self.program])
            if command is None:
                self.fail("the program's HTTPS run puts the test roots into the system's trust "
                          "store in a mount namespace of its own, which this machine cannot "
                          "make (run as root with unshare)")
        first = len(nginx.requests())
        port = int(forwarder.url.rpartition(":")[2])
        program = Run(program_environment(home, port, dict(
            desktop, SSL_CERT_FILE=self.fixtures.trust_store, https_proxy=forwarder.url)),
            command=command)
        self.assertEqual(program.wait(), EXIT_STATUS)
        asked = [r for r in nginx.requests()[first:] if "wininstaller.php" in r]
        self.assertTrue(asked, "the program asked nothing: %s"
                        % program.stderr.decode(errors="replace"))
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(asked[0]).query)
        query = "os=%s is64bit=%s" % (query["os"][0], query["is64bit"][0])
        opened = wait_for_file(launches) if home.files() == ["stowinstaller.exe"] else False
        if opened:
            with open(launches) as f:
                self.assertEqual(f.read().split(), [sha256_hex(getattr(self.fixtures, fixture))],
                                 "the program opened another file than the one served")
        for lines in check_lines:
            self.assertEqual(opened, lines[query][1] == OPENS,
                             "the program %s the installer; the check said %r"
                             % ("opened" if opened else "did not open", lines[query][1]))

    def test_the_build_without_a_list_opens_any_trusted_signer(self):
        site = next(s for s in SITES if s.fixture == "foreign")
        nginx, _ = self.publish(site, "http")
        self.assert_check(Site("any_trusted_signer"), self.check("--site", nginx.root,
                                                                 tool=RELEASE_CHECK), ())

    def test_a_name_not_in_dns_is_reached_through_resolve(self):
        """--url, --resolve and --cacert, for a service whose name is not in DNS yet."""
        for scheme in ("http", "https"):
            with self.subTest(scheme=scheme):
                nginx, _ = self.publish(Site("resolved"), scheme)
                port = nginx.https_port if scheme == "https" else nginx.http_port
                base = "%s://%s:%d" % (scheme, MANIFEST_HOST, port)
                installer = base + "/dl/" + VERSIONED
                for kind in KINDS:
                    nginx.put("manifests/%s.xml" % kind, manifest(
                        installer, "Demo Product", None, sha256=sha256_hex(self.fixtures.signed)))
                arguments = ["--url", base, "--resolve", "%s:%d:127.0.0.1" % (MANIFEST_HOST, port)]
                if scheme == "https":
                    arguments += ["--cacert", self.fixtures.publisher.root_pem]
                self.assert_check(Site("resolved"), self.check(*arguments), ())

    def test_without_an_address_the_build_asks_its_own_service(self):
        site = SITES[0]
        nginx, forwarder = self.publish(site, "http")
        self.assert_check(site, self.check(proxy=forwarder), ())
        # Each query the program can send, then the one without a query, which the default
        # manifest answers.
        self.assertEqual([r for r in nginx.requests() if "wininstaller" in r],
                         ["http://%s/dl/wininstaller.php?os=%s&is64bit=%s" % (
                             MANIFEST_HOST, *re.findall(r"=(\w+)", query)) for query in QUERIES]
                         + ["http://%s/dl/wininstaller.php" % MANIFEST_HOST])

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


for site in SITES:
    setattr(ReleaseCheck, "test_" + site.name, lambda self, site=site: self.run_site(site))

if __name__ == "__main__":
    unittest.main()
