"""A local wss echo server for the Windows WebSocket client's tests under Wine.

  wss-fixture.py start DIR   serves on 127.0.0.1 with ws-server.pem (ws.test.invalid, issued by
                             ws-ca.pem) at path /echo; the port goes to DIR/port; returns once
                             it listens
  wss-fixture.py stop DIR    stops that server by its pid

Each text or binary message is echoed, a ping is answered, a close is answered with the same
code. The server ends by itself after ten minutes.
"""
import base64
import hashlib
import os
import socket
import ssl
import struct
import sys
import threading

import fixture_daemon

HERE = os.path.dirname(os.path.abspath(__file__))
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def send_frame(conn, opcode, payload):
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n <= 0xFFFF:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    conn.sendall(head + payload)


def handle(conn):
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk or len(head) > 16384:
                return
            head += chunk
        lines = head.split(b"\r\n")
        fields = {}
        for line in lines[1:]:
            if b":" in line:
                k, v = line.split(b":", 1)
                fields[k.strip().lower()] = v.strip()
        if not lines[0].startswith(b"GET /echo ") or b"sec-websocket-key" not in fields:
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        accept = base64.b64encode(hashlib.sha1(fields[b"sec-websocket-key"] + GUID).digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        message, kind = b"", 0
        while True:
            b0, b1 = read_exact(conn, 2)
            opcode, n = b0 & 0x0F, b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", read_exact(conn, 2))[0]
            elif n == 127:
                n = struct.unpack("!Q", read_exact(conn, 8))[0]
            if n > (1 << 22):
                return
            mask = read_exact(conn, 4) if b1 & 0x80 else b"\0\0\0\0"
            payload = bytes(c ^ mask[i % 4] for i, c in enumerate(read_exact(conn, n)))
            if opcode == 9:
                send_frame(conn, 10, payload)
            elif opcode == 8:
                send_frame(conn, 8, payload[:2])
                return
            elif opcode in (0, 1, 2):
                if opcode:
                    kind = opcode
                message += payload
                if b0 & 0x80:
                    send_frame(conn, kind, message)
                    message = b""
    except (EOFError, OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def serve(d):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(HERE, "ws-server.pem"), os.path.join(HERE, "ws-server.key"))
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    threading.Timer(600, lambda: os._exit(0)).start()
    with open(os.path.join(d, "port.tmp"), "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(os.path.join(d, "port.tmp"), os.path.join(d, "port"))
    while True:
        raw, _ = srv.accept()
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            continue
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def main():
    return fixture_daemon.run(serve)


if __name__ == "__main__":
    sys.exit(main())
