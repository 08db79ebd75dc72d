"""What the program meets on a machine with no network, for the end-to-end tests (the
demo and the benchmarks use its fixtures too): a scripted manifest and download service
on 127.0.0.1 that the program reaches as its proxy, PE files signed under a certificate
authority of our own, server certificates for HTTPS, and a desktop whose only
application for installers is one we register. Python standard library only; the
certificates are made with the openssl command and signed with osslsigncode."""

import hashlib
import http.server
import os
import re
import select
import socket
import struct
import subprocess
import threading
import time

MANIFEST_HOST = "downloads.stowline.example"
MANIFEST_PATH = "/dl/wininstaller.php?os=Windows&is64bit=1"

# What Debian's shared-mime-info makes of a file named *.exe (checked with `gio info`),
# and the name newer databases use for it.
INSTALLER_MIME_TYPES = ("application/x-ms-dos-executable", "application/x-msdownload")


# --- service ---------------------------------------------------------------------------

class Service:
    """A threaded HTTP/1.1 server on 127.0.0.1 that the program reaches as its proxy.
    routes maps a path (query included; the scheme and host of a proxy request are
    dropped) to a function(handler, service) that writes the reply. With tunnel_port, a
    CONNECT (how a client reaches an HTTPS server through a proxy) to any host is
    connected to that port on 127.0.0.1, as if the host resolved there. Every request
    target is recorded in arrival order, a CONNECT as "CONNECT host:port"."""

    def __init__(self, routes, tunnel_port=None):
        self.routes = routes
        self.tunnel_port = tunnel_port
        self.requests = []
        self.closing = threading.Event()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                service.requests.append(self.path)
                route = service.routes.get(re.sub(r"^https?://[^/]*", "", self.path))
                if route is None:
                    send(self, 404, b"not found")
                else:
                    route(self, service)

            def do_CONNECT(self):
                service.requests.append("CONNECT " + self.path)
                if service.tunnel_port is None:
                    send(self, 405, b"no tunnels")
                    return
                _tunnel(self, service, service.tunnel_port)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def requested(self, path):
        return any(re.sub(r"^https?://[^/]*", "", r) == path for r in self.requests)

    def close(self):
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()


def send(handler, status, body, content_type="application/octet-stream", headers=()):
    handler.send_response(status)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(len(body)))
    for name, value in headers:
        handler.send_header(name, value)
    handler.end_headers()
    handler.wfile.write(body)


def _peer_gone(handler):
    readable, _, _ = select.select([handler.connection], [], [], 0)
    if not readable:
        return False
    try:
        return handler.connection.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def _pause(handler, service, seconds):
    """Waits, but gives up as soon as the client hangs up or the service closes."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if service.closing.is_set() or _peer_gone(handler):
            return False
        time.sleep(min(0.05, max(0.0, deadline - time.monotonic())))
    return True


def _tunnel(handler, service, port):
    """Relays bytes both ways between the client and 127.0.0.1:port until either side
    hangs up or the service closes."""
    try:
        upstream = socket.create_connection(("127.0.0.1", port))
    except OSError:
        send(handler, 502, b"nothing listens there")
        return
    handler.close_connection = True
    with upstream:
        handler.send_response(200, "Connection established")
        handler.end_headers()
        ends = [handler.connection, upstream]
        while not service.closing.is_set():
            readable, _, _ = select.select(ends, [], [], 0.1)
            for end in readable:
                try:
                    data = end.recv(65536)
                    if data:
                        (upstream if end is handler.connection else handler.connection
                         ).sendall(data)
                except OSError:
                    data = b""
                if not data:
                    return


def serve(body, status=200, content_type="application/octet-stream"):
    return lambda handler, service: send(handler, status, body, content_type)


def delayed(seconds, route):
    """route, answered only after seconds (so a window that waits for it stays up)."""
    def reply(handler, service):
        if _pause(handler, service, seconds):
            route(handler, service)
    return reply


def paced(body, seconds, pieces=20):
    """body with its full length announced, sent in pieces over about seconds."""
    def reply(handler, service):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        step = max(1, -(-len(body) // pieces))
        for start in range(0, len(body), step):
            try:
                handler.wfile.write(body[start:start + step])
                handler.wfile.flush()
            except OSError:
                return
            if start + step < len(body) and not _pause(handler, service, seconds / pieces):
                return
    return reply


def stalled(length, sent):
    """Announces length bytes, sends the first sent of them, then sends nothing more
    until the client gives up or the service closes."""
    def reply(handler, service):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Length", str(length))
        handler.end_headers()
        try:
            handler.wfile.write(b"\0" * sent)
            handler.wfile.flush()
        except OSError:
            return
        while _pause(handler, service, 1):
            pass
        handler.close_connection = True
    return reply


def endless(piece=b"<a>" * 4096):
    """A body without an announced length that never ends: piece after piece until the
    client hangs up or the service closes."""
    def reply(handler, service):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/xml")
        handler.end_headers()
        handler.close_connection = True
        while not service.closing.is_set():
            try:
                handler.wfile.write(piece)
            except OSError:
                return
    return reply


def redirect(location, body=b"<html>moved</html>"):
    """A 302 that carries a body of its own and keeps the connection open."""
    return lambda handler, service: send(handler, 302, body, "text/html",
                                         headers=[("Location", location)])


def sha256_hex(data):
    """The SHA-256 of bytes as a manifest's Sha256 element names it."""
    return hashlib.sha256(data).hexdigest()


def manifest(installer=None, description=None, error=None, root="Manifest", sha256=None):
    """A manifest document; an element given as None is left out."""
    def element(name, text):
        if text is None:
            return ""
        escaped = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
        return "<%s>%s</%s>" % (name, escaped, name)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<%s>%s%s%s%s</%s>\n' % (
        root, element("Installer", installer), element("Sha256", sha256),
        element("Description", description), element("Error", error), root)).encode("utf-8")


# --- PE files and signing --------------------------------------------------------------

def pe_headers(code_size):
    """The headers of a minimal but well-formed PE32 GUI executable whose one code
    section holds code_size bytes, padded to the file alignment. The section's raw
    data follows the headers, padded to that alignment as well."""
    file_alignment, section_alignment = 0x200, 0x1000
    raw_size = -(-code_size // file_alignment) * file_alignment
    virtual_size = -(-code_size // section_alignment) * section_alignment
    headers_size = file_alignment

    dos = bytearray(0x40)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, len(dos))
    coff = struct.pack("<HHIIIHH", 0x14C, 1, 0, 0, 0, 224, 0x0102)
    optional = struct.pack(
        "<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII",
        0x10B, 14, 0, raw_size, 0, 0, section_alignment, section_alignment,
        section_alignment, 0x400000, section_alignment, file_alignment,
        6, 0, 0, 0, 6, 0, 0, section_alignment + virtual_size, headers_size, 0,
        2, 0x8100, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16) + bytes(16 * 8)
    section = struct.pack("<8sIIIIIIHHI", b".text", code_size, section_alignment,
                          raw_size, headers_size, 0, 0, 0, 0, 0x60000020)
    headers = bytes(dos) + b"PE\0\0" + coff + optional + section
    return headers.ljust(headers_size, b"\0")


def pe_section_padding(code_size):
    """The zero bytes that pad a section of code_size bytes to the file alignment."""
    return bytes(-code_size % 0x200)


def pe_image(payload_size=0):
    """A minimal but well-formed PE32 GUI executable: one code section holding a `ret`
    and payload_size bytes of filler. Windows would load it; here it is only signed,
    downloaded and checked."""
    code = b"\xc3" + bytes((i * 131 + 7) & 0xFF for i in range(payload_size))
    return pe_headers(len(code)) + code + pe_section_padding(len(code))


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Authority:
    """A root certificate authority with one code-signing certificate under it, made in
    folder. root_pem is what a trust store needs (e.g. SSL_CERT_FILE)."""

    def __init__(self, folder, name):
        os.makedirs(folder, exist_ok=True)
        self.folder = folder
        self.root_pem = os.path.join(folder, "root.pem")
        self.signer_pem = os.path.join(folder, "signer.pem")
        self.signer_key = os.path.join(folder, "signer.key")
        extensions = os.path.join(folder, "signer.ext")
        with open(extensions, "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=codeSigning\n"
                    "subjectKeyIdentifier=hash\n"
                    "authorityKeyIdentifier=keyid\n")
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
                 "-keyout", "root.key", "-out", "root.pem", "-subj", "/CN=%s Root" % name,
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key",
                 "-out", "signer.csr", "-subj", "/CN=%s Code Signing" % name, cwd=folder)
        _openssl("x509", "-req", "-in", "signer.csr", "-CA", "root.pem", "-CAkey", "root.key",
                 "-CAcreateserial", "-days", "30", "-extfile", "signer.ext",
                 "-out", "signer.pem", cwd=folder)

    def server_certificate(self, host):
        """(certificate file, key file) for an HTTPS server named host, issued by this
        authority's root."""
        return _server_certificate(self.folder, host, ["-CA", "root.pem", "-CAkey", "root.key",
                                                       "-CAcreateserial"])

    def sign(self, image, name="signed.exe"):
        """image (bytes) with an Authenticode signature (SHA-256) by this authority's
        signer."""
        unsigned = os.path.join(self.folder, "unsigned-" + name)
        signed = os.path.join(self.folder, name)
        with open(unsigned, "wb") as f:
            f.write(image)
        if os.path.exists(signed):
            os.remove(signed)
        subprocess.run(["osslsigncode", "sign", "-certs", self.signer_pem,
                        "-key", self.signer_key, "-h", "sha256", "-n", "Stowline Installer",
                        "-in", unsigned, "-out", signed], check=True, capture_output=True)
        with open(signed, "rb") as f:
            return f.read()


def _server_certificate(folder, host, issuer):
    """A key and a TLS server certificate for host made in folder; issuer holds the
    openssl x509 options that sign it (["-key", <its own key>] for a self-signed one)."""
    name = host.replace(".", "-")
    extensions = os.path.join(folder, name + ".ext")
    with open(extensions, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=DNS:%s\n" % host)
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
             "-out", name + ".csr", "-subj", "/CN=%s" % host, cwd=folder)
    _openssl("x509", "-req", "-in", name + ".csr", *issuer, "-days", "30",
             "-extfile", extensions, "-out", name + ".pem", cwd=folder)
    return os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key")


def self_signed_certificate(folder, host):
    """(certificate file, key file) for an HTTPS server named host that vouches for
    itself: its certificate is its own issuer and leads to no trusted root."""
    os.makedirs(folder, exist_ok=True)
    return _server_certificate(folder, host, ["-key", host.replace(".", "-") + ".key"])


# --- desktop ---------------------------------------------------------------------------

# Parts of the shared data folders a GTK program needs; the machine's applications
# folder is deliberately not among them.
_SHARED_DATA = ("mime", "icons", "glib-2.0", "themes", "fonts")


def desktop_environment(folder, handler_command=None):
    """XDG variables for a desktop of its own in folder: the machine's applications and
    associations are hidden, and when handler_command is given (an Exec line using %f)
    it is the one application registered, as the default, for installers."""
    data_home = os.path.join(folder, "data")
    config_home = os.path.join(folder, "config")
    data_dirs = os.path.join(folder, "system-data")
    config_dirs = os.path.join(folder, "system-config")
    for path in (data_home, config_home, data_dirs, config_dirs):
        os.makedirs(path, exist_ok=True)
    for name in _SHARED_DATA:
        target = os.path.join("/usr/share", name)
        if os.path.exists(target) and not os.path.lexists(os.path.join(data_dirs, name)):
            os.symlink(target, os.path.join(data_dirs, name))
    if handler_command is not None:
        applications = os.path.join(data_home, "applications")
        os.makedirs(applications, exist_ok=True)
        desktop_id = "stowline-installer-opener.desktop"
        with open(os.path.join(applications, desktop_id), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Installer opener\n"
                    "Exec=%s\nMimeType=%s;\nNoDisplay=true\n"
                    % (handler_command, ";".join(INSTALLER_MIME_TYPES)))
        # The cache is what an installed package's trigger would have written.
        with open(os.path.join(applications, "mimeinfo.cache"), "w") as f:
            f.write("[MIME Cache]\n")
            for mime_type in INSTALLER_MIME_TYPES:
                f.write("%s=%s;\n" % (mime_type, desktop_id))
        with open(os.path.join(config_home, "mimeapps.list"), "w") as f:
            for section in ("Default Applications", "Added Associations"):
                f.write("[%s]\n" % section)
                for mime_type in INSTALLER_MIME_TYPES:
                    f.write("%s=%s;\n" % (mime_type, desktop_id))
    return {
        "XDG_DATA_HOME": data_home,
        "XDG_CONFIG_HOME": config_home,
        "XDG_DATA_DIRS": data_dirs,
        "XDG_CONFIG_DIRS": config_dirs,
    }
