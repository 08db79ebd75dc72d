"""The installer check for named publishers on Windows' own verification, under 64-bit
Wine: publisher_check runs JudgeInstaller, as the program does with its
built-in list, on files signed by two publishers whose roots the prefix both trusts.

Wine's WinVerifyTrust accepts signatures under roots nobody trusts, so under Wine the
refusals below come from the publisher list alone; trusting both roots keeps every row
true on Windows as well."""

import hashlib
import os
import subprocess
import tempfile
import unittest

from stowline_testing import wine
from stowline_testing.localservice import Authority

PUBLISHER_CHECK = os.environ.get("STOWLINE_PUBLISHER_CHECK", "")
RECORDING_INSTALLER = os.environ.get("STOWLINE_RECORDING_INSTALLER", "")
TRUST_ROOT = os.environ.get("STOWLINE_TRUST_ROOT", "")


def der(pem, folder):
    path = os.path.join(folder, os.path.basename(pem) + ".der")
    subprocess.run(["openssl", "x509", "-in", pem, "-outform", "DER", "-out", path],
                   check=True, capture_output=True)
    return path


def entry(pem, folder):
    """The list entry that names the certificate in pem."""
    with open(der(pem, folder), "rb") as f:
        return "sha256:" + hashlib.sha256(f.read()).hexdigest()


def sign(unsigned, authority, extra_certs, out):
    """unsigned signed by authority's signer, with extra_certs (PEM files) added to the
    signature's certificates."""
    chain = out + ".chain.pem"
    with open(chain, "w") as f:
        for pem in [authority.signer_pem] + extra_certs:
            with open(pem) as part:
                f.write(part.read())
    subprocess.run(["osslsigncode", "sign", "-certs", chain, "-key", authority.signer_key,
                    "-h", "sha256", "-in", unsigned, "-out", out], check=True, capture_output=True)
    return out


class PublisherListUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for name, path in (("STOWLINE_PUBLISHER_CHECK", PUBLISHER_CHECK),
                           ("STOWLINE_RECORDING_INSTALLER", RECORDING_INSTALLER),
                           ("STOWLINE_TRUST_ROOT", TRUST_ROOT)):
            if not os.path.isfile(path):
                raise AssertionError("%s does not name a built program: %r" % (name, path))
        cls.folder = tempfile.mkdtemp(prefix="stowline-wine-publishers-")
        folder = cls.folder
        cls.publisher = Authority(os.path.join(folder, "publisher"), "Stowline Publisher")
        cls.other = Authority(os.path.join(folder, "other"), "Another Publisher")
        unsigned = RECORDING_INSTALLER
        cls.files = {
            "unsigned": unsigned,
            "publisher": sign(unsigned, cls.publisher, [], os.path.join(folder, "publisher.exe")),
            "other": sign(unsigned, cls.other, [], os.path.join(folder, "other.exe")),
            # The publisher's root travels with the other publisher's signature as a decoy.
            "other with decoy": sign(unsigned, cls.other, [cls.publisher.root_pem],
                                     os.path.join(folder, "decoy.exe")),
        }
        with open(cls.files["publisher"], "rb") as f:
            changed = bytearray(f.read())
        changed[0x400 + 64] ^= 0xFF  # in the first section, which the digest covers
        cls.files["publisher changed"] = os.path.join(folder, "changed.exe")
        with open(cls.files["publisher changed"], "wb") as f:
            f.write(changed)

        cls.prefix = wine.Prefix()
        for authority in (cls.publisher, cls.other):
            result = cls.prefix.run([TRUST_ROOT, wine.windows_path(der(authority.root_pem, folder))],
                                    capture_output=True, text=True)
            if result.returncode != 0:
                cls.prefix.remove()
                raise AssertionError("cannot trust a test root in the prefix: " + result.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.prefix.remove()
        subprocess.run(["rm", "-rf", cls.folder])

    def test_only_the_named_publishers_files_pass(self):
        publisher_signer = entry(self.publisher.signer_pem, self.folder)
        publisher_root = entry(self.publisher.root_pem, self.folder)
        other_root = entry(self.other.root_pem, self.folder)
        # Each row, named for what it stands for: the file, the list, the verdict.
        cases = [
            ("signer certificate named", "publisher", publisher_signer, True),
            ("root named", "publisher", publisher_root, True),
            ("second of two named", "publisher", other_root + ";" + publisher_root, True),
            ("nobody named: every trusted signer", "other", "", True),
            ("another trusted publisher", "other", publisher_root, False),
            ("named root only a decoy among the signature's certificates", "other with decoy",
             publisher_root, False),
            ("changed after signing", "publisher changed", publisher_signer, False),
            ("unsigned", "unsigned", publisher_root, False),
            ("malformed list", "publisher", "sha256:" + "g" * 64, False),
        ]
        for name, file, publishers, accepted in cases:
            with self.subTest(name):
                result = self.prefix.run([PUBLISHER_CHECK, wine.windows_path(self.files[file]),
                                          publishers], capture_output=True, text=True)
                self.assertEqual(result.returncode, 0 if accepted else 1,
                                 "%s: %s" % (name, result.stderr))


if __name__ == "__main__":
    unittest.main()
