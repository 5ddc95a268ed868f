"""The route, access-control and cloak commands between two real agents under real WireGuard: a peer agent A
routes the LAN behind a gateway agent G (LAN host L behind it) through it, then all its traffic; on G the
access list and its switch keep G reachable for A and drop the LAN; A cloaks its traffic. The stand-in
central service takes back what the agents post, as the real one does, so that the next sync keeps it."""

import json
import os

import pytest

from test_gateway_agent import ACCEPTOR, PROBE, TCPIP_KEY, _ok, _serve, _wait_gateway_up
from test_wg_agents import _node as Node, _reply as _wg_reply
from testing.central.central import COMMAND, CONFIG
from testing.lab import netns

pytestmark = pytest.mark.needs_hosts

LAN = "192.168.81.0/24"
LAN_HOST = "192.168.81.2"
HOST_PORT = 7102
LAN_PORT = 7103
# A public address none of the agent's own connections uses (its Internet check's 1.1.1.1 and 8.8.8.8 are
# bypassed like the central service): the sink drops it, only the gateway host holds it.
PUBLIC = "203.0.113.9"
PUBLIC_PORT = 8081
BANNER = "through-the-gateway"

SERVE_PUBLIC = f"""
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("{PUBLIC}", {PUBLIC_PORT}))
s.listen(8)
while True:
    c, _ = s.accept()
    c.sendall(b"{BANNER}\\n")
    c.close()
"""

ASK_PUBLIC = f"""
import socket
c = socket.socket()
c.settimeout(3)
try:
    c.connect(("{PUBLIC}", {PUBLIC_PORT}))
    print(c.recv(64).decode().strip())
except OSError as e:
    print("error", e)
"""


def _wireguard_shaped(payload):
    """A plain WireGuard message: type 1-4, then three zero bytes."""
    return len(payload) >= 4 and payload[0] in (1, 2, 3, 4) and payload[1:4] == b"\0\0\0"


class Setup:
    """A --lan1-- G --lan2-- L. The stand-in serves each agent's own record with what it posted."""

    def __init__(self, lab, central):
        self.lab, self.central = lab, central
        self.a_host = lab.add_host("gcpeer")
        self.g_host = lab.add_host("gcgw")
        self.l_host = lab.add_host("gclan")
        # Server-sent endpoints must be public addresses: the link uses a documentation range.
        self.a_lan, self.g_lan = lab.link(self.a_host, self.g_host, subnet="198.51.100")  # lan1
        self.g_lan_ip, _ = lab.link(self.g_host, self.l_host, subnet="192.168.81")  # lan2
        self.g = Node(self.g_host, "a7777777-7777-4777-8777-777777777777", "office-gw.acct-two", "office-gw", "10.77.0.2",
                      self.g_lan, True)
        self.a = Node(self.a_host, "b8888888-8888-4888-8888-888888888888", "laptop.acct-two", "laptop", "10.77.0.3",
                      self.a_lan, False)
        self.central.on(CONFIG, self._reply)

    def posted(self, node):
        """The fields this agent posted, in order, as (name, value)."""
        out = []
        for r in self.central.requests(COMMAND):
            body = json.loads(r.body)
            if body.get("command") == "update_fields" and r.headers.get("Authorization") == f"Bearer tok-{node.name}":
                out.extend(body["fields"].items())
        return out

    def _own(self, node):
        fields = dict(self.posted(node))
        own = {}
        if "acl" in fields:
            own["ACL"] = fields["acl"]
        if "accesscontrol" in fields:
            own["AccessControl"] = fields["accesscontrol"]
        if "cloak" in fields:
            own["Cloak"] = fields["cloak"]
        return own

    def _reply(self, req):
        me, other = (self.g, self.a) if req.path.rsplit("/", 1)[1] == self.g.guid else (self.a, self.g)
        r = _wg_reply(me, other)
        # Short, so that a sync after a change comes soon.
        r["SyncInterval"] = 10
        r["Wireguard.Self"].update(self._own(me))
        peer = r["Wireguard.Peers"][0]
        peer["Capabilities"] = "cloak"
        if "Cloak" in self._own(other):
            peer["Cloak"] = self._own(other)["Cloak"]
        if me is self.g:
            r["Wireguard.Self"]["NetworkGateway"] = True
        else:
            # The agent finds a gateway by its NodeID or its name's first label.
            peer.update({"NetworkGateway": True, "PrivateDNS": f"{other.name}.acct-two.lumarest.test"})
        return r

    def start(self):
        for n in (self.g, self.a):
            n.seed()
        self.g_host.win.registry_set(TCPIP_KEY, "IPEnableRouter", 0, kind="REG_DWORD")
        # The LAN host answers the gateway's outbound address (its NAT source) over the LAN only.
        _ok(self.l_host.run(["ip", "route", "add", f"{self.g_host.uplink_ip}/32", "via", self.g_lan_ip]),
            "the LAN host's route back")
        _ok(self.g_host.run(["ip", "address", "add", f"{PUBLIC}/32", "dev", "lo"]), "the public stand-in on G")
        for n in (self.g, self.a):
            n.start()
        _wait_gateway_up(self.g_host, self.g, self.a)
        _serve(self.l_host, ACCEPTOR, LAN_PORT)
        _serve(self.g_host, ACCEPTOR, HOST_PORT)
        self.g_host.spawn(["/usr/bin/python3", "-c", SERVE_PUBLIC], tag="public-server")
        netns.wait_until(lambda: f"{PUBLIC}:{PUBLIC_PORT} " in self.g_host.run(["ss", "-H", "-ltn"]).stdout, 10,
                         "the public stand-in's listener")

    def syncs(self, node):
        return [r for r in self.central.requests(CONFIG) if r.path.endswith("/" + node.guid)]

    def cli(self, node, *words):
        return node.host.run([self.lab.agent_binary()] + list(words), env={"LUMAREST_PIPE_DIR": node.pipes},
                             timeout=40)

    def routes(self):
        return self.a_host.run(["ip", "-4", "route"]).stdout

    def ping_lan(self):
        return self.a_host.run(["ping", "-n", "-c", "1", "-W", "2", LAN_HOST], timeout=10).returncode == 0

    def probe(self, ip, port):
        return _ok(self.a_host.run(["python3", "-c", PROBE, ip, str(port)], timeout=20), "probe").stdout.strip()

    def close(self):
        for n in (self.a, self.g):
            n.stop()


@pytest.fixture(scope="module")
def s(tmp_path_factory, test_ca):
    with netns.Lab(str(tmp_path_factory.mktemp("gwcmd") / "lab"), ca=test_ca) as lab:
        setup = Setup(lab, lab.start_central())
        try:
            setup.start()
            yield setup
        finally:
            setup.close()


@pytest.mark.time_limit(120)
def test_a_route_through_the_gateway_reaches_its_lan_until_disabled(s):
    r = s.cli(s.a, "routes", "add", LAN, "office-gw")
    assert (r.returncode, r.stdout) == (0, f"Route set: {LAN} via office-gw\n"), r.stderr
    netns.wait_until(lambda: f"{LAN} via {s.g.ip} dev lwg0" in s.routes() or
                     any(ln.startswith(LAN + " ") and "dev lwg0" in ln for ln in s.routes().splitlines()), 30,
                     "A's route to the LAN")
    netns.wait_until(s.ping_lan, 45, f"a ping from A to L through G: {s.g_host.agent_log()[-3000:]}")

    r = s.cli(s.a, "routes", "disable", LAN)
    assert (r.returncode, r.stdout) == (0, f"Disabled route: {LAN}\n"), r.stderr
    netns.wait_until(lambda: LAN not in s.routes(), 30, "the route gone")
    assert not s.ping_lan()
    r = s.cli(s.a, "routes", "enable", LAN)
    assert r.returncode == 0, r.stderr
    netns.wait_until(s.ping_lan, 45, "the LAN reached again")


@pytest.mark.time_limit(120)
def test_all_traffic_goes_through_the_gateway_until_turned_off(s):
    # Before: the sink answers nothing at the public stand-in.
    assert BANNER not in s.a_host.run(["python3", "-c", ASK_PUBLIC], timeout=20).stdout
    r = s.cli(s.a, "routes", "all", "office-gw")
    assert (r.returncode, r.stdout) == (0, "All Internet traffic now goes through office-gw\n"), r.stderr
    netns.wait_until(lambda: "0.0.0.0/1 dev lwg0" in s.routes() and "128.0.0.0/1 dev lwg0" in s.routes(), 30,
                     "the two all-traffic halves on lwg0")
    netns.wait_until(lambda: BANNER in s.a_host.run(["python3", "-c", ASK_PUBLIC], timeout=20).stdout, 45,
                     f"the public stand-in answered through G: {s.a_host.agent_log()[-3000:]}")
    assert "dev lwg0" in s.a_host.run(["ip", "route", "get", PUBLIC]).stdout

    r = s.cli(s.a, "routes", "all", "off")
    assert r.returncode == 0, r.stderr
    netns.wait_until(lambda: "0.0.0.0/1" not in s.routes() and "128.0.0.0/1" not in s.routes(), 30,
                     "the all-traffic halves gone")
    assert "dev lwg0" not in s.a_host.run(["ip", "route", "get", PUBLIC]).stdout
    # The LAN route stays.
    netns.wait_until(s.ping_lan, 45, "the LAN still reached")


@pytest.mark.time_limit(150)
def test_access_control_on_the_gateway_keeps_it_and_drops_its_lan(s):
    netns.wait_until(lambda: s.probe(LAN_HOST, LAN_PORT) == "connected", 45, "L's listener through G")
    r = s.cli(s.g, "acl", "set", "laptop", "device")
    assert r.returncode == 0 and r.stdout.startswith("Set ") and r.stdout.endswith(" (device only)\n"), \
        r.stdout + r.stderr
    r = s.cli(s.g, "accesscontrol", "enable")
    assert (r.returncode, r.stdout) == (0, "Access control: enabled\n"), r.stderr
    netns.wait_until(lambda: [k for k, _ in s.posted(s.g)][-2:] == ["acl", "accesscontrol"], 30,
                     "acl, then accesscontrol at the stand-in")
    netns.wait_until(lambda: s.probe(LAN_HOST, LAN_PORT) == "timeout", 45,
                     f"L dropped for A: {s.g_host.agent_log()[-3000:]}")
    assert s.probe(s.g.ip, HOST_PORT) == "connected"
    assert not s.ping_lan()
    # A sync later the gateway still holds both (the stand-in serves back what was posted).
    synced = len(s.syncs(s.g))
    netns.wait_until(lambda: len(s.syncs(s.g)) > synced, 45, "the gateway's next sync")
    assert s.probe(LAN_HOST, LAN_PORT) == "timeout"
    assert s.probe(s.g.ip, HOST_PORT) == "connected"


@pytest.mark.time_limit(150)
def test_cloak_on_hides_the_wireguard_shape_of_a_s_traffic(s):
    def to_g(wire):
        return [p for p in wire.stop() if p.proto == "udp" and p.direction == "out" and p.dst == s.g_lan]

    # Before: what carries A's connection to G is plain WireGuard on the wire.
    wire = s.a_host.capture("lan1")
    assert s.probe(s.g.ip, HOST_PORT) == "connected"
    assert any(_wireguard_shaped(p.payload) for p in to_g(wire))

    r = s.cli(s.a, "cloak", "on")
    assert (r.returncode, r.stdout) == (0, "Cloak : Enabled\n"), r.stderr
    netns.wait_until(lambda: ("cloak", True) in s.posted(s.a), 30, "the cloak post")

    def cloaked_and_reaching():
        wire = s.a_host.capture("lan1")
        reached = s.probe(s.g.ip, HOST_PORT) == "connected"
        seen = to_g(wire)
        return reached and seen and not any(_wireguard_shaped(p.payload) for p in seen)
    netns.wait_until(cloaked_and_reaching, 90,
                     f"A's traffic to G cloaked and still carried: {s.a_host.agent_log()[-3000:]}")
