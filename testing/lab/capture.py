"""Packet capture on an interface of a test host (a raw packet socket made inside its namespace)."""

import socket
import struct
import threading
import time

from testing.lab.loop import in_netns

ETH_P_ALL = 0x0003
PROTOS = {1: "icmp", 6: "tcp", 17: "udp"}


class Packet:
    def __init__(self, t, direction, src, dst, proto, sport, dport, length, payload):
        self.time = t
        self.direction = direction  # "in" or "out" as the capturing host sees it
        self.src, self.dst, self.proto = src, dst, proto
        self.sport, self.dport = sport, dport
        self.length = length
        self.payload = payload  # the transport payload (its first snap bytes)

    def __repr__(self):
        ports = f":{self.sport}->{self.dst}:{self.dport}" if self.sport is not None else f"->{self.dst}"
        return f"<{self.direction} {self.proto} {self.src}{ports} {self.length}B>"


def _parse(frame, outgoing, t, snap=64):
    if len(frame) < 34 or frame[12:14] != b"\x08\x00":
        return None
    ip = frame[14:]
    ihl = (ip[0] & 0x0F) * 4
    proto = ip[9]
    total = struct.unpack("!H", ip[2:4])[0]
    src, dst = socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20])
    sport = dport = None
    body = ip[ihl:]
    if proto in (6, 17) and len(body) >= 4:
        sport, dport = struct.unpack("!HH", body[:4])
        body = body[20:] if proto == 6 else body[8:]
    return Packet(t, "out" if outgoing else "in", src, dst, PROTOS.get(proto, str(proto)), sport, dport, total,
                  bytes(body[:snap]))


class Capture:
    def __init__(self, netns, ifname, snap=64):
        self.ifname = ifname
        self.snap = snap
        self._packets = []
        self._lock = threading.Lock()
        self._stop = threading.Event()

        def make():
            s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
            s.bind((ifname, 0))
            s.settimeout(0.1)
            return s
        self._sock = in_netns(netns, make)
        self._thread = threading.Thread(target=self._read, name=f"capture-{ifname}", daemon=True)
        self._thread.start()

    def _read(self):
        while not self._stop.is_set():
            try:
                frame, addr = self._sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            p = _parse(frame, addr[2] == socket.PACKET_OUTGOING, time.time(), self.snap)
            if p is not None:
                with self._lock:
                    self._packets.append(p)

    def packets(self, proto=None):
        with self._lock:
            return [p for p in self._packets if proto is None or p.proto == proto]

    def stop(self):
        self._stop.set()
        self._thread.join(2)
        self._sock.close()
        return self.packets()
