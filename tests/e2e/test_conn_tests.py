"""The connection tests between two agents under real wireguard-go, with a plain WireGuard hub beside them
that forwards between the two and carries the whole overlay: probe-capable peers that answer each other go
Direct (the peer's own address on the device); with UDP between the two dropped the peer turns Relayed and
the overlay goes through the hub; a peer listed with a GUID that is not its own never goes Direct."""

import datetime
import json
import os
import re
import signal

import pytest

from testing.central.central import CONFIG
from testing.lab import netns
from testing.lab import wgkeys

NET = "10.66"
HUB_GUID = "0c0d0e0f-0000-4000-8000-00000000c0d0"


def _now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S +0000 UTC")


class Node:
    def __init__(self, host, name, guid, ip, endpoint):
        self.host, self.name, self.guid, self.ip, self.endpoint = host, name, guid, ip, endpoint
        self.private, self.public = wgkeys.keypair()
        self.pipes = os.path.join(host.dir, "pipes")
        self.listed_guid = guid  # what the others are told
        self.version, self.caps = "1.3.4", "probe,peerid,ports"  # what the others are told of its software
        self.proc = None

    def seed(self):
        os.makedirs(self.host.win.data_dir, exist_ok=True)
        os.makedirs(self.pipes, exist_ok=True)
        with open(os.path.join(self.host.win.data_dir, "config.json"), "w") as f:
            json.dump({"Authenticated": True, "AuthToken": f"tok-{self.name}", "GUID": self.guid,
                       "ConfigServer": "https://central.lumarest.test", "LogLevel": "trace",
                       "Wireguard": {"PrivateKey": self.private, "ListenPort": "51820"}}, f)

    def as_peer(self):
        return {"NodeID": f"n-{self.name}", "Name": self.name, "GUID": self.listed_guid, "PublicKey": self.public,
                "SecureIP": self.ip, "ConnectedHub": _now(), "Version": self.version,
                "Capabilities": self.caps, "Endpoint": self.endpoint, "PublicEndpoint": self.endpoint}

    def reply(self, hub, others):
        return {
            "AccountID": "acct-conn",
            "SyncInterval": 30,
            "Wireguard.Network": f"{NET}.0.0/16",
            "Wireguard.Self": {"NodeID": f"n-{self.name}", "Name": self.name, "GUID": self.guid, "SecureIP": self.ip},
            # The hub carries the whole overlay: whatever is not routed straight to a peer goes through it.
            "Wireguard.Servers": [{"Name": "hub", "NodeID": "n-hub", "GUID": HUB_GUID, "PublicKey": hub["public"],
                                   "SecureIP": f"{NET}.0.1", "AllowedIPs": f"{NET}.0.0/16",
                                   "Endpoint": hub["endpoints"][self.name], "NodeType": "Server"}],
            "Wireguard.Peers": [o.as_peer() for o in others],
        }

    def start(self):
        self.proc = self.host.agent(["run"], env={"LUMAREST_PIPE_DIR": self.pipes})

    def stop(self):
        if self.proc and self.proc.running():
            self.proc.popen.send_signal(signal.SIGINT)
            # A connection test under way finishes before the agent ends.
            self.proc.wait(60)

    def allowed(self, public):
        """The allowed IPs of one device peer (None while the peer is not on the device)."""
        r = self.host.run(["wg", "show", "lwg0", "allowed-ips"])
        for line in r.stdout.splitlines():
            key, _, nets = line.partition("\t")
            if key.strip() == public:
                return sorted(n for n in nets.split() if n != "(none)")
        return None

    def states(self, peer):
        return re.findall(rf"conn - {peer.name} -> (\w+) \(\d+ms\)", self.host.agent_log())

    def ping(self, ip):
        return self.host.run(["ping", "-c", "1", "-W", "2", ip], timeout=10).returncode == 0


def _start_hub(host, private, nodes):
    """Plain wireguard-go forwarding between the agents: each is known by its own overlay address."""
    proc = host.spawn(["/usr/bin/wireguard-go", "-f", "lwg0"], tag="hub-wg")
    netns.wait_until(lambda: os.path.exists(os.path.join(host.win.wireguard_run_dir, "lwg0.sock")), 10,
                     "the hub's WireGuard device")
    key_file = os.path.join(host.dir, "hub.key")
    with open(key_file, "w") as f:
        f.write(private + "\n")
    argv = ["wg", "set", "lwg0", "private-key", key_file, "listen-port", "51820"]
    for n in nodes:
        argv += ["peer", n.public, "allowed-ips", f"{n.ip}/32"]
    for cmd in (argv, ["ip", "address", "add", f"{NET}.0.1/16", "dev", "lwg0"], ["ip", "link", "set", "lwg0", "up"],
                ["sysctl", "-qw", "net.ipv4.ip_forward=1"]):
        r = host.run(cmd)
        assert r.returncode == 0, f"{cmd}: {r.stdout}{r.stderr}"
    return proc


def _network(lab, central, wrong_guid_for_b=False, legacy=False):
    hub_host, a_host, b_host = lab.add_host("cthub"), lab.add_host("cta"), lab.add_host("ctb")
    lan_a, lan_b = lab.link(a_host, b_host, subnet="198.51.100")
    _, hub_a = lab.link(a_host, hub_host, subnet="203.0.113")
    _, hub_b = lab.link(b_host, hub_host, subnet="192.0.2")
    a = Node(a_host, "alpha", "1a1a1a1a-0000-4000-8000-00000000000a", f"{NET}.0.2", f"{lan_a}:51820")
    b = Node(b_host, "bravo", "2b2b2b2b-0000-4000-8000-00000000000b", f"{NET}.0.3", f"{lan_b}:51820")
    if wrong_guid_for_b:
        b.listed_guid = "9f9f9f9f-0000-4000-8000-00000000009f"
    if legacy:
        for n in (a, b):
            n.version, n.caps = "1.2.5", ""
    hub_private, hub_public = wgkeys.keypair()
    hub = {"public": hub_public, "endpoints": {"alpha": f"{hub_a}:51820", "bravo": f"{hub_b}:51820"}}
    nodes = {a.guid: (a, b), b.guid: (b, a)}

    def answer(req):
        me, other = nodes[req.path.rsplit("/", 1)[-1]]
        return me.reply(hub, [other])
    central.on(CONFIG, answer)
    _start_hub(hub_host, hub_private, (a, b))
    for n in (a, b):
        n.seed()
    for n in (a, b):
        n.hub_public = hub_public
    return a, b, (lan_a, lan_b)


def _hub_carries_the_overlay(n):
    """Gives the hub peer the overlay beside its own address, as the hub handling of the connection tests
    will once it exists; the agent's reconcile keeps a hub's longer list."""
    hub = n.hub_public
    netns.wait_until(lambda: n.allowed(hub) is not None, 60, f"the hub on {n.name}'s device")
    r = n.host.run(["wg", "set", "lwg0", "peer", hub, "allowed-ips", f"{NET}.0.1/32,{NET}.0.0/16"])
    assert r.returncode == 0, r.stderr


def _drop_udp(a, b, lans):
    """Drops UDP between the two agents' link addresses, both ways; other traffic still flows."""
    for n, dst in ((a, lans[1]), (b, lans[0])):
        r = n.host.run(["ip", "rule", "add", "to", dst, "ipproto", "udp", "priority", "10", "blackhole"])
        assert r.returncode == 0, r.stderr


@pytest.mark.time_limit(300)
def test_probed_peers_go_direct_and_fall_back_to_the_hub_when_udp_between_them_is_dropped(lab, central, agent_bin):
    a, b, lans = _network(lab, central)
    for n in (a, b):
        n.start()
    try:
        for n, other in ((a, b), (b, a)):
            netns.wait_until(lambda: "Direct" in n.states(other), 90, f"{other.name} direct on {n.name}")
            netns.wait_until(lambda: n.allowed(other.public) == [f"{other.ip}/32"], 10,
                             f"{other.name}'s own address on {n.name}'s device")
        for n in (a, b):
            _hub_carries_the_overlay(n)
        for n, other in ((a, b), (b, a)):
            netns.wait_until(lambda: n.ping(other.ip), 30, f"a direct ping from {n.name} to {other.name}")
            # Both ends known to the hub before the direct path goes away.
            netns.wait_until(lambda: n.ping(f"{NET}.0.1"), 30, f"a ping from {n.name} to the hub")

        _drop_udp(a, b, lans)
        seen = {n.name: len(n.states(o)) for n, o in ((a, b), (b, a))}
        for n, other in ((a, b), (b, a)):
            netns.wait_until(lambda: n.states(other)[seen[n.name]:].count("Relayed") > 0, 120,
                             f"{other.name} relayed on {n.name}")
            netns.wait_until(lambda: n.allowed(other.public) == [], 10, f"{other.name} off {n.name}'s routes")
        for n, other in ((a, b), (b, a)):
            netns.wait_until(lambda: n.ping(other.ip), 60, f"a ping from {n.name} to {other.name} through the hub")
        for n in (a, b):
            assert n.private not in n.host.agent_log()
    finally:
        for n in (a, b):
            n.stop()


@pytest.mark.time_limit(240)
def test_a_peer_answering_with_another_guid_never_goes_direct(lab, central, agent_bin):
    a, b, _ = _network(lab, central, wrong_guid_for_b=True)
    for n in (a, b):
        n.start()
    try:
        a.host.wait_for_log(r"bravo - probe: GUID mismatch", timeout=90)
        netns.wait_until(lambda: len(a.states(b)) >= 2, 90, "two connection tests of bravo on alpha")
        assert "Direct" not in a.states(b) and "Local" not in a.states(b), a.states(b)
        assert a.allowed(b.public) in (None, [])
    finally:
        for n in (a, b):
            n.stop()


@pytest.mark.time_limit(300)
def test_peers_without_probe_support_go_direct_by_the_two_sided_rest_test(lab, central, agent_bin):
    a, b, _ = _network(lab, central, legacy=True)
    for n in (a, b):
        n.start()
    try:
        # The REST test runs through the tunnel: over the hub until the direct path is confirmed.
        for n in (a, b):
            _hub_carries_the_overlay(n)
        for n, other in ((a, b), (b, a)):
            netns.wait_until(lambda: "Direct" in n.states(other), 150, f"{other.name} direct on {n.name}")
        netns.wait_until(lambda: a.allowed(b.public) == [f"{b.ip}/32"], 30, "bravo's own address on alpha's device")
        assert "probe: sending" not in a.host.agent_log()
        # Whichever side tested first ran the two-sided test; the other found the path already direct.
        assert ("bravo - coordinating bilateral direct test" in a.host.agent_log()
                or "alpha - coordinating bilateral direct test" in b.host.agent_log())
        netns.wait_until(lambda: a.ping(b.ip), 30, "a direct ping from alpha to bravo")
    finally:
        for n in (a, b):
            n.stop()
