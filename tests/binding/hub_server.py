#!/usr/bin/env python3
"""A model hub stand-in for the download tests: HTTPS on 127.0.0.1 only.

Makes a throwaway certificate authority and a server certificate for
127.0.0.1 with the openssl command, serves on an ephemeral port and prints
"ready <port>" once it listens. The first path segment picks the behaviour
(URLs look like /<scenario>/lirra/resolve/<revision>/<file>); every request
is appended to <dir>/requests.log as its path and user agent. Stops when its standard input closes.
"""

import argparse
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

MIB = 1 << 20


def make_certificates(folder):
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=orrin-lirra test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


class Hub(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, folder, archive):
        super().__init__(("127.0.0.1", 0), Handler)
        self.folder = folder
        self.good = archive
        self.bad = archive[:-1] + bytes([archive[-1] ^ 1])
        self.hits = {}
        self.lock = threading.Lock()

    def hit(self, path, agent):
        with self.lock:
            with open(os.path.join(self.folder, "requests.log"), "a") as log:
                log.write(f"{path} {agent}\n")
            scenario = path.split("/")[1]
            self.hits[scenario] = self.hits.get(scenario, 0) + 1
            return scenario, self.hits[scenario]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send_body(self, body, status=200, headers=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        hub = self.server
        url = urllib.parse.urlsplit(self.path)
        scenario, hit = hub.hit(url.path, self.headers.get("User-Agent", "-"))
        first = hit == 1
        if scenario == "ok":
            self.send_body(hub.good)
        elif scenario in ("missing", "forbidden", "unavailable"):
            self.send_body(b"no", {"missing": 404, "forbidden": 403, "unavailable": 503}[scenario])
        elif scenario == "teapot":
            self.send_body(b"", 418)
        elif scenario.startswith("retry"):  # retry0, retry120, retrydate: once, then the archive
            value = {"retry0": "0", "retry120": "120",
                     "retrydate": "Wed, 21 Oct 2015 07:28:00 GMT"}[scenario]
            if first:
                self.send_body(b"", 429, [("Retry-After", value)])
            else:
                self.send_body(hub.good)
        elif scenario == "badonce":
            self.send_body(hub.bad if first else hub.good)
        elif scenario == "badalways":
            self.send_body(hub.bad)
        elif scenario == "huge":  # announces more than the client may take
            self.send_response(200)
            self.send_header("Content-Length", str(300 * MIB))
            self.end_headers()
            self.wfile.write(b"\0" * 1024)
        elif scenario.startswith("redirects"):  # redirectsN: N hops, then the archive
            hops = int(scenario[len("redirects"):])
            hop = int(urllib.parse.parse_qs(url.query).get("hop", ["0"])[0])
            if hop < hops:
                self.send_body(b"", 302, [("Location", f"{url.path}?hop={hop + 1}")])
            else:
                self.send_body(hub.good)
        elif scenario == "tohttp":
            port = hub.server_address[1]
            self.send_body(b"", 302, [("Location", f"http://127.0.0.1:{port}/ok/x")])
        elif scenario == "stall":  # half the body, then silence
            self.send_response(200)
            self.send_header("Content-Length", str(len(hub.good)))
            self.end_headers()
            self.wfile.write(hub.good[: len(hub.good) // 2])
            self.wfile.flush()
            time.sleep(30)
        elif scenario == "unannounced":  # no length: the body runs until the connection ends
            self.send_response(200)
            self.end_headers()
            self.wfile.write(hub.good)
        elif scenario == "headstall":
            time.sleep(30)
        elif scenario == "slow":  # the archive in pieces, so that downloads overlap
            self.send_response(200)
            self.send_header("Content-Length", str(len(hub.good)))
            self.end_headers()
            step = max(1, len(hub.good) // 8)
            for at in range(0, len(hub.good), step):
                self.wfile.write(hub.good[at:at + step])
                self.wfile.flush()
                time.sleep(0.05)
        else:
            self.send_body(b"unknown scenario", 400)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--archive", required=True)
    args = parser.parse_args()

    make_certificates(args.dir)
    with open(args.archive, "rb") as f:
        archive = f.read()
    hub = Hub(args.dir, archive)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(args.dir, "server.pem"),
                            os.path.join(args.dir, "server.key"))
    hub.socket = context.wrap_socket(hub.socket, server_side=True,
                                     do_handshake_on_connect=False)
    threading.Thread(target=hub.serve_forever, daemon=True).start()
    print(f"ready {hub.server_address[1]}", flush=True)
    sys.stdin.read()  # until the test closes the pipe or ends


if __name__ == "__main__":
    main()
