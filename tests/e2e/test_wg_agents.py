"""Two agents, each in its own test host, synced from the stand-in central service that lists each as
the other's peer: the agents bring up real WireGuard and shape its device from the configuration, and
the two overlay addresses reach each other."""

import json
import os
import signal
import time

import pytest

from testing.central.central import CONFIG
from testing.lab import netns
from testing.lab import wgkeys

NETWORK = "10.77.0.0/16"
HUB_KEY = "aHViLWtleS1odWIta2V5LWh1Yi1rZXktaHViLWtleS0="


def _hub_time():
    return time.strftime("%Y-%m-%d %H:%M:%S +0000 UTC", time.gmtime())


class Node:
    def __init__(self, host, guid, node_id, name, secure_ip, lan_ip, relay_host):
        self.host, self.guid, self.node_id, self.name = host, guid, node_id, name
        self.secure_ip, self.lan_ip, self.relay_host = secure_ip, lan_ip, relay_host
        self.private, self.public = wgkeys.keypair()
        self.pipes = os.path.join(host.dir, "pipes")
        self.proc = None

    def seed(self):
        os.makedirs(self.host.win.data_dir, exist_ok=True)
        os.makedirs(self.pipes, exist_ok=True)
        with open(os.path.join(self.host.win.data_dir, "config.json"), "w") as f:
            json.dump({"Authenticated": True, "AuthToken": f"tok-{self.name}", "GUID": self.guid,
                       "ConfigServer": "https://central.lumarest.test", "LogLevel": "trace",
                       "Wireguard": {"PrivateKey": self.private, "ListenPort": "51820"}}, f)

    def as_peer(self):
        return {"NodeID": self.node_id, "Name": self.name, "PublicKey": self.public, "SecureIP": self.secure_ip,
                "Endpoint": f"{self.lan_ip}:51820", "RelayHost": self.relay_host, "ConnectedHub": _hub_time()}

    def reply(self, other):
        return {
            "AccountID": "acct-two",
            "SyncInterval": 30,
            "Wireguard.Network": NETWORK,
            "Wireguard.Self": {"NodeID": self.node_id, "Name": self.name, "SecureIP": self.secure_ip,
                               "RelayHost": self.relay_host},
            # The hub never answers here: the two devices reach each other directly.
            "Wireguard.Servers": [{"Name": "hub-1", "NodeID": "h1", "Endpoint": "10.99.0.1:51820",
                                   "PublicKey": HUB_KEY, "SecureIP": "10.77.0.1", "AllowedIPs": "10.77.0.1/32"}],
            "Wireguard.Peers": [other.as_peer()],
        }

    def start(self):
        self.proc = self.host.agent(["run"], env={"LUMAREST_PIPE_DIR": self.pipes})

    def stop(self):
        if self.proc and self.proc.running():
            self.proc.popen.send_signal(signal.SIGINT)
            self.proc.wait(30)

    def proxied(self, endpoint):
        """The real endpoint behind a loopback endpoint of this agent's proxy ("" when it is none)."""
        if not endpoint.startswith("127.0.0.1:"):
            return ""
        tool = os.path.join(os.environ.get("LUMAREST_BIN_DIR", ""), "lumarest-rpc-call")
        r = self.host.run([tool, "Daemon.GetCloakEndpoints"], env={"LUMAREST_PIPE_DIR": self.pipes}, timeout=30)
        assert r.returncode == 0, r.stderr
        return json.loads(json.loads(r.stdout)["Endpoints"]).get(endpoint.split(":")[1], "")

    def device(self):
        """wg show dump: {public key: (endpoint, allowed ips, keepalive)} of the device's peers."""
        r = self.host.run(["wg", "show", "lwg0", "dump"])
        peers = {}
        for line in r.stdout.splitlines()[1:]:
            f = line.split("\t")
            peers[f[0]] = (f[2], f[3], f[7])
        return peers


@pytest.mark.time_limit(150)
def test_two_synced_agents_shape_their_devices_and_reach_each_other(lab, central):
    a_host, b_host = lab.add_host("agta"), lab.add_host("agtb")
    # Server-sent endpoints must be public addresses: the link between the two hosts uses a documentation
    # range (it joins the two test namespaces only).
    lan_a, lan_b = lab.link(a_host, b_host, subnet="198.51.100")
    # a is a relay host: the server-side role that gives both ends a route to each other before any
    # connection test has run.
    a = Node(a_host, "a1111111-1111-4111-8111-111111111111", "n-a", "alpha", "10.77.0.2", lan_a, True)
    b = Node(b_host, "b2222222-2222-4222-8222-222222222222", "n-b", "bravo", "10.77.0.3", lan_b, False)
    by_guid = {a.guid: (a, b), b.guid: (b, a)}

    def reply(req):
        me, other = by_guid[req.path.rsplit("/", 1)[1]]
        return me.reply(other)
    central.on(CONFIG, reply)

    for n in (a, b):
        n.seed()
    try:
        for n in (a, b):
            n.start()
        for n, other in ((a, b), (b, a)):
            netns.wait_until(lambda: other.public in n.device(), 60, f"{other.name} on {n.name}'s device")

        # WireGuard sends to the peer through the agent's proxy: a loopback port that the proxy relays
        # to the peer's real endpoint.
        endpoint, allowed, keepalive = a.device()[b.public]
        assert a.proxied(endpoint) == f"{lan_b}:51820"
        assert allowed == "10.77.0.3/32"
        assert keepalive == "25"
        endpoint, allowed, keepalive = b.device()[a.public]
        assert b.proxied(endpoint) == f"{lan_a}:51820"
        # A relay host's peers route the whole network through it.
        assert sorted(allowed.split(",")) == ["10.77.0.0/16", "10.77.0.2/32"]
        assert keepalive == "25"
        assert HUB_KEY in a.device() and HUB_KEY in b.device()

        for src, dst in ((a, b), (b, a)):
            netns.wait_until(lambda: src.host.run(["ping", "-c", "1", "-W", "2", dst.secure_ip], timeout=10)
                             .returncode == 0, 30, f"a ping from {src.name} to {dst.name}")

        # The next sync finds the device as the configuration wants it and changes nothing.
        matched = "WGConfigUpdate: device already matches config"
        seen = {n.name: n.host.agent_log().count(matched) for n in (a, b)}
        for n in (a, b):
            netns.wait_until(lambda: n.host.agent_log().count(matched) > seen[n.name], 60, f"{n.name}'s next sync")
            assert n.private not in n.host.agent_log()
    finally:
        for n in (a, b):
            n.stop()
