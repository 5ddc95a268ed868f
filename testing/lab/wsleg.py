"""A WebSocket-over-TLS client for a relay host's leg endpoint, opened the way an agent's leg opens one
(the same upgrade request, masked client frames, no Origin), but from a test host and under the test's
control: the test writes the hello itself and reads what comes back. Every read is bounded, in bytes
and in time.

    with LegClient(host.netns, "192.168.92.2", 443, "relay.lumarest.test", ca_file) as leg:
        leg.send_text('{"node": "..."}\\n')
        frames, ended = leg.read_frames(5)
"""

import base64
import hashlib
import os
import socket
import ssl
import struct
import time

from testing.lab.loop import in_netns

TEXT, BINARY, CLOSE, PING, PONG = 0x1, 0x2, 0x8, 0x9, 0xA
MAX_HEAD = 8192
MAX_FRAME = 65536  # the endpoint's own message limit
MAX_FRAMES = 256
_ACCEPT_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class LegError(Exception):
    pass


class LegClient:
    def __init__(self, netns, ip, port, server_name, ca_file, timeout=10.0):
        # A socket belongs to the namespace it was made in: it connects from the test host.
        raw = in_netns(netns, lambda: socket.create_connection((ip, port), timeout=timeout))
        try:
            ctx = ssl.create_default_context(cafile=ca_file)
            ctx.set_alpn_protocols(["http/1.1"])
            self.sock = ctx.wrap_socket(raw, server_hostname=server_name)
        except BaseException:
            raw.close()
            raise
        host, port_ = self.sock.getsockname()[:2]
        self.local_address = f"{host}:{port_}"
        self.buf = b""
        try:
            self._upgrade(server_name, time.monotonic() + timeout)
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.sock.close()

    def _recv(self, deadline):
        """More bytes into the buffer; False once the connection has ended."""
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("nothing more before the deadline")
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(16384)
        except (ConnectionResetError, ssl.SSLEOFError):
            return False
        except socket.timeout:
            raise TimeoutError("nothing more before the deadline") from None
        if not data:
            return False
        self.buf += data
        return True

    def _upgrade(self, server_name, deadline):
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /t HTTP/1.1\r\nHost: {server_name}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                          .encode())
        while b"\r\n\r\n" not in self.buf:
            if len(self.buf) > MAX_HEAD:
                raise LegError("upgrade answer: head too large")
            if not self._recv(deadline):
                raise LegError(f"upgrade answer: connection ended after {self.buf[:200]!r}")
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if len(head) > MAX_HEAD:
            raise LegError("upgrade answer: head too large")
        lines = head.decode("latin-1").split("\r\n")
        if not lines[0].startswith("HTTP/1.1 101 "):
            raise LegError(f"upgrade refused: {lines[0]!r}")
        fields = {k.strip().lower(): v.strip() for k, _, v in (ln.partition(":") for ln in lines[1:])}
        want = base64.b64encode(hashlib.sha1(key.encode() + _ACCEPT_GUID).digest()).decode()
        if fields.get("sec-websocket-accept") != want:
            raise LegError(f"upgrade answer: wrong accept key {fields.get('sec-websocket-accept')!r}")

    def send_text(self, text):
        data = text.encode()
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            head = struct.pack("!BB", 0x80 | TEXT, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x80 | TEXT, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | TEXT, 0x80 | 127, n)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _need(self, n, deadline):
        while len(self.buf) < n:
            if not self._recv(deadline):
                return False
        return True

    def _frame(self, deadline):
        """(opcode, payload), or None once the connection has ended at a frame boundary."""
        if not self._need(2, deadline):
            if self.buf:
                raise LegError("connection ended inside a frame")
            return None
        b0, b1 = self.buf[0], self.buf[1]
        if b1 & 0x80:
            raise LegError("the server masked a frame")
        n, at = b1 & 0x7F, 2
        if n >= 126:
            at = 4 if n == 126 else 10
            if not self._need(at, deadline):
                raise LegError("connection ended inside a frame")
            n = struct.unpack("!H" if at == 4 else "!Q", self.buf[2:at])[0]
        if n > MAX_FRAME:
            raise LegError(f"frame of {n} bytes, over the limit of {MAX_FRAME}")
        if not self._need(at + n, deadline):
            raise LegError("connection ended inside a frame")
        payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
        return b0 & 0x0F, payload

    def read_frames(self, wait):
        """Every frame that arrives within wait seconds, and whether the connection ended by then."""
        deadline = time.monotonic() + wait
        frames = []
        while len(frames) < MAX_FRAMES:
            try:
                f = self._frame(deadline)
            except TimeoutError:
                return frames, False
            if f is None:
                return frames, True
            frames.append(f)
        raise LegError(f"more than {MAX_FRAMES} frames")
