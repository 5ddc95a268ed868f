"""A local HTTPS server for the Windows HTTP client's tests under Wine.

  https-fixture.py start DIR   makes a throw-away CA and a server certificate for
                               cfg.sync-test.invalid, serves on 127.0.0.1 (port in DIR/port,
                               the CA as DER in DIR/ca.der) and returns once it listens
  https-fixture.py stop DIR    stops that server by its pid

POST echoes "reply:" + body with status 201, X-Echo from X-Probe, X-Path and X-Host from Host;
/redirect answers 302 to /elsewhere; /bytes/N answers N bytes of "x" (at most 1 MiB). The server
ends by itself after ten minutes.
"""
import http.server
import os
import ssl
import subprocess
import sys
import threading
import urllib.parse

import fixture_daemon


def make_certs(d):
    def run(*args):
        subprocess.run(args, check=True, cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=lumarest test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=cfg.sync-test.invalid")
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:cfg.sync-test.invalid\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    run("openssl", "x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, extra=()):
        self.send_response(status)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("X-Host", self.headers.get("Host", ""))
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def target(self):
        # Wine's client sends the absolute form inside the tunnel; servers must accept both.
        return urllib.parse.urlsplit(self.path).path

    def do_GET(self):
        if self.target() == "/redirect":
            self.answer(302, b"moved", [("Location", "/elsewhere")])
        elif self.target().startswith("/bytes/") and self.target()[7:].isdigit():
            self.answer(200, b"x" * min(int(self.target()[7:]), 1 << 20))
        else:
            self.answer(200, b"got " + self.path.encode())

    def do_POST(self):
        n = min(int(self.headers.get("Content-Length", "0")), 1 << 20)
        body = self.rfile.read(n)
        self.answer(201, b"reply:" + body, [("X-Echo", self.headers.get("X-Probe", "")), ("X-Path", self.target())])


def serve(d):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Timer(600, srv.shutdown).start()
    with open(os.path.join(d, "port.tmp"), "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(os.path.join(d, "port.tmp"), os.path.join(d, "port"))
    srv.serve_forever()


def main():
    return fixture_daemon.run(serve, prepare=make_certs)


if __name__ == "__main__":
    sys.exit(main())
