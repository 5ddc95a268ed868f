"""The lab's UDP block: one address's UDP is lost inside a test host while its TCP passes."""

import subprocess
import time

import pytest

from testing.lab import udpblock

ECHO = """
import socket, sys, threading
ip, port = sys.argv[1], int(sys.argv[2])
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind((ip, port))
t = socket.socket()
t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind((ip, port))
t.listen()
def accept():
    while True:
        t.accept()[0].close()
threading.Thread(target=accept, daemon=True).start()
while True:
    d, a = u.recvfrom(2048)
    u.sendto(d, a)
"""

PROBE = """
import socket, sys
ip, port = sys.argv[1], int(sys.argv[2])
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(0.5)
u.sendto(b"x", (ip, port))
try:
    u.recvfrom(16)
    udp = "udp ok"
except socket.timeout:
    udp = "udp lost"
try:
    socket.create_connection((ip, port), 1).close()
    tcp = "tcp ok"
except OSError:
    tcp = "tcp lost"
print(udp, tcp)
"""


def test_udp_to_one_address_is_dropped_inside_the_host_only(lab):
    why = udpblock.missing()
    if why:
        pytest.skip(why)
    a = lab.add_host("a")
    b = lab.add_host("b")
    _, ip_b = lab.link(a, b)
    b.spawn(["/usr/bin/python3", "-c", ECHO, ip_b, "7777"], tag="echo")

    def probe():
        return a.run(["/usr/bin/python3", "-c", PROBE, ip_b, "7777"]).stdout.strip()

    deadline = time.monotonic() + 10
    while probe() != "udp ok tcp ok":
        assert time.monotonic() < deadline, "the echo server never answered"

    with udpblock.UdpBlock(a, ip_b) as block:
        # The sender sees no error: its datagrams are only lost.
        assert probe() == "udp lost tcp ok"
        # Only in the host's namespace: the machine's own rules are untouched.
        own = subprocess.run([udpblock.NFT, "list", "tables"], capture_output=True, text=True)
        assert block.table not in own.stdout
    assert probe() == "udp ok tcp ok"
