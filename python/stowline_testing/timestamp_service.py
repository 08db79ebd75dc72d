"""An RFC 3161 timestamping service on 127.0.0.1, for the signing tests and for a publisher
who tries the whole road without a public service: each request is answered by
`openssl ts -reply` with a TSA certificate and its key (tests/make_signing_fixtures.sh
makes certs/tsa.pem, under the test root, and certs/other-tsa.pem, under a root of its own).

    python3 -m stowline_testing.timestamp_service CERTS [--name tsa] [--port N]

prints the service's address and answers until it is stopped (Ctrl-C)."""

import argparse
import http.server
import os
import subprocess
import tempfile
import threading


class TimestampService:
    """Answers on 127.0.0.1 (port 0: a free one) with CERTS/NAME.pem and CERTS/NAME.key;
    its configuration and serial number live in folder. url is its address."""

    def __init__(self, certs, folder, name="tsa", port=0):
        config = os.path.join(folder, name + ".cnf")
        serial = os.path.join(folder, name + ".serial")
        with open(config, "w") as f:
            f.write("[ tsa ]\ndefault_tsa = this\n[ this ]\n"
                    "serial = %s\nsigner_digest = sha256\ndefault_policy = 1.3.6.1.4.1.55555.1\n"
                    "digests = sha1, sha256, sha384, sha512\naccuracy = secs:1\n"
                    "ess_cert_id_alg = sha256\n" % serial)
        with open(serial, "w") as f:
            f.write("01\n")
        self.requests = 0
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                service.requests += 1
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with tempfile.TemporaryDirectory(dir=folder) as work:
                    with open(os.path.join(work, "query.tsq"), "wb") as f:
                        f.write(query)
                    answer = subprocess.run(
                        ["openssl", "ts", "-reply", "-config", config,
                         "-queryfile", os.path.join(work, "query.tsq"),
                         "-signer", os.path.join(certs, name + ".pem"),
                         "-inkey", os.path.join(certs, name + ".key"),
                         "-out", os.path.join(work, "reply.tsr")],
                        capture_output=True, text=True)
                    if answer.returncode != 0:
                        self.send_error(500, answer.stderr[-200:])
                        return
                    with open(os.path.join(work, "reply.tsr"), "rb") as f:
                        body = f.read()
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("certs", help="the folder with NAME.pem and NAME.key")
    parser.add_argument("--name", default="tsa", help="the TSA certificate's name (tsa)")
    parser.add_argument("--port", type=int, default=0, help="the port (default: a free one)")
    args = parser.parse_args()
    for suffix in (".pem", ".key"):
        path = os.path.join(args.certs, args.name + suffix)
        if not os.path.isfile(path):
            parser.error("no %s (make it with: bash tests/make_signing_fixtures.sh %s)"
                         % (path, args.certs))
    with tempfile.TemporaryDirectory(prefix="stowline-tsa-") as folder:
        service = TimestampService(args.certs, folder, args.name, args.port)
        print(service.url, flush=True)
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass
        service.close()


if __name__ == "__main__":
    main()
