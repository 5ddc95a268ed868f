"""The packet gateway under real WireGuard: a peer host reaches a LAN host behind the gateway host through
source NAT. The gateway runs as lumarest-gateway-run on TUN handles, into which the gateway host's policy
routing steers what WireGuard forwards out (pkf0) and what comes back to the NAT ports (pkn1000). The LAN
host has no route to the overlay, so every answer it gives proves a translation, and it reports the peer
address it saw."""

import json
import os
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "testing", "proxy-run"))

import wgpair  # noqa: E402
from testing.lab import netns  # noqa: E402

OVERLAY = "10.81.0"
WG_PORT = 51820
TCP_BYTES = 300_000

UDP_SERVER = """
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 7000))
while True:
    data, addr = s.recvfrom(2048)
    s.sendto(("%s:%d " % addr).encode() + data, addr)
"""

TCP_SERVER = """
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 7001))
s.listen(4)
while True:
    c, addr = s.accept()
    c.settimeout(20)
    n = 0
    while True:
        b = c.recv(65536)
        if not b:
            break
        n += len(b)
    c.sendall(("%s %d" % (addr[0], n)).encode())
    c.close()
"""

UDP_CLIENT = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.sendto(b"hello", (sys.argv[1], 7000))
print(s.recvfrom(2048)[0].decode())
"""

TCP_CLIENT = """
import socket, sys
c = socket.create_connection((sys.argv[1], 7001), timeout=10)
c.sendall(b"x" * int(sys.argv[2]))
c.shutdown(socket.SHUT_WR)
out = b""
while True:
    b = c.recv(4096)
    if not b:
        break
    out += b
print(out.decode())
"""


@pytest.fixture
def tool():
    d = os.environ.get("LUMAREST_BIN_DIR", "")
    path = os.path.join(d, "lumarest-gateway-run")
    if not d or not os.access(path, os.X_OK):
        pytest.fail(f"lumarest-gateway-run is not built (LUMAREST_BIN_DIR={d!r})")  # a broken build
    return path


def _ok(r, what):
    assert r.returncode == 0, f"{what}: {r.stdout}{r.stderr}"
    return r


def _steer(gw):
    """Policy routing on the gateway host: WireGuard's forwarded traffic into pkf0, replies to the NAT range
    into pkn1000, ahead of local delivery."""
    sysctls = ["net.ipv4.ip_forward=1", "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0"]
    for dev in ("pkf0", "pkn1000", "pkn800", "wg0", "lan1", "lan2"):
        sysctls.append(f"net.ipv4.conf.{dev}.rp_filter=0")
    # What the gateway sends back in enters the stack with this host's own address as its source.
    sysctls += ["net.ipv4.conf.pkf0.accept_local=1", "net.ipv4.conf.pkn1000.accept_local=1"]
    _ok(gw.run(["sysctl", "-q", "-w"] + sysctls), "sysctl")
    for cmd in (
        "link set pkf0 up", "link set pkn1000 up", "link set pkn800 up",
        "route add default dev pkf0 table 100",
        "route add default dev pkn1000 table 101",
        "rule add priority 1000 lookup local",
        "rule del priority 0",
        "rule add priority 50 iif lan2 ipproto tcp dport 40000-49151 lookup 101",
        "rule add priority 51 iif lan2 ipproto udp dport 40000-49151 lookup 101",
        "rule add priority 52 iif lan2 ipproto icmp lookup 101",
        "rule add priority 60 iif wg0 lookup local",
        "rule add priority 70 iif wg0 lookup 100",
    ):
        _ok(gw.run(["ip"] + cmd.split()), f"ip {cmd}")


def _serve(host, script, proto, port):
    """Starts a server script in host and waits until its socket is bound."""
    host.spawn(["python3", "-c", script], tag=f"{proto}-server-{port}")
    flag = "-ltn" if proto == "tcp" else "-lun"
    netns.wait_until(lambda: f":{port} " in host.run(["ss", "-H", flag]).stdout, 10, f"{proto} port {port} on {host.name}")


def _hosts(lab):
    """peer --WireGuard-- gateway --LAN-- LAN host; returns them with the gateway's LAN address and the LAN
    host's."""
    peer = lab.add_host("gwpeer")
    gw = lab.add_host("gwhost")
    lanhost = lab.add_host("gwlan")
    underlay = lab.link(peer, gw, subnet="192.168.80")  # lan1 on both: peer .1, gateway .2
    public, target = lab.link(gw, lanhost, subnet="192.168.81")  # lan2: gateway .1, LAN host .2
    dev_peer = wgpair.Device(peer, "wg0", f"{OVERLAY}.2", WG_PORT).start()
    dev_gw = wgpair.Device(gw, "wg0", f"{OVERLAY}.1", WG_PORT).start()
    _ok(peer.run(["wg", "set", "wg0", "peer", dev_gw.public, "allowed-ips", f"{OVERLAY}.1/32,192.168.81.0/24",
                  "endpoint", f"{underlay[1]}:{WG_PORT}"]), "wg set peer")
    _ok(gw.run(["wg", "set", "wg0", "peer", dev_peer.public, "allowed-ips", f"{OVERLAY}.2/32",
                "endpoint", f"{underlay[0]}:{WG_PORT}"]), "wg set peer")
    _ok(peer.run(["ip", "route", "add", "192.168.81.0/24", "dev", "wg0"]), "route to the LAN")
    return peer, gw, lanhost, public, target


def _start_runner(gw, tool, public, extra=()):
    runner = gw.spawn([tool, "--public-ip", public, "--subnet", f"{OVERLAY}.0/24", "--verbose", *extra],
                      tag="gateway-run")

    def report():
        if not runner.running():
            raise RuntimeError(f"lumarest-gateway-run ended: {runner.stderr()}")
        out = runner.stdout()
        return out.split("\n", 1)[0] if "\n" in out else None
    assert json.loads(netns.wait_until(report, 15, "the gateway runner"))["running"] is True
    _steer(gw)
    return runner


def _stop_runner(runner):
    # SIGTERM ends it with its loops joined, and no sanitizer report on the way out.
    assert runner.stop() == 0, runner.stderr()[-3000:]
    assert "Sanitizer" not in runner.stderr()
    last = json.loads(runner.stdout().strip().splitlines()[-1])
    assert last["stopped"] is True
    return last


@pytest.mark.time_limit(180)
def test_a_peer_reaches_a_lan_host_through_source_nat(lab, tool):
    peer, gw, lanhost, public, target = _hosts(lab)
    runner = _start_runner(gw, tool, public)
    _serve(lanhost, UDP_SERVER, "udp", 7000)
    _serve(lanhost, TCP_SERVER, "tcp", 7001)

    # Echo: the first attempts may wait for the WireGuard handshake.
    netns.wait_until(lambda: peer.run(["ping", "-n", "-c", "1", "-W", "2", target], timeout=10).returncode == 0, 30,
                     f"a ping from the peer to {target}: {runner.stderr()[-2000:]}")

    def udp():
        r = peer.run(["python3", "-c", UDP_CLIENT, target], timeout=10)
        return r.stdout.strip() if r.returncode == 0 else None
    seen = netns.wait_until(udp, 20, "a UDP answer from the LAN host")
    addr, payload = seen.split(" ", 1)
    assert payload == "hello"
    assert addr.split(":")[0] == public, seen  # the LAN host saw the gateway, not the peer
    assert 40000 <= int(addr.split(":")[1]) <= 49151, seen

    r = _ok(peer.run(["python3", "-c", TCP_CLIENT, target, str(TCP_BYTES)], timeout=60), "TCP transfer")
    who, count = r.stdout.split()
    assert (who, int(count)) == (public, TCP_BYTES)

    lines = runner.stderr()
    assert f"UNNAT {OVERLAY}.2" in lines, lines[-2000:]
    assert _stop_runner(runner)["total_entries"] >= 2  # the UDP and the TCP flow


TCP_PROBE = """
import errno, socket, sys
c = socket.socket()
c.settimeout(5)
try:
    c.connect((sys.argv[1], 7002))
    print("connected")
except ConnectionRefusedError:
    print("refused")
except socket.timeout:
    print("timeout")
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(5)
u.connect((sys.argv[1], 7003))
u.send(b"x")
try:
    u.recv(100)
    print("answered")
except ConnectionRefusedError:
    print("refused")
except socket.timeout:
    print("timeout")
"""


@pytest.mark.time_limit(180)
def test_access_rules_reject_a_peer_that_is_not_allowed(lab, tool):
    peer, gw, _, public, _ = _hosts(lab)
    runner = _start_runner(gw, tool, public, ["--acl", "--allow", f"{OVERLAY}.9"])
    # Overlay packets to this host's own overlay address go through the access handle.
    _ok(gw.run(["ip", "route", "add", "default", "dev", "pkn800", "table", "102"]), "access table")
    _ok(gw.run(["ip", "rule", "add", "priority", "55", "iif", "wg0", "to", f"{OVERLAY}.1", "lookup", "102"]),
        "access rule")
    _ok(gw.run(["sysctl", "-q", "-w", "net.ipv4.conf.pkn800.accept_local=1"]), "sysctl")
    # Listeners on both ports: any refusal the peer sees comes from the rules, not from the host.
    _serve(gw, TCP_SERVER.replace("7001", "7002"), "tcp", 7002)
    _serve(gw, UDP_SERVER.replace("7000", "7003"), "udp", 7003)

    # Echo requests pass without judgement: the ping is answered by the host's own stack.
    netns.wait_until(lambda: peer.run(["ping", "-n", "-c", "1", "-W", "2", f"{OVERLAY}.1"], timeout=10).returncode
                     == 0, 30, f"a ping to the gateway host: {runner.stderr()[-2000:]}")
    # Everything else from a source not allowed is answered with a reset or a port unreachable, which the
    # peer's stack accepts (so both are well formed), though a listener is there.
    r = _ok(peer.run(["python3", "-c", TCP_PROBE, f"{OVERLAY}.1"], timeout=30), "probe")
    assert r.stdout.split() == ["refused", "refused"], r.stdout + runner.stderr()[-2000:]
    assert f"[ACL] Sending TCP RST: {OVERLAY}.1:7002 -> {OVERLAY}.2:" in runner.stderr()
    _stop_runner(runner)
