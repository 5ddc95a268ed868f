"""A gateway agent under real WireGuard: synced from the stand-in central service as a network gateway,
it opens its three firewall rules on WireGuard's live port, turns on forwarding and runs its packet gateway
on TUN handles, into which its host's policy routing steers what WireGuard forwards out (pkf0), what comes
back to the NAT ports (pkn1000) and what peers send to the host itself (pkn800). A peer agent routes a LAN
behind it through it. The LAN host has no route to the overlay, so every answer proves a translation.
Access control then keeps the gateway host reachable and the LAN not, and with no rights resets the
connect; at stop the rules are gone and the agent exits cleanly."""

import json
import os
import signal

import pytest

from test_gateway import TCP_CLIENT, TCP_SERVER
from test_wg_agents import _node as Node, _reply as _wg_reply
from testing.central.central import CONFIG
from testing.lab import netns

LAN = "192.168.81.0/24"
TCPIP_KEY = r"HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters"
LAN_HOST = "192.168.81.2"
HOST_PORT = 7002
PROBE_PORT = 7003
TCP_BYTES = 200_000

# Takes connections and closes them: the probes only look at how the connect ends.
ACCEPTOR = """
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", int(sys.argv[1])))
s.listen(16)
while True:
    c, _ = s.accept()
    c.close()
"""

PROBE = """
import socket, sys
c = socket.socket()
c.settimeout(3)
try:
    c.connect((sys.argv[1], int(sys.argv[2])))
    print("connected")
except ConnectionRefusedError:
    print("refused")
except (socket.timeout, OSError):
    print("timeout")
"""


def _ok(r, what):
    assert r.returncode == 0, f"{what}: {r.stdout}{r.stderr}"
    return r


def _rpc(node, method):
    tool = os.path.join(os.environ.get("LUMAREST_BIN_DIR", ""), "lumarest-rpc-call")
    r = node.host.run([tool, "--timeout", "20", method], env={"LUMAREST_PIPE_DIR": node.pipes}, timeout=30)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def _rules(host):
    return host.win.read_state("firewall.json") or []


def _lumarest_rules(host):
    return {r["name"]: r for r in _rules(host) if r.get("name", "").startswith("Lumarest")}


def _steer(gw, overlay_ip):
    """Policy routing on the gateway host: forwarded overlay traffic into pkf0, replies to the NAT ports
    into pkn1000, overlay packets to the host's own overlay address into pkn800; ahead of local delivery.
    The TUN handles and the steering stand in for the packet driver, so their forwarding is the test's to
    turn on; the tunnel interface's is the agent's."""
    sysctls = ["net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0"]
    for dev in ("pkf0", "pkn1000", "pkn800", "lwg0", "lan1", "lan2"):
        sysctls.append(f"net.ipv4.conf.{dev}.rp_filter=0")
    for dev in ("pkf0", "pkn1000", "pkn800"):
        # What the gateway sends back in enters the stack with this host's own addresses as its source.
        sysctls += [f"net.ipv4.conf.{dev}.accept_local=1", f"net.ipv4.conf.{dev}.forwarding=1"]
    # Steering a LAN reply into pkn1000 is a forward from lan2: the driver takes it before routing.
    sysctls.append("net.ipv4.conf.lan2.forwarding=1")
    _ok(gw.run(["sysctl", "-q", "-w"] + sysctls), "sysctl")
    for cmd in (
        "link set pkf0 up", "link set pkn1000 up", "link set pkn800 up",
        "route add default dev pkf0 table 100",
        "route add default dev pkn1000 table 101",
        "route add default dev pkn800 table 102",
        "rule add priority 1000 lookup local",
        "rule del priority 0",
        "rule add priority 50 iif lan2 ipproto tcp dport 40000-49151 lookup 101",
        "rule add priority 51 iif lan2 ipproto udp dport 40000-49151 lookup 101",
        "rule add priority 52 iif lan2 ipproto icmp lookup 101",
        f"rule add priority 55 iif lwg0 to {overlay_ip} lookup 102",
        "rule add priority 60 iif lwg0 lookup local",
        "rule add priority 70 iif lwg0 lookup 100",
    ):
        _ok(gw.run(["ip"] + cmd.split()), f"ip {cmd}")


def _wait_gateway_up(gw_host, gw, peer):
    """Waits until both agents list each other, the gateway's packet handles and forwarding are up, then
    steers the LAN's return traffic into the gateway."""
    for n, other in ((gw, peer), (peer, gw)):
        netns.wait_until(lambda: other.public in n.device(), 60, f"{other.name} on {n.name}'s device")
    netns.wait_until(lambda: all(gw_host.run(["ip", "link", "show", d]).returncode == 0
                                 for d in ("pkf0", "pkn1000", "pkn800")), 60,
                     f"the gateway's packet handles: {gw_host.agent_log()[-3000:]}")
    # Forwarding on the tunnel interface is the agent's (through netsh's live interface state).
    netns.wait_until(lambda: gw_host.run(["sysctl", "-n", "net.ipv4.conf.lwg0.forwarding"]).stdout.strip()
                     == "1", 30, "forwarding on lwg0")
    _steer(gw_host, gw.ip)


def _serve(host, script, port):
    host.spawn(["python3", "-c", script, str(port)], tag=f"tcp-server-{port}")
    netns.wait_until(lambda: f":{port} " in host.run(["ss", "-H", "-ltn"]).stdout, 10, f"port {port} on {host.name}")


class GatewaySetup:
    """peer agent --lan1-- gateway agent --lan2-- LAN host. The stand-in serves the gateway's own record
    from self.gw_self, so a test changes the gateway's role or its access list between syncs."""

    def __init__(self, lab, central):
        self.lab, self.central = lab, central
        self.peer_host = lab.add_host("gapeer")
        self.gw_host = lab.add_host("gagw")
        self.lan_host = lab.add_host("galan")
        # Server-sent endpoints must be public addresses: the link uses a documentation range.
        lan_peer, lan_gw = lab.link(self.peer_host, self.gw_host, subnet="198.51.100")  # lan1
        self.gw_lan_ip, _ = lab.link(self.gw_host, self.lan_host, subnet="192.168.81")  # lan2
        # The gateway is a relay host too: the server-side role that routes both ends to each other before
        # any connection test has run (these peers list no identities to test).
        self.gw = Node(self.gw_host, "a3333333-3333-4333-8333-333333333333", "n-gw", "office-gw", "10.77.0.2",
                       lan_gw, True)
        self.peer = Node(self.peer_host, "b4444444-4444-4444-8444-444444444444", "n-p", "laptop", "10.77.0.3",
                         lan_peer, False)
        self.gw_self = {"NetworkGateway": True}
        self.central.on(CONFIG, self._reply)

    def _reply(self, req):
        if req.path.rsplit("/", 1)[1] == self.gw.guid:
            r = _wg_reply(self.gw, self.peer)
            r["Wireguard.Self"].update(self.gw_self)
        else:
            r = _wg_reply(self.peer, self.gw)
            r["Wireguard.Peers"][0]["NetworkGateway"] = True
        return r

    def start(self):
        for n in (self.gw, self.peer):
            n.seed()
        # The peer routes the LAN behind the gateway through it.
        path = os.path.join(self.peer_host.win.data_dir, "config.json")
        with open(path) as f:
            cfg = json.load(f)
        cfg["Routes"] = {"enabled": True, "gateway": "n-gw", "routes": [
            {"dest": LAN, "gateway": "n-gw", "resolved_ips": [LAN], "enabled": True}]}
        with open(path, "w") as f:
            json.dump(cfg, f)
        # A stock host: routing off, its key present.
        self.gw_host.win.registry_set(TCPIP_KEY, "IPEnableRouter", 0, kind="REG_DWORD")
        # The LAN host answers the gateway's outbound address (its NAT source) over the LAN only.
        _ok(self.lan_host.run(["ip", "route", "add", f"{self.gw_host.uplink_ip}/32", "via", self.gw_lan_ip]),
            "the LAN host's route back")
        for n in (self.gw, self.peer):
            n.start()
        _wait_gateway_up(self.gw_host, self.gw, self.peer)
        netns.wait_until(lambda: any(ln.startswith(LAN + " ") and "dev lwg0" in ln for ln in
                                     self.peer_host.run(["ip", "-4", "route"]).stdout.splitlines()), 60,
                         "the peer's route to the LAN")

    def probe(self, ip, port):
        r = _ok(self.peer_host.run(["python3", "-c", PROBE, ip, str(port)], timeout=20), "probe")
        return r.stdout.strip()

    def stop_clean(self):
        """Stops both agents; the gateway's exit is clean and leaves no rule and no process behind."""
        ours = {p.pid for p in self.gw_host.procs if p.argv[0] != self.lab.agent_binary()}
        self.peer.stop()
        proc = self.gw.proc
        proc.popen.send_signal(signal.SIGINT)
        code = proc.wait(30)
        log = self.gw_host.agent_log()
        assert code == 0, proc.stderr()[-3000:]
        assert "Sanitizer" not in proc.stderr(), proc.stderr()[-3000:]
        assert _lumarest_rules(self.gw_host) == {}, _rules(self.gw_host)
        assert "Deleted 3 Lumarest firewall rules" in log

        def left():
            pids = [p for p in netns._netns_pids(self.gw_host.netns) if p != self.gw_host.anchor.pid and p not in ours]
            return not pids or None
        netns.wait_until(left, 15, "no process of the agent left in its host")
        assert self.gw.private not in log


@pytest.fixture
def setup(lab, central):
    s = GatewaySetup(lab, central)
    try:
        yield s
    finally:
        for n in (s.peer, s.gw):
            n.stop()


@pytest.mark.time_limit(200)
def test_a_gateway_agent_opens_its_ports_and_carries_a_peer_to_its_lan(setup):
    s = setup
    s.start()
    # The three rules, the WireGuard one on the port WireGuard really listens on (the proxy may have
    # taken the configured one), all inbound, for every profile, enabled.

    def rules_on_live_port():
        [dev] = _rpc(s.gw, "Daemon.GetWireGuardInfo")["Devices"]
        rules = _lumarest_rules(s.gw_host)
        if rules.get("Lumarest WG", {}).get("localport") != str(dev["ListenPort"]):
            return None
        return dev["ListenPort"], rules
    port, rules = netns.wait_until(rules_on_live_port, 60, f"the WireGuard rule on the live port: {_rules(s.gw_host)}")
    assert s.gw_host.run(["wg", "show", "lwg0", "listen-port"]).stdout.strip() == str(port)
    assert sorted(rules) == ["Lumarest ID", "Lumarest TunnelID", "Lumarest WG"]
    want = {"Lumarest WG": ("udp", str(port)), "Lumarest ID": ("tcp", "51820"), "Lumarest TunnelID": ("udp", "51810")}
    for name, (proto, local) in want.items():
        r = rules[name]
        assert (r["protocol"].lower(), r["localport"], r["dir"], r["action"], r["profile"], r["enable"]) == \
            (proto, local, "in", "allow", "any", "yes"), r

    # Routing for others: the registry switch and the routing service besides the tunnel interface.
    assert s.gw_host.win.registry_get(TCPIP_KEY, "IPEnableRouter") == {"type": "REG_DWORD", "data": 1}
    routing = s.gw_host.win.service("RemoteAccess")
    assert (routing["start"], routing["state"]) == ("auto", "RUNNING"), routing

    _serve(s.lan_host, TCP_SERVER, 7001)
    netns.wait_until(lambda: s.peer_host.run(["ping", "-n", "-c", "1", "-W", "2", LAN_HOST], timeout=10).returncode
                     == 0, 45, f"a ping from the peer to the LAN host: {s.gw_host.agent_log()[-3000:]}")
    r = _ok(s.peer_host.run(["python3", "-c", TCP_CLIENT, LAN_HOST, str(TCP_BYTES)], timeout=60), "TCP exchange")
    who, count = r.stdout.split()
    # The LAN host saw the gateway's outbound address, not the peer's overlay address.
    assert (who, int(count)) == (s.gw_host.uplink_ip, TCP_BYTES)
    s.stop_clean()


@pytest.mark.time_limit(240)
def test_access_control_keeps_the_gateway_host_and_drops_the_lan(setup):
    s = setup
    s.start()
    _serve(s.lan_host, ACCEPTOR, PROBE_PORT)
    _serve(s.gw_host, ACCEPTOR, HOST_PORT)
    netns.wait_until(lambda: s.probe(LAN_HOST, PROBE_PORT) == "connected", 45, "the LAN host through the gateway")
    assert s.probe(s.gw.ip, HOST_PORT) == "connected"

    # Device access only: this host still, its LAN no longer.
    s.gw_self = {"NetworkGateway": True, "AccessControl": True,
                 "ACL": [{"id": s.peer.node_id, "device": True, "network": False}]}
    s.gw_host.wait_for_log(r"ACL updated: device=2 network=1", timeout=60)
    netns.wait_until(lambda: s.probe(LAN_HOST, PROBE_PORT) == "timeout", 30, "the LAN dropped for the peer")
    assert s.probe(s.gw.ip, HOST_PORT) == "connected"
    assert s.peer_host.run(["ping", "-n", "-c", "1", "-W", "2", LAN_HOST], timeout=10).returncode != 0

    # No rights at all: the connect to this host is reset, the LAN stays dropped.
    s.gw_self = {"NetworkGateway": True, "AccessControl": True, "ACL": []}
    s.gw_host.wait_for_log(r"ACL updated: device=1 network=1", timeout=60)
    netns.wait_until(lambda: s.probe(s.gw.ip, HOST_PORT) == "refused", 30, "the reset from the gateway host")
    assert s.probe(LAN_HOST, PROBE_PORT) == "timeout"
    assert f"Device set: +0 -1 (added: ) (removed: {s.peer.ip})" in s.gw_host.agent_log()
    s.stop_clean()
