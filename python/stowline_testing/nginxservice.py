"""The shipped nginx configuration (publish/nginx) running on 127.0.0.1, for the demo, the
tests and the release check of a site folder: an nginx of this user's own, not a system
service, with its prefix, logs and (unless a root is given) served files in a temporary
folder. Only the lines a publisher sets are rewritten: the listen addresses (one free port
on 127.0.0.1 per server), the root and the certificate files. Run as root, nginx runs as
the user nobody, its temporary folder handed to that user.

  python3 -m stowline_testing.nginxservice serve ROOT HOST
serves the folder ROOT over HTTP and over HTTPS with a certificate of its own for HOST,
prints "HTTP_PORT HTTPS_PORT CERTIFICATE_FILE" on one line (or "error: ..."), and stops
nginx once its standard input ends (tools/release-check runs it so)."""

import grp
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

CONFIGURATION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                             "publish", "nginx")
NGINX = "/usr/sbin/nginx"

MAIN = """daemon off;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log;
events {{
    worker_connections 64;
}}
http {{
    log_format stowline '$scheme://$host$request_uri';
    access_log {prefix}/logs/access.log stowline;
    client_body_temp_path {prefix}/temp/body;
    proxy_temp_path {prefix}/temp/proxy;
    fastcgi_temp_path {prefix}/temp/fastcgi;
    uwsgi_temp_path {prefix}/temp/uwsgi;
    scgi_temp_path {prefix}/temp/scgi;
    {extra}
    include stowline/stowline.conf;
{tls}}}
"""


def _free_ports(count):
    """count distinct ports on 127.0.0.1 that nothing listens on (held together while
    they are picked, so that none is picked twice)."""
    sockets = [socket.socket() for _ in range(count)]
    try:
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def _set_deployment(text, port, root, certificate=None):
    """The server block of a shipped file with the publisher's lines set for this run:
    every listen line becomes one on 127.0.0.1:port."""
    text, count = re.subn(r"(?m)^(\s*)listen\s+(\[::\]:)?\d+(\s+ssl)?;.*\n",
                          lambda m: "" if m.group(2) else "%slisten 127.0.0.1:%d%s;\n"
                          % (m.group(1), port, m.group(3) or ""), text)
    replacements = [(r"root\s+\S+;", 'root "%s";' % root)]
    if certificate:
        replacements += [(r"ssl_certificate\s+\S+;", "ssl_certificate %s;" % certificate[0]),
                         (r"ssl_certificate_key\s+\S+;",
                          "ssl_certificate_key %s;" % certificate[1])]
    for pattern, line in replacements:
        text, found = re.subn(pattern, line, text)
        if found != 1:
            raise RuntimeError("the shipped configuration has no single %r line" % pattern)
    if count != 2:
        raise RuntimeError("the shipped configuration does not listen as expected")
    return text


class NginxService:
    """The shipped configuration served from root (write files with put). certificate is
    (certificate file, key file) for the HTTPS server, which runs only when given;
    extra is more http-level configuration (such as limit_rate); configuration is the
    folder of the files to run, publish/nginx unless a variant is measured against it;
    root is a folder of the caller's to serve as it is (never written or handed over).
    http_port and https_port are where the servers listen."""

    def __init__(self, certificate=None, extra="", configuration=CONFIGURATION, root=None):
        self.folder = tempfile.mkdtemp(prefix="stowline-nginx-")
        self.root = os.path.abspath(root) if root else os.path.join(self.folder, "root")
        conf = os.path.join(self.folder, "conf")
        shipped = os.path.join(conf, "stowline")
        for name in ("logs", "temp", "conf/stowline") + (() if root else ("root/manifests",
                                                                          "root/dl")):
            os.makedirs(os.path.join(self.folder, name))
        self.http_port, self.https_port = (_free_ports(2) if certificate
                                           else _free_ports(1) + [None])
        if certificate:
            certificate = tuple(self._own_copy(path) for path in certificate)
        with open(os.path.join(configuration, "stowline.conf")) as f:
            site = _set_deployment(f.read(), self.http_port, self.root)
        with open(os.path.join(shipped, "stowline.conf"), "w") as f:
            f.write(site)
        shutil.copy(os.path.join(configuration, "stowline-locations.conf"), shipped)
        tls = ""
        if certificate:
            with open(os.path.join(configuration, "stowline-tls.conf")) as f:
                site = _set_deployment(f.read(), self.https_port, self.root, certificate)
            with open(os.path.join(shipped, "stowline-tls.conf"), "w") as f:
                f.write(site)
            tls = "    include stowline/stowline-tls.conf;\n"
        self.main = os.path.join(conf, "nginx.conf")
        with open(self.main, "w") as f:
            f.write(MAIN.format(prefix=self.folder, extra=extra, tls=tls))
        self.access_log = os.path.join(self.folder, "logs", "access.log")
        self.error_log = os.path.join(self.folder, "logs", "error.log")
        self._hand_over(self.folder)
        self.process = subprocess.Popen(
            [NGINX, "-p", self.folder, "-c", self.main, "-e", self.error_log],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=self._drop_privileges)
        self._wait_until_listening()

    def _own_copy(self, path):
        copy = os.path.join(self.folder, "conf", os.path.basename(path))
        shutil.copy(path, copy)
        return copy

    @staticmethod
    def _unprivileged():
        """(uid, gid) to run nginx as when this process is root, else None."""
        if os.getuid() != 0:
            return None
        return pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid

    def _drop_privileges(self):
        ids = self._unprivileged()
        if ids:
            os.setgroups([])
            os.setgid(ids[1])
            os.setuid(ids[0])

    def _hand_over(self, path):
        ids = self._unprivileged()
        if not ids:
            return
        os.chown(path, *ids)
        for parent, folders, files in os.walk(path):
            for name in folders + files:
                os.chown(os.path.join(parent, name), *ids)

    def _wait_until_listening(self):
        ports = [p for p in (self.http_port, self.https_port) if p]
        deadline = time.time() + 20
        while time.time() < deadline and self.process.poll() is None:
            try:
                for port in ports:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.close()
        raise RuntimeError("nginx did not start: " + self.errors())

    def put(self, path, data):
        """Writes data (bytes) at path under the root, e.g. "manifests/default.xml"."""
        target = os.path.join(self.root, path)
        with open(target, "wb") as f:
            f.write(data)
        self._hand_over(target)

    def requests(self):
        """Every request answered so far, as scheme://host/path?query, in order."""
        if not os.path.exists(self.access_log):
            return []
        with open(self.access_log) as f:
            return f.read().splitlines()

    def errors(self):
        if not os.path.exists(self.error_log):
            return ""
        with open(self.error_log) as f:
            return f.read()

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


def serve(root, host):
    """The serving mode described above."""
    from stowline_testing.localservice import self_signed_certificate
    if not os.path.exists(NGINX):
        print("error: no %s (Debian's nginx-light)" % NGINX, flush=True)
        return 1
    folder = tempfile.mkdtemp(prefix="stowline-site-certificate-")
    try:
        try:
            certificate = self_signed_certificate(folder, host)
            nginx = NginxService(certificate, root=root)
        except (OSError, RuntimeError, subprocess.CalledProcessError) as error:
            print("error: %s" % str(error).strip().replace("\n", " "), flush=True)
            return 1
        try:
            print("%d %d %s" % (nginx.http_port, nginx.https_port, certificate[0]), flush=True)
            sys.stdin.read()
        finally:
            nginx.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] != "serve":
        sys.exit("usage: python3 -m stowline_testing.nginxservice serve ROOT HOST")
    sys.exit(serve(sys.argv[2], sys.argv[3]))
