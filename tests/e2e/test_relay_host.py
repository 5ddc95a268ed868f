"""A relay host between two agents under real wireguard-go: agents alpha and bravo, a plain WireGuard hub,
and a relay host (an agent whose own record says so; its host forwards). The two agents go Direct; with UDP
between them dropped, each turns the other Relayed, the relay host answers its probes and carries the whole
overlay on their devices, and their traffic flows through it; the relay probe table shows it answering."""

import pytest

from nodes import Node, drop_udp, hub_server, start_hub
from testing.central.central import CONFIG
from testing.lab import netns
from testing.lab import wgkeys

NET = "10.66"
HUB_GUID = "0c0d0e0f-0000-4000-8000-00000000c0d0"


def _reply(node, hub, others):
    servers = [hub_server(HUB_GUID, hub["public"], NET, hub["endpoints"][node.name], f"{NET}.0.0/16")]
    return node.reply("acct-relay", f"{NET}.0.0/16", servers, others)


def _network(lab, central):
    """alpha and bravo share a LAN and each reach the hub and the relay host on links of their own. The relay
    host reaches the hub too (an agent needs one), but forwards between the two over their own addresses."""
    hub_host, a_host, b_host, r_host = (lab.add_host(n) for n in ("rhhub", "rha", "rhb", "rhr"))
    lan_a, lan_b = lab.link(a_host, b_host, subnet="198.51.100")
    _, hub_a = lab.link(a_host, hub_host, subnet="203.0.113")
    _, hub_b = lab.link(b_host, hub_host, subnet="192.0.2")
    ra_a, ra_r = lab.link(a_host, r_host, subnet="198.18.1")
    rb_b, rb_r = lab.link(b_host, r_host, subnet="198.18.2")
    _, hub_r = lab.link(r_host, hub_host, subnet="198.18.3")
    a = Node(a_host, "alpha", "1a1a1a1a-0000-4000-8000-00000000000a", f"{NET}.0.2", relay=False)
    b = Node(b_host, "bravo", "2b2b2b2b-0000-4000-8000-00000000000b", f"{NET}.0.3", relay=False)
    r = Node(r_host, "relay", "3c3c3c3c-0000-4000-8000-00000000000c", f"{NET}.0.4", relay=True)
    a.endpoints = {"bravo": f"{lan_a}:51820", "relay": f"{ra_a}:51820"}
    b.endpoints = {"alpha": f"{lan_b}:51820", "relay": f"{rb_b}:51820"}
    r.endpoints = {"alpha": f"{ra_r}:51820", "bravo": f"{rb_r}:51820"}
    hub_private, hub_public = wgkeys.keypair()
    hub = {"public": hub_public, "endpoints": {"alpha": f"{hub_a}:51820", "bravo": f"{hub_b}:51820", "relay": f"{hub_r}:51820"}}
    nodes = {a.guid: (a, [b, r]), b.guid: (b, [a, r]), r.guid: (r, [a, b])}

    def answer(req):
        me, others = nodes[req.path.rsplit("/", 1)[-1]]
        return _reply(me, hub, others)
    central.on(CONFIG, answer)
    start_hub(hub_host, hub_private, (a, b, r), NET)
    r_fw = r_host.run(["sysctl", "-qw", "net.ipv4.ip_forward=1"])
    assert r_fw.returncode == 0, r_fw.stderr
    for n in (a, b, r):
        n.seed()
    return a, b, r, hub_public, (lan_a, lan_b)


@pytest.mark.time_limit(480)
def test_dropped_udp_between_two_agents_moves_their_traffic_onto_the_relay_host(lab, central, agent_bin):
    a, b, r, hub_public, lans = _network(lab, central)
    for n in (r, a, b):
        n.start()
    try:
        for n, other in ((a, b), (b, a)):
            # A first test made before the other agent answers leaves it Relayed, and its next direct
            # check comes 60 s later, at the first sync after that (every 30 s).
            netns.wait_until(lambda: "Direct" in n.states(other), 150, f"{other.name} direct on {n.name}")
            netns.wait_until(lambda: n.allowed(other.public) == [f"{other.ip}/32"], 10,
                             f"{other.name}'s own address on {n.name}'s device")
        for n in (a, b):
            # The relay host answers, so it carries the overlay and the hub keeps only its own address.
            netns.wait_until(lambda: n.allowed(r.public) == sorted([f"{r.ip}/32", f"{NET}.0.0/16"]), 90,
                             f"the overlay on the relay host on {n.name}'s device")
            netns.wait_until(lambda: n.allowed(hub_public) == [f"{NET}.0.1/32"], 30,
                             f"the hub's own address alone on {n.name}'s device")
        for n, other in ((a, b), (b, a)):
            netns.wait_until(lambda: n.ping(other.ip), 30, f"a direct ping from {n.name} to {other.name}")

        drop_udp(a, b, lans)
        seen = {n.name: len(n.states(o)) for n, o in ((a, b), (b, a))}
        for n, other in ((a, b), (b, a)):
            netns.wait_until(lambda: n.states(other)[seen[n.name]:].count("Relayed") > 0, 120,
                             f"{other.name} relayed on {n.name}")
            netns.wait_until(lambda: n.allowed(other.public) == [], 10, f"{other.name} off {n.name}'s routes")
        # On the relay host each agent is known by its own address once its handshake is fresh.
        for other in (a, b):
            netns.wait_until(lambda: r.allowed(other.public) == [f"{other.ip}/32"], 90,
                             f"{other.name}'s own address on the relay host's device")
        assert a.allowed(r.public) == sorted([f"{r.ip}/32", f"{NET}.0.0/16"])
        assert a.allowed(hub_public) == [f"{NET}.0.1/32"]
        netns.wait_until(lambda: a.ping(b.ip), 60, "a ping from alpha to bravo through the relay host")
        netns.wait_until(lambda: b.ping(a.ip), 30, "a ping from bravo to alpha through the relay host")

        def relay_answering():
            return next((e for e in a.relays() or [] if e.get("name") == "relay" and e.get("ok") is True), None)
        entry = netns.wait_until(relay_answering, 60, "the relay host answering in alpha's relay probe table")
        assert entry["endpoint"] == r.endpoints["alpha"], entry
        assert entry["failingSince"] == "0001-01-01T00:00:00Z", entry
        for n in (a, b, r):
            assert n.private not in n.host.agent_log()
    finally:
        for n in (a, b, r):
            n.stop()


@pytest.mark.time_limit(600)
def test_a_relay_host_agent_restart_brings_the_relayed_overlay_back_within_two_syncs(lab, central, agent_bin):
    """The relay host's agent stops (its tunnel device and the routes on it go, as on Windows) and starts
    again: the overlay through it comes back within two sync intervals of the new agent's start."""
    a, b, r, hub_public, lans = _network(lab, central)
    for n in (r, a, b):
        n.start()
    try:
        for n in (a, b):
            netns.wait_until(lambda: n.allowed(r.public) == sorted([f"{r.ip}/32", f"{NET}.0.0/16"]), 150,
                             f"the overlay on the relay host on {n.name}'s device")
        drop_udp(a, b, lans)
        netns.wait_until(lambda: a.ping(b.ip), 240, "a ping from alpha to bravo through the relay host")

        r.stop()
        r.start()
        # Two sync intervals (30 s each) from the new agent's start, and the start itself.
        netns.wait_until(lambda: a.ping(b.ip) and b.ping(a.ip), 2 * 30 + 20,
                         "the overlay through the restarted relay host")
        assert r.private not in r.host.agent_log()
    finally:
        for n in (a, b, r):
            n.stop()
