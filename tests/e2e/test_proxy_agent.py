"""The agent's proxy control under real wireguard-go: while the tunnel runs, the proxy owns the public port
and WireGuard sits on an internal one behind it, with every peer's endpoint on the proxy's loopback ports;
two agents synced from the stand-in service ping each other through their proxies, plainly and cloaked;
a stop saves the port hints and gives WireGuard its port back, a restart reuses the loopback ports, and a
listen port set later moves the proxy onto it."""

import datetime
import json
import os
import re
import signal

import pytest

from testing.central.central import CONFIG
from testing.lab import netns
from testing.lab import wgkeys

NET = "10.88"
HUB_GUID = "0a0b0c0d-0000-4000-8000-00000000a0b0"


def _now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S +0000 UTC")


class Node:
    """One device of the stand-in network: its keys, identity and the agent that runs it."""

    def __init__(self, host, name, guid, ip, listen_port, endpoint, cloak=False, relay=False):
        self.host, self.name, self.guid, self.ip = host, name, guid, ip
        self.private, self.public = wgkeys.keypair()
        self.listen_port, self.endpoint, self.cloak, self.relay = listen_port, endpoint, cloak, relay
        self.pipes = os.path.join(host.dir, "pipes")
        self.proc = None

    def seed(self):
        os.makedirs(self.host.win.data_dir, exist_ok=True)
        os.makedirs(self.pipes, exist_ok=True)
        with open(os.path.join(self.host.win.data_dir, "config.json"), "w") as f:
            json.dump({"Authenticated": True, "AuthToken": f"tok-{self.name}", "GUID": self.guid,
                       "ConfigServer": "https://central.lumarest.test", "LogLevel": "debug", "AutoStart": True,
                       "Wireguard": {"PrivateKey": self.private, "ListenPort": self.listen_port}}, f)

    def as_peer(self):
        p = {"NodeID": f"n-{self.name}", "Name": self.name, "GUID": self.guid, "PublicKey": self.public,
             "SecureIP": self.ip, "ConnectedHub": _now(), "Version": "1.3.4",
             "Capabilities": "cloak,probe,peerid,ports,coprobe", "Cloak": self.cloak, "RelayHost": self.relay}
        if self.endpoint:
            p["Endpoint"] = self.endpoint
            p["PublicEndpoint"] = self.endpoint
        return p

    def reply(self, hub_public, peers):
        return {
            "AccountID": "acct-proxy",
            "Wireguard.Network": f"{NET}.0.0/16",
            "Wireguard.Self": {"NodeID": f"n-{self.name}", "Name": self.name, "GUID": self.guid,
                               "SecureIP": self.ip, "Cloak": self.cloak, "RelayHost": self.relay},
            "Wireguard.Servers": [{"Name": "hub", "NodeID": "n-hub", "GUID": HUB_GUID, "PublicKey": hub_public,
                                   "SecureIP": f"{NET}.0.1", "AllowedIPs": f"{NET}.0.1/32",
                                   "Endpoint": "10.99.0.1:51820", "NodeType": "Server"}],
            "Wireguard.Peers": [p.as_peer() for p in peers],
        }

    def start(self):
        self.proc = self.host.agent(["run"], env={"LUMAREST_PIPE_DIR": self.pipes})
        return self.proc

    def stop(self):
        if self.proc and self.proc.running():
            self.proc.popen.send_signal(signal.SIGINT)
            self.proc.wait(30)

    def rpc(self, method):
        tool = os.path.join(os.environ.get("LUMAREST_BIN_DIR", ""), "lumarest-rpc-call")
        r = self.host.run([tool, method], env={"LUMAREST_PIPE_DIR": self.pipes}, timeout=30)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def proxy_started(self, after=0, timeout=60):
        rx = re.compile(r"proxy on :(\d+), WG on :(\d+) \(probe GUID=([^)]*)\)")

        def found():
            ms = list(rx.finditer(self.host.agent_log()))
            return ms[after] if len(ms) > after else None
        m = netns.wait_until(found, timeout, f"the proxy of {self.name}")
        return int(m.group(1)), int(m.group(2)), m.group(3)

    def wg(self, *args):
        return self.host.run(["wg", "show", "lwg0"] + list(args)).stdout

    def endpoints(self):
        """WireGuard's endpoint of each device peer, by public key."""
        out = {}
        for line in self.wg("endpoints").splitlines():
            key, _, ep = line.partition("\t")
            out[key.strip()] = ep.strip()
        return out


def _serve(central, nodes, hub_public):
    by_guid = {n.guid: n for n in nodes}

    def answer(req):
        me = by_guid[req.path.rsplit("/", 1)[-1]]
        return me.reply(hub_public, [n for n in nodes if n is not me])
    central.on(CONFIG, answer)


def _proxied(node, peers):
    """Every device peer's endpoint is 127.0.0.1 and a loopback port of the proxy for that peer's address."""
    shown = node.endpoints()
    cloak = node.rpc("Daemon.GetCloakEndpoints")
    table = json.loads(cloak["Endpoints"])
    for public, real in peers.items():
        ep = shown.get(public, "")
        if not ep.startswith("127.0.0.1:"):
            return None
        if table.get(ep.split(":")[1]) != real:
            return None
    return shown, cloak


@pytest.mark.time_limit(240)
def test_the_proxy_takes_the_public_port_and_keeps_its_loopback_ports_across_a_restart(lab, central, agent_bin):
    host = lab.add_host("px1")
    _, hub_public = wgkeys.keypair()
    me = Node(host, "desk", "3f2c6a1e-8b7d-4c55-9a10-2b3c4d5e6f71", f"{NET}.0.2", "", "")
    # A peer that never answers: only its endpoint in WireGuard matters here.
    far = Node(host, "far", "7b1d2c3e-0000-4000-8000-000000000002", f"{NET}.0.9", "", "192.0.2.9:51820")
    far_public = far.public
    me.seed()
    _serve(central, [me, far], hub_public)
    me.start()
    try:
        proxy_port, wg_port, probe = me.proxy_started()
        assert probe == me.guid[:8]
        assert proxy_port != wg_port
        assert me.wg("listen-port").strip() == str(wg_port)
        peers = {hub_public: "10.99.0.1:51820", far_public: "192.0.2.9:51820"}
        shown, cloak = netns.wait_until(lambda: _proxied(me, peers), 60, "WireGuard on the proxy's loopback ports")
        assert cloak["ProxyPort"] == proxy_port
        assert me.rpc("Daemon.GetLocalEndpoint")["PublicPort"] == proxy_port
        # The proxy's public socket is the port peers reach; WireGuard's own is not announced.
        udp = host.run(["ss", "-Hulnp"]).stdout
        assert f":{proxy_port} " in udp and f":{wg_port} " in udp, udp
        # The LAN endpoint the agent reports is its outbound address with the proxy's port.
        lan = f"{host.uplink_ip}:{proxy_port}"
        netns.wait_until(lambda: any(r.json.get("LocalEndpoint") == lan and r.json.get("LocalIP") == host.uplink_ip
                                     for r in central.requests(CONFIG)), 60, "the reported LAN endpoint")
        netns.wait_until(lambda: os.path.exists(os.path.join(host.win.data_dir, "proxy-state.json")), 60,
                         "the proxy state after a sync")
    finally:
        me.stop()
    log = host.agent_log()
    assert "WG port restored to config" in log and "proxy stopped" in log
    with open(os.path.join(host.win.data_dir, "proxy-state.json")) as f:
        state = json.load(f)
    assert state["version"] == 1 and state["nodeID"] == "n-desk"
    saved = {e["guid"]: e["localPort"] for e in state["peers"].values()}
    assert saved == {HUB_GUID: int(shown[hub_public].split(":")[1]), far.guid: int(shown[far_public].split(":")[1])}

    # The next start gets the same loopback ports back from the hints.
    me.start()
    try:
        me.proxy_started(after=1)
        host.wait_for_log(r"loaded 2 port hints from proxy state", timeout=30)
        again, _ = netns.wait_until(lambda: _proxied(me, peers), 60, "the restarted proxy's endpoints")
        assert again[hub_public] == shown[hub_public] and again[far_public] == shown[far_public]
    finally:
        me.stop()

    # A corrupt file is ignored and deleted at the next proxy start.
    with open(os.path.join(host.win.data_dir, "proxy-state.json"), "w") as f:
        f.write("{not json")
    me.start()
    try:
        me.proxy_started(after=2)
        host.wait_for_log(r"\[W\] proxy - corrupt proxy state file, ignoring: ", timeout=30)
        # Deleted: what may stand there now is a fresh save, never the corrupt text.
        state_path = os.path.join(host.win.data_dir, "proxy-state.json")
        if os.path.exists(state_path):
            with open(state_path) as f:
                assert json.load(f)["version"] == 1

        # A listen port set between two syncs (the next one reloads the file) moves the proxy onto it.
        done = host.agent_log().count("sync - complete")
        netns.wait_until(lambda: host.agent_log().count("sync - complete") > done, 30, "the first sync's end")
        path = os.path.join(host.win.data_dir, "config.json")
        with open(path) as f:
            cfg = json.load(f)
        cfg["Wireguard"]["ListenPort"] = "51900"
        with open(path, "w") as f:
            json.dump(cfg, f)
        host.wait_for_log(r"proxy port intent changed \(0 -> 51900\), restarting proxy", timeout=60)
        port, wg_port, _ = me.proxy_started(after=3)
        assert port == 51900 and wg_port != 51900
        netns.wait_until(lambda: me.rpc("Daemon.GetCloakEndpoints")["ProxyPort"] == 51900, 30, "the new port")
    finally:
        me.stop()


def _masked_wireguard(payload):
    return len(payload) >= 4 and payload[0] in (1, 2, 3, 4) and payload[1:4] == b"\0\0\0"


def _path_probe(payload):
    # The connection tester's ping, pong and okay between the proxies, bare or behind a short header.
    def bare(b):
        return len(b) >= 4 and b[0] == 0 and b[1] in (1, 2, 3) and b[2:4] == b"\0\0"
    return bare(payload) or (len(payload) >= 14 and payload[0] & 0xC0 == 0x40 and bare(payload[10:14]))


@pytest.mark.time_limit(240)
@pytest.mark.parametrize("cloak", [False, True], ids=["plain", "cloaked"])
def test_two_agents_ping_each_other_through_their_proxies(lab, central, agent_bin, cloak):
    a_host = lab.add_host("pxa")
    b_host = lab.add_host("pxb")
    lan_a, lan_b = lab.link(a_host, b_host, subnet="192.168.88")
    _, hub_public = wgkeys.keypair()
    # a relays for the network, so both sides give each other addresses before any connection test.
    a = Node(a_host, "alpha", "11111111-aaaa-4aaa-8aaa-000000000001", f"{NET}.0.2", "51820", f"{lan_a}:51820",
             cloak=cloak, relay=True)
    b = Node(b_host, "bravo", "22222222-bbbb-4bbb-8bbb-000000000002", f"{NET}.0.3", "51820", f"{lan_b}:51820",
             cloak=cloak)
    for n in (a, b):
        n.seed()
    _serve(central, [a, b], hub_public)
    wire = a_host.capture("lan1", snap=16)
    for n in (a, b):
        n.start()
    try:
        for n, other in ((a, b), (b, a)):
            port, _, _ = n.proxy_started()
            assert port == 51820
            netns.wait_until(lambda: _proxied(n, {other.public: other.endpoint}), 60, f"{n.name}'s proxied peer")
            # The agent routes the overlay network onto the tunnel.
            netns.wait_until(lambda: f"{NET}.0.0/16 dev lwg0" in n.host.run(["ip", "route"]).stdout, 30,
                             f"the overlay route on {n.name}")
        for n, other in ((a, b), (b, a)):
            r = n.host.run(["ping", "-c", "3", "-W", "10", other.ip], timeout=60)
            assert r.returncode == 0, f"ping {n.name} -> {other.name}: {r.stdout}{r.stderr}"
        for n, other in ((a, b), (b, a)):
            assert n.wg("latest-handshakes").split(other.public)[1].split("\n")[0].strip() != "0"
            cloaked = json.loads(n.rpc("Daemon.GetCloakEndpoints")["Cloaked"])
            port = n.endpoints()[other.public].split(":")[1]
            assert cloaked[port] is cloak
    finally:
        seen = wire.stop()
        for n in (a, b):
            n.stop()
    udp = [p for p in seen if p.proto == "udp" and {p.src, p.dst} == {lan_a, lan_b}]
    assert udp, seen
    # Agent to agent, proxy port to proxy port: WireGuard's internal ports never show on the link.
    assert all((p.sport, p.dport) == (51820, 51820) for p in udp), udp
    plain = [p for p in udp if _masked_wireguard(p.payload)]
    if cloak:
        assert not plain, plain
    else:
        assert plain, udp
        odd = [(p, p.payload[:8].hex()) for p in udp if not (_masked_wireguard(p.payload) or _path_probe(p.payload))]
        assert not odd, odd
