"""Two agents, each in its own test host under real WireGuard, synced over https from the stand-in central
service, hold the signal channel to its stand-in hub: they register and announce themselves, come back
after the hub closes them, sync when the hub asks, and take the hub's peer updates and offline notices
at once."""

import json
import os
import signal
import time

import pytest

from testing.central.central import CONFIG, Central
from testing.central.hub import Hub
from testing.lab import netns
from testing.lab import wgkeys
from testing.lab.loop import listening_socket

NETWORK = "10.79.0.0/16"
HUB_ID = "hub.node"
ACCOUNT = "acct-sig"
DIRECT = 1  # the peer state's connect method once a direct test succeeded
HUB_KEY = "aHViLWtleS1odWIta2V5LWh1Yi1rZXktaHViLWtleS0="


def _hub_time():
    return time.strftime("%Y-%m-%d %H:%M:%S +0000 UTC", time.gmtime())


class Node:
    def __init__(self, host, guid, name, secure_ip, lan_ip, relay_host, node_id=None):
        self.host, self.guid, self.name = host, guid, name
        self.signal_id = f"{name}.{ACCOUNT}"
        self.node_id = node_id or f"n-{name}"
        self.secure_ip, self.lan_ip, self.relay_host = secure_ip, lan_ip, relay_host
        self.endpoint = f"{lan_ip}:51820"
        self.private, self.public = wgkeys.keypair()
        self.pipes = os.path.join(host.dir, "pipes")
        self.proc = None

    def seed(self):
        os.makedirs(self.host.win.data_dir, exist_ok=True)
        os.makedirs(self.pipes, exist_ok=True)
        with open(os.path.join(self.host.win.data_dir, "config.json"), "w") as f:
            json.dump({"Authenticated": True, "AuthToken": f"tok-{self.name}", "GUID": self.guid,
                       "ConfigServer": "https://central.lumarest.test", "LogLevel": "debug",
                       "Wireguard": {"PrivateKey": self.private, "PublicKey": self.public,
                                     "ListenPort": "51820"}}, f)

    def as_peer(self):
        return {"NodeID": self.node_id, "Name": self.name, "GUID": self.guid, "PublicKey": self.public,
                "SecureIP": self.secure_ip, "Endpoint": self.endpoint, "RelayHost": self.relay_host,
                "ConnectedHub": _hub_time()}

    def reply(self, other):
        return {
            "AccountID": ACCOUNT,
            "SyncInterval": 300,
            "SignalHub": HUB_ID,
            "Wireguard.Network": NETWORK,
            "Wireguard.Self": {"NodeID": self.node_id, "Name": self.name, "GUID": self.guid,
                               "SecureIP": self.secure_ip, "RelayHost": self.relay_host},
            "Wireguard.Servers": [{"Name": "hub-1", "NodeID": "h1", "Endpoint": "10.99.0.1:51820",
                                   "PublicKey": HUB_KEY, "SecureIP": "10.79.0.1", "AllowedIPs": "10.79.0.1/32"}],
            "Wireguard.Peers": [other.as_peer()],
        }

    def start(self):
        self.proc = self.host.agent(["run"], env={"LUMAREST_PIPE_DIR": self.pipes})

    def stop(self):
        if self.proc and self.proc.running():
            self.proc.popen.send_signal(signal.SIGINT)
            self.proc.wait(30)

    def config(self):
        with open(os.path.join(self.host.win.data_dir, "config.json")) as f:
            return json.load(f)

    def stored_peer(self, node_id):
        for p in (self.config().get("Wireguard") or {}).get("Peers") or []:
            if p.get("NodeID") == node_id:
                return p
        return {}

    def rpc(self, method):
        tool = os.path.join(os.environ.get("LUMAREST_BIN_DIR", ""), "lumarest-rpc-call")
        r = self.host.run([tool, method], env={"LUMAREST_PIPE_DIR": self.pipes}, timeout=30)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def proxy_table(self):
        return json.loads(self.rpc("Daemon.GetCloakEndpoints")["Endpoints"])

    def device(self):
        """wg show dump: {public key: (endpoint, allowed ips)} of the device's peers."""
        r = self.host.run(["wg", "show", "lwg0", "dump"])
        peers = {}
        for line in r.stdout.splitlines()[1:]:
            f = line.split("\t")
            peers[f[0]] = (f[2], f[3])
        return peers


@pytest.fixture
def hub_central(lab):
    """The stand-in central service with the hub beside it, on the lab's central address."""
    hub = Hub(hub_id=HUB_ID)
    c = Central(hub=hub)
    c.serve(lab.loop, [(listening_socket(lab.sink, netns.CENTRAL_IP, 80), None),
                       (listening_socket(lab.sink, netns.CENTRAL_IP, 443), lab.ca.server_context())])
    lab.centrals.append(c)
    return c, hub


def _serve(central, hub, a, b):
    by_guid = {a.guid: (a, b), b.guid: (b, a)}
    by_signal_id = {a.signal_id: a, b.signal_id: b}
    central.on(CONFIG, lambda req: (lambda me, other: me.reply(other))(*by_guid[req.path.rsplit("/", 1)[1]]))
    hub.hub_connect = lambda f: ("hub_ready", {"success": True, "nodeID": by_signal_id[f.sender].node_id})


def _config_requests(central, node):
    return [r for r in central.requests(CONFIG) if r.path.endswith("/" + node.guid)]


@pytest.mark.time_limit(200)
def test_agents_hold_the_signal_channel_and_follow_the_hub(lab, hub_central, agent_bin):
    central, hub = hub_central
    a_host, b_host = lab.add_host("sga"), lab.add_host("sgb")
    lan_a, lan_b = lab.link(a_host, b_host, subnet="198.51.100")
    a = Node(a_host, "a3333333-3333-4333-8333-333333333333", "alpha", "10.79.0.2", lan_a, True)
    b = Node(b_host, "b4444444-4444-4444-8444-444444444444", "bravo", "10.79.0.3", lan_b, False)
    _serve(central, hub, a, b)

    for n in (a, b):
        n.seed()
    try:
        for n in (a, b):
            n.start()
        for n in (a, b):
            hub.wait_connected(n.signal_id, timeout=60)
        # Upgrade, authentication, online event and a ping from each, over https with the agent's name.
        assert len(hub.upgrades) == 2
        for up in hub.upgrades:
            assert up.secure
            assert up.headers["User-Agent"].startswith("Lumarest-Client/"), up.headers
        for n in (a, b):
            first = hub.wait_for(lambda f: f.node == n.signal_id, what=f"{n.name}'s first frame")
            assert json.loads(first.text) == {"from": n.signal_id, "to": HUB_ID,
                                              "payload": {"auth": True, "username": "",
                                                          "authToken": f"tok-{n.name}"}}
            hub.wait_for(lambda f: f.node == n.signal_id and f.to == HUB_ID and f.payload == {"cmd": "ping"},
                         what=f"{n.name}'s ping")
            hub.wait_for(lambda f: f.node == n.signal_id and f.to == HUB_ID
                         and f.payload == {"event": "online", "nodeID": n.signal_id}, what=f"{n.name}'s online event")
        # Without an endpoint of their own in the download, both register with the hub.
        for n in (a, b):
            reg = hub.wait_for(lambda f: f.node == n.signal_id and f.type == "hub_connect", what=f"{n.name}'s hub_connect")
            assert reg.to == HUB_ID
            assert reg.payload == {"secureIP": "", "publicKey": n.public, "guid": n.guid, "hostname": n.name,
                                   "accountID": ACCOUNT}
            n.host.wait_for_log("signal - signal hub_connect succeeded", timeout=30)
            assert n.config()["NodeID"] == n.node_id
        for n, other in ((a, b), (b, a)):
            netns.wait_until(lambda: other.public in n.device(), 60, f"{other.name} on {n.name}'s device")
        for n in (a, b):
            assert f"tok-{n.name}" not in n.host.agent_log()

        # "sync" counts only from the hub's system sender.
        asked = a_host.agent_log().count("hub asked for a sync")
        hub.send(a.signal_id, {"event": "sync"}, sender=b.signal_id)
        hub.send(a.signal_id, {"event": "sync"}, sender="hub.system")
        a_host.wait_for_log("hub asked for a sync", timeout=15)
        before = len(_config_requests(central, a))
        netns.wait_until(lambda: len(_config_requests(central, a)) > before, 30, "alpha's download after the hub's sync")
        assert a_host.agent_log().count("hub asked for a sync") == asked + 1
        done = a_host.agent_log().count("sync - complete")
        netns.wait_until(lambda: a_host.agent_log().count("sync - complete") > done, 60, "the end of alpha's sync")

        # A peer update with bravo's new endpoint reaches alpha's configuration file and proxy; the same
        # notice from a peer counts for nothing.
        moved = f"{lan_b}:51821"
        record = {k: v for k, v in b.as_peer().items() if k not in ("ConnectedHub", "RelayHost")}
        update = {"event": "peer_update", "nodeID": b.node_id, "peer": {**record, "Endpoint": moved}}
        hub.send(a.signal_id, {**update, "peer": {**record, "Endpoint": f"{lan_b}:51999"}}, sender=b.signal_id)
        hub.send(a.signal_id, update)
        netns.wait_until(lambda: a.stored_peer(b.node_id).get("Endpoint") == moved, 30, "bravo's new endpoint in config.json")
        # The proxy takes it among bravo's candidates; it keeps the address bravo is really heard from
        # (bravo never moved), so WireGuard still goes through a loopback port of the proxy to a real one.
        a_host.wait_for_log(rf'proxy - buildCandidates bravo: .*ep="{moved}".* -> \[.*{moved}.*\]', timeout=30)
        wg_endpoint = a.device()[b.public][0]
        assert wg_endpoint.startswith("127.0.0.1:"), wg_endpoint
        assert a.proxy_table()[wg_endpoint.split(":")[1]] in (b.endpoint, moved)
        assert f"{lan_b}:51999" not in a_host.agent_log()
        assert "ignored peer_update for n-bravo from bravo.acct-sig" in a_host.agent_log()

        # "offline" from the hub empties bravo's addresses on alpha at once.
        assert a.device()[b.public][1] not in ("", "(none)")
        hub.send(a.signal_id, {"event": "offline", "nodeID": b.node_id})
        netns.wait_until(lambda: a.device()[b.public][1] == "(none)", 30, "bravo's addresses gone from alpha")

        # The hub closes alpha: alpha is back about a second later, bravo stays.
        count = len(hub.upgrades)
        hub.close(a.signal_id, 1000)
        netns.wait_until(lambda: len(hub.upgrades) > count, 20, "alpha's reconnect")
        hub.wait_connected(a.signal_id, count=count + 1)
        again = hub.upgrades[count]
        auths = [f for f in hub.frames if f.node == a.signal_id and f.payload.get("auth") is True]
        assert len(auths) == 2
        [(node, code, closed_at)] = hub.closes
        assert (node, code) == (a.signal_id, 1000)
        assert 0.8 <= again.time - closed_at <= 4.0, again.time - closed_at
        assert hub.connected() == sorted([a.signal_id, b.signal_id])
    finally:
        for n in (a, b):
            n.stop()


def _conntest(f, sender, to, kind):
    return f.node == sender and f.to == to and f.payload.get("type") == kind


@pytest.mark.time_limit(200)
def test_two_sided_connection_test_through_the_hub(lab, hub_central, agent_bin):
    central, hub = hub_central
    a_host, b_host = lab.add_host("sta"), lab.add_host("stb")
    lan_a, lan_b = lab.link(a_host, b_host, subnet="198.51.100")
    # The hub addresses devices by the node IDs the download gives them.
    a = Node(a_host, "a5555555-5555-4555-8555-555555555555", "alpha", "10.79.0.2", lan_a, False,
             node_id=f"alpha.{ACCOUNT}")
    b = Node(b_host, "b6666666-6666-4666-8666-666666666666", "bravo", "10.79.0.3", lan_b, False,
             node_id=f"bravo.{ACCOUNT}")
    _serve(central, hub, a, b)
    for n in (a, b):
        n.seed()
    try:
        for n in (a, b):
            n.start()
        for n in (a, b):
            hub.wait_connected(n.signal_id, timeout=60)
        for n, other in ((a, b), (b, a)):
            netns.wait_until(lambda: other.public in n.device(), 60, f"{other.name} on {n.name}'s device")

        # Each is asked, in the other's name, for a direct test: each accept goes to the other and opens
        # the tunnel to the other's address.
        for n, other in ((a, b), (b, a)):
            hub.send(n.signal_id, {"type": "request", "testType": "direct", "guid": other.guid,
                                   "endpoint": other.endpoint}, sender=other.signal_id)
        for n, other in ((a, b), (b, a)):
            acc = hub.wait_for(lambda f: _conntest(f, n.signal_id, other.signal_id, "accept"), what=f"{n.name}'s accept")
            assert acc.payload["guid"] == n.guid and acc.payload["testType"] == "direct"
            netns.wait_until(lambda: f"{other.secure_ip}/32" in n.device()[other.public][1].split(","), 30,
                             f"{other.name}'s address on {n.name}'s device")

        # A success, sent while the test modes last, draws a confirm no sooner than half a second later and
        # commits the peer as direct.
        for n, other in ((a, b), (b, a)):
            sent = time.monotonic()
            hub.send(n.signal_id, {"type": "success", "testType": "direct", "guid": other.guid},
                     sender=other.signal_id)
            conf = hub.wait_for(lambda f: _conntest(f, n.signal_id, other.signal_id, "confirm") and f.time > sent,
                                what=f"{n.name}'s confirm")
            assert conf.time - sent >= 0.5, conf.time - sent
            assert conf.payload["guid"] == n.guid
            state = n.rpc("Daemon.GetPeersStateMap")["PeerStateMap"][other.node_id]
            assert state["ConnectMethod"] == DIRECT and state["TestMode"] is None, state
        # The committed direct path carries traffic both ways.
        for src, dst in ((a, b), (b, a)):
            netns.wait_until(lambda: src.host.run(["ping", "-c", "1", "-W", "2", dst.secure_ip], timeout=10)
                             .returncode == 0, 30, f"a ping from {src.name} to {dst.name}")

        # A request with a GUID that is not the sender's is turned down.
        hub.send(a.signal_id, {"type": "request", "testType": "direct", "guid": "00000000-0000-4000-8000-000000000000"},
                 sender=b.signal_id)
        rej = hub.wait_for(lambda f: _conntest(f, a.signal_id, b.signal_id, "reject"), what="alpha's reject")
        assert rej.payload["reason"] == "GUID mismatch"
    finally:
        for n in (a, b):
            n.stop()
