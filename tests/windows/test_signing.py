"""scripts/sign-windows.sh as a publisher runs it: a test CA made here (tests/
make_signing_fixtures.sh), its code-signing certificate in a PKCS#12 file with a password,
and two local RFC 3161 services (stowline_testing.timestamp_service): one whose
certificate is issued under the publisher's root, and one under a root of its own, as a
public service's is. The script must sign, prove that the file verifies and that removing
the signature gives back the unsigned file byte for byte, and refuse when any of that fails,
leaving an earlier signed file at --out as it was.

SigningAnyPe works on a PE file made here and needs no Windows build;
SigningTheProduct signs build-windows/stowline-setup.exe (STOWLINE_WINDOWS_BUILD).
STOWLINE_VERIFY_SIGNATURE names the verify-signature tool for the script."""

import hashlib
import os
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest

from stowline_testing.localservice import pe_image
from stowline_testing.timestamp_service import TimestampService

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))

SCRIPT = os.path.join(ROOT, "scripts", "sign-windows.sh")
BUILD = os.environ.get("STOWLINE_WINDOWS_BUILD", os.path.join(ROOT, "build-windows"))
PASSWORD = "correct horse 7"


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def checksum_offset(image):
    return struct.unpack_from("<I", image, 0x3C)[0] + 24 + 64


def set_checksum(image, value):
    """image with the optional header's CheckSum field set to value."""
    changed = bytearray(image)
    struct.pack_into("<I", changed, checksum_offset(image), value)
    return bytes(changed)


def pe_checksum(image):
    """The PE checksum: 16-bit words summed with end-around carry, the field itself left
    out, plus the file's length."""
    skip = checksum_offset(image)
    padded = image + bytes(len(image) % 2)
    total = 0
    for index, (word,) in enumerate(struct.iter_unpack("<H", padded)):
        if skip <= 2 * index < skip + 4:
            continue
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(image)


class Signing:
    """What both classes share: the CA, the PKCS#12 files, the timestamp services and an
    osslsigncode that records its arguments."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="stowline-signing-")
        cls.certs = os.path.join(cls.folder, "certs")
        made = run(["bash", os.path.join(ROOT, "tests", "make_signing_fixtures.sh"), cls.certs])
        if made.returncode != 0:
            shutil.rmtree(cls.folder, True)
            raise AssertionError("making the test CA failed: " + made.stderr[-500:])
        cls.pkcs12 = cls.export_pkcs12("leaf", "intermediate.pem")
        # A signer under the root of the timestamping service below, not the publisher's.
        cls.other_pkcs12 = cls.export_pkcs12("other-leaf")
        cls.password_file = os.path.join(cls.folder, "password.txt")
        with open(cls.password_file, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(cls.password_file, 0o600)
        # Every osslsigncode call goes through a shim that writes down its arguments and
        # its environment.
        cls.shims = os.path.join(cls.folder, "bin")
        os.makedirs(cls.shims)
        cls.argument_log = os.path.join(cls.folder, "osslsigncode-arguments.txt")
        cls.environment_log = os.path.join(cls.folder, "osslsigncode-environment.txt")
        shim = os.path.join(cls.shims, "osslsigncode")
        with open(shim, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\nenv >>"%s"\nexec %s "$@"\n'
                    % (cls.argument_log, cls.environment_log, shutil.which("osslsigncode")))
        os.chmod(shim, os.stat(shim).st_mode | stat.S_IXUSR)
        # An osslsigncode that calls itself another version than Debian 12's, and a sudo and
        # an apt-get that write down each call and install nothing.
        cls.elsewhere = os.path.join(cls.folder, "bin-elsewhere")
        os.makedirs(cls.elsewhere)
        cls.install_log = os.path.join(cls.folder, "installs.txt")
        shims = {"osslsigncode": '[ "$1" != --version ] || { echo "osslsigncode 2.9, using:"; '
                                 'exit 0; }\nexec "%s" "$@"\n' % shim,
                 "sudo": 'echo "sudo $*" >>"%s"\nexit 1\n' % cls.install_log,
                 "apt-get": 'echo "apt-get $*" >>"%s"\nexit 1\n' % cls.install_log}
        for name, body in shims.items():
            path = os.path.join(cls.elsewhere, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)
        cls.tsa = TimestampService(cls.certs, cls.folder)
        # Its certificate chains to other-root.pem, as a public service's to a root of its own.
        cls.other_tsa = TimestampService(cls.certs, cls.folder, "other-tsa")

    @classmethod
    def export_pkcs12(cls, leaf, chain=None):
        """certs/LEAF.pem, its key and the chain file in a PKCS#12 file under PASSWORD."""
        path = os.path.join(cls.folder, leaf + ".p12")
        args = ["openssl", "pkcs12", "-export", "-in", os.path.join(cls.certs, leaf + ".pem"),
                "-inkey", os.path.join(cls.certs, leaf + ".key"),
                "-out", path, "-passout", "env:SIGNING_TEST_PASSWORD"]
        if chain:
            args += ["-certfile", os.path.join(cls.certs, chain)]
        exported = run(args, env=dict(os.environ, SIGNING_TEST_PASSWORD=PASSWORD))
        if exported.returncode != 0:
            shutil.rmtree(cls.folder, True)
            raise AssertionError("making the PKCS#12 file for %s failed: %s"
                                 % (leaf, exported.stderr[-500:]))
        return path

    @classmethod
    def tearDownClass(cls):
        cls.tsa.close()
        cls.other_tsa.close()
        shutil.rmtree(cls.folder, True)

    def sign(self, unsigned, password="environment", root="root.pem", tsa=None, tsa_root=None,
             pkcs12=None, shims=None, out=None):
        """Runs the script on the file unsigned, timestamped by the service tsa when given,
        with the programs in the folder shims first on PATH; returns (result, the signed
        file's path)."""
        out = out or os.path.join(self.work, "signed", "stowline-setup.exe")
        args = ["bash", SCRIPT, "--pkcs12", pkcs12 or self.pkcs12,
                "--root", os.path.join(self.certs, root), "--in", unsigned, "--out", out]
        env = dict(os.environ, PATH=os.pathsep.join([shims or self.shims, os.environ["PATH"]]),
                   no_proxy="127.0.0.1")
        env.pop("STOWLINE_SIGN_PASSWORD", None)
        if password == "file":
            args += ["--password-file", self.password_file]
        elif password is not None:
            env["STOWLINE_SIGN_PASSWORD"] = password if password != "environment" else PASSWORD
        if tsa:
            args += ["--timestamp", tsa.url]
        if tsa_root:
            args += ["--tsa-root", os.path.join(self.certs, tsa_root)]
        return run(args, env=env), out

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="case-", dir=self.folder)
        for log in (self.argument_log, self.environment_log):
            if os.path.exists(log):
                os.remove(log)

    def assert_signed_and_strippable(self, unsigned, result, out, timestamp_root=None):
        """timestamp_root: the root the file's timestamp chains to; None, not timestamped."""
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(unsigned, "rb") as f:
            before = f.read()
        with open(out, "rb") as f:
            signed = f.read()
        self.assertGreater(len(signed), len(before), "no signature was added")
        # Checked here too, not only by the script: the signature removed is the build.
        stripped = os.path.join(self.work, "stripped.exe")
        removed = run(["osslsigncode", "remove-signature", "-in", out, "-out", stripped])
        self.assertEqual(removed.returncode, 0, removed.stderr)
        with open(stripped, "rb") as f:
            self.assertTrue(f.read() == before, "the signature removed is not the unsigned build")
        verified = run(["osslsigncode", "verify", "-in", out,
                        "-CAfile", os.path.join(self.certs, "root.pem"),
                        "-TSA-CAfile", os.path.join(self.certs, timestamp_root or "root.pem")])
        self.assertEqual(verified.returncode, 0, verified.stdout)
        self.assertIn("Message digest algorithm  : SHA256", verified.stdout)
        self.assertEqual("Timestamp Server Signature verification: ok" in verified.stdout,
                         timestamp_root is not None, verified.stdout)
        with open(self.argument_log) as f:
            self.assertNotIn(PASSWORD, f.read(), "the password was on a command line")
        with open(self.environment_log) as f:
            self.assertFalse(PASSWORD in f.read(),
                             "osslsigncode got the password in its environment")


class SigningAnyPe(Signing, unittest.TestCase):
    def unsigned(self, image):
        path = os.path.join(self.work, "unsigned.exe")
        with open(path, "wb") as f:
            f.write(image)
        return path

    def a_build(self):
        """A PE file as the linker leaves it: the checksum field filled in."""
        image = pe_image(5000)
        return set_checksum(image, pe_checksum(image))

    def test_signed_file_verifies_and_strips_back_to_the_build(self):
        # Each row: how the password comes, the timestamping service if any, and the
        # --tsa-root given; the timestamp must then verify against that root (else --root).
        for password, service, tsa_root in (("environment", None, None), ("file", None, None),
                                            ("environment", "tsa", None),
                                            ("environment", "other_tsa", "other-root.pem")):
            with self.subTest(password=password, service=service, tsa_root=tsa_root):
                self.setUp()
                unsigned = self.unsigned(self.a_build())
                requests = {name: getattr(self, name).requests for name in ("tsa", "other_tsa")}
                tsa = getattr(self, service) if service else None
                result, out = self.sign(unsigned, password, tsa=tsa, tsa_root=tsa_root)
                self.assert_signed_and_strippable(unsigned, result, out,
                                                  (tsa_root or "root.pem") if tsa else None)
                for name, before in requests.items():
                    self.assertEqual(getattr(self, name).requests > before, name == service, name)

    def test_refusals_leave_no_signed_file(self):
        # Each row, named for the fault: what the script is given, and what it must say.
        build = self.a_build()
        cases = [
            ("wrong password", dict(password="not the password"), build, "signing failed"),
            ("no password", dict(password=None), build, "no password"),
            ("root of another publisher", dict(root="other-root.pem"), build,
             "verify-signature rejects"),
            ("no timestamping root file", dict(tsa_root="missing.pem"), build,
             "no timestamping root certificate"),
            ("timestamp under another root, --tsa-root not given", dict(tsa=self.other_tsa), build,
             "give the timestamping service's root with --tsa-root"),
            ("timestamp under another root than --tsa-root",
             dict(tsa=self.other_tsa, tsa_root="old-root.pem"), build,
             "ends neither at --root nor at --tsa-root"),
            # Our verifier, given both roots, accepts this signer; osslsigncode must not.
            ("signer under the timestamping root", dict(pkcs12=self.other_pkcs12, tsa=self.other_tsa,
                                                        tsa_root="other-root.pem"), build,
             "osslsigncode verify rejects"),
            ("build without a checksum", {}, set_checksum(build, 0),
             "not the unsigned build"),
            ("length not a multiple of 8", {}, build + b"\0\0\0", "not the unsigned build"),
        ]
        for name, options, image, message in cases:
            with self.subTest(name):
                self.setUp()
                result, out = self.sign(self.unsigned(image), **options)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(out), "a signed file was left")


    def test_refusals_leave_an_earlier_signed_file_as_it_was(self):
        # Each row, named for the fault, fails after --out already holds a signed file.
        build = self.a_build()
        gone = TimestampService(self.certs, self.folder, "tsa")
        gone.close()
        cases = [
            ("wrong password", dict(password="not the password"), build, "signing failed"),
            ("verification fails", dict(root="other-root.pem"), build, "verify-signature rejects"),
            ("timestamp service down", dict(tsa=gone), build, "signing failed"),
            ("signature removed is not the build", {}, set_checksum(build, 0),
             "not the unsigned build"),
        ]
        for name, options, image, message in cases:
            with self.subTest(name):
                self.setUp()
                first, out = self.sign(self.unsigned(build))
                self.assertEqual(first.returncode, 0, first.stderr)
                with open(out, "rb") as f:
                    earlier = f.read()
                result, _ = self.sign(self.unsigned(image), **options)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                with open(out, "rb") as f:
                    self.assertTrue(f.read() == earlier, "the earlier signed file was changed")
                self.assertEqual(os.listdir(os.path.dirname(out)), [os.path.basename(out)],
                                 "a temporary file was left beside --out")

    def test_out_that_is_a_folder_is_refused(self):
        # Each row: the --out given, a folder, and whether it exists (with a file signed
        # earlier in it) or not; neither is changed, nor anything made beside it.
        for name, exists in (("an existing folder", True),
                             ("a name ending in /", False)):
            with self.subTest(name):
                self.setUp()
                out = os.path.join(self.work, "signed") + ("" if exists else "/")
                if exists:
                    os.makedirs(out)
                    with open(os.path.join(out, "stowline-setup.exe"), "wb") as f:
                        f.write(b"signed earlier")
                result, _ = self.sign(self.unsigned(self.a_build()), out=out)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn("is a folder: give the signed file's path", result.stderr)
                self.assertEqual(sorted(os.listdir(self.work)),
                                 ["signed", "unsigned.exe"] if exists else ["unsigned.exe"])
                if exists:
                    self.assertEqual(os.listdir(out), ["stowline-setup.exe"])
                    with open(os.path.join(out, "stowline-setup.exe"), "rb") as f:
                        self.assertEqual(f.read(), b"signed earlier")

    def test_another_osslsigncode_is_used_and_nothing_is_installed(self):
        unsigned = self.unsigned(self.a_build())
        result, out = self.sign(unsigned, tsa=self.tsa, shims=self.elsewhere)
        self.assert_signed_and_strippable(unsigned, result, out, "root.pem")
        self.assertFalse(os.path.exists(self.install_log),
                         "the signing asked for a package: %s"
                         % (open(self.install_log).read() if os.path.exists(self.install_log)
                            else ""))

    def test_good_signing_replaces_an_earlier_file(self):
        first, out = self.sign(self.unsigned(self.a_build()))
        self.assertEqual(first.returncode, 0, first.stderr)
        image = pe_image(7000)
        newer = self.unsigned(set_checksum(image, pe_checksum(image)))
        result, out = self.sign(newer, tsa=self.tsa)
        self.assert_signed_and_strippable(newer, result, out, "root.pem")
        self.assertEqual(os.listdir(os.path.dirname(out)), [os.path.basename(out)])


class SigningTheProduct(Signing, unittest.TestCase):
    def test_product_signed_verifies_and_strips_back_to_the_build(self):
        product = os.path.join(BUILD, "stowline-setup.exe")
        if not os.path.isfile(product):
            self.fail("no Windows build in %s (run scripts/build-windows.sh)" % BUILD)
        with open(product, "rb") as f:
            before = hashlib.sha256(f.read()).hexdigest()
        result, out = self.sign(product, "file", tsa=self.tsa)
        self.assert_signed_and_strippable(product, result, out, "root.pem")
        with open(product, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), before,
                             "the unsigned build was changed")


if __name__ == "__main__":
    unittest.main()
