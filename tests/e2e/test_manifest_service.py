"""The nginx configuration shipped to publishers (publish/nginx), run by a real nginx on
127.0.0.1 and asked over HTTP and HTTPS what the program and others could ask: which
manifest file each query gets, that nothing a client sends becomes a path, that the
installer is served as it is on disk, and how long a cache in front may keep each answer."""

import http.client
import os
import shutil
import socket
import ssl
import tempfile
import unittest

from stowline_testing.localservice import MANIFEST_HOST, Authority
from stowline_testing.nginxservice import NginxService

MANIFESTS = ("default", "Vista-0", "Windows-0", "Windows-1")
INSTALLER = bytes(range(256)) * 1024
INSTALLERS = ("stowinstaller.exe", "stowinstaller-2.4.1.exe", "stowinstaller-3f9a2c1b.exe",
              "stowinstaller-2.exe")

# (fault, request target, manifest served; None: nothing served but a 404). Every
# manifest's body is its own name.
QUERIES = [
    ("64-bit Windows gets its own", "/dl/wininstaller.php?os=Windows&is64bit=1", "Windows-1"),
    ("32-bit Windows gets its own", "/dl/wininstaller.php?os=Windows&is64bit=0", "Windows-0"),
    ("Vista gets its own", "/dl/wininstaller.php?os=Vista&is64bit=0", "Vista-0"),
    ("the keys in another order", "/dl/wininstaller.php?is64bit=1&os=Windows", "Windows-1"),
    ("a pairing never sent", "/dl/wininstaller.php?os=Vista&is64bit=1", "default"),
    ("an unknown class", "/dl/wininstaller.php?os=Linux&is64bit=1", "default"),
    ("no query", "/dl/wininstaller.php", "default"),
    ("a value missing", "/dl/wininstaller.php?os=Windows", "default"),
    ("an odd flag", "/dl/wininstaller.php?os=Windows&is64bit=11", "default"),
    ("a class that is a path", "/dl/wininstaller.php?os=../manifests/Windows&is64bit=1",
     "default"),
    ("a class that is an escaped path",
     "/dl/wininstaller.php?os=..%2F..%2F..%2Fetc%2Fpasswd%00&is64bit=1", "default"),
    ("the manifests folder itself", "/manifests/Windows-1.xml", None),
    ("the manifests folder through the download folder",
     "/dl/../manifests/Windows-1.xml", None),
    ("the script's name elsewhere", "/wininstaller.php?os=Windows&is64bit=1", None),
]

SHORT = "public, max-age=60"
IMMUTABLE = "public, max-age=31536000, immutable"
# (answer, request target, Cache-Control; None: none sent)
CACHING = [
    ("a manifest", "/dl/wininstaller.php?os=Windows&is64bit=1", SHORT),
    ("the default manifest", "/dl/wininstaller.php?os=Linux&is64bit=1", SHORT),
    ("the unversioned installer", "/dl/stowinstaller.exe", SHORT),
    ("an installer with a version", "/dl/stowinstaller-2.4.1.exe", IMMUTABLE),
    ("an installer with a digest", "/dl/stowinstaller-3f9a2c1b.exe", IMMUTABLE),
    ("an installer with a lone number", "/dl/stowinstaller-2.exe", SHORT),
    ("a versioned name that is missing", "/dl/stowinstaller-9.9.9.exe", None),
]


class ManifestService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="stowline-nginx-test-")
        authority = Authority(os.path.join(cls.folder, "authority"), "Stowline Test")
        cls.client_context = ssl.create_default_context(cafile=authority.root_pem)
        cls.nginx = NginxService(authority.server_certificate(MANIFEST_HOST))
        for name in MANIFESTS:
            cls.nginx.put("manifests/%s.xml" % name, name.encode())
        for name in INSTALLERS:
            cls.nginx.put("dl/" + name, INSTALLER)

    @classmethod
    def tearDownClass(cls):
        cls.nginx.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def get(self, scheme, target):
        """(status, content type, body) of a GET of target from MANIFEST_HOST."""
        status, headers, body = self.request(scheme, target)
        return status, headers["Content-Type"], body

    def request(self, scheme, target, headers=None):
        """(status, headers, body) of a GET of target from MANIFEST_HOST."""
        port = self.nginx.https_port if scheme == "https" else self.nginx.http_port
        connection = http.client.HTTPConnection(MANIFEST_HOST, port)
        # The host resolves to 127.0.0.1; over HTTPS the server must prove it is the host.
        connection.sock = socket.create_connection(("127.0.0.1", port))
        if scheme == "https":
            connection.sock = self.client_context.wrap_socket(connection.sock,
                                                              server_hostname=MANIFEST_HOST)
        try:
            connection.request("GET", target, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.msg, response.read()
        finally:
            connection.close()

    def test_each_query_gets_its_manifest_over_http_and_https(self):
        for scheme in ("http", "https"):
            for fault, target, served in QUERIES:
                with self.subTest(scheme=scheme, fault=fault):
                    status, content_type, body = self.get(scheme, target)
                    if served is None:
                        self.assertEqual(status, 404)
                    else:
                        self.assertEqual((status, content_type, body),
                                         (200, "text/xml", served.encode()))

    def test_a_class_without_a_manifest_of_its_own_gets_the_default(self):
        os.remove(os.path.join(self.nginx.root, "manifests", "Vista-0.xml"))
        self.addCleanup(self.nginx.put, "manifests/Vista-0.xml", b"Vista-0")
        self.assertEqual(self.get("http", "/dl/wininstaller.php?os=Vista&is64bit=0"),
                         (200, "text/xml", b"default"))

    def test_the_installer_is_served_as_it_is_on_disk(self):
        for scheme in ("http", "https"):
            with self.subTest(scheme):
                self.assertEqual(self.get(scheme, "/dl/stowinstaller.exe"),
                                 (200, "application/octet-stream", INSTALLER))

    def test_each_answer_tells_caches_how_long_to_keep_it(self):
        for scheme in ("http", "https"):
            for answer, target, cache_control in CACHING:
                with self.subTest(scheme=scheme, answer=answer):
                    status, headers, _ = self.request(scheme, target)
                    self.assertEqual((status, headers["Cache-Control"]),
                                     (200 if cache_control else 404, cache_control))
                    if cache_control:
                        # A cache revalidates with the validator and keeps the answer.
                        status, headers, _ = self.request(
                            scheme, target, {"If-None-Match": headers["ETag"]})
                        self.assertEqual((status, headers["Cache-Control"]),
                                         (304, cache_control))


if __name__ == "__main__":
    unittest.main()
