"""The connection tests between two agents under real wireguard-go, with a plain WireGuard hub beside them
that forwards between the two and carries the whole overlay: probe-capable peers that answer each other go
Direct (the peer's own address on the device); with UDP between the two dropped the peer turns Relayed and
the overlay goes through the hub; a peer listed with a GUID that is not its own never goes Direct."""

import pytest

from nodes import Node, drop_udp, hub_server, start_hub
from testing.central.central import CONFIG
from testing.lab import netns
from testing.lab import wgkeys

NET = "10.66"
HUB_GUID = "0c0d0e0f-0000-4000-8000-00000000c0d0"


def _reply(node, hub, others):
    # The hub carries the whole overlay: whatever is not routed straight to a peer goes through it.
    servers = [hub_server(HUB_GUID, hub["public"], NET, hub["endpoints"][node.name], f"{NET}.0.0/16")]
    return node.reply("acct-conn", f"{NET}.0.0/16", servers, others)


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
        return _reply(me, hub, [other])
    central.on(CONFIG, answer)
    start_hub(hub_host, hub_private, (a, b), NET)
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


@pytest.mark.time_limit(420)
def test_probed_peers_go_direct_and_fall_back_to_the_hub_when_udp_between_them_is_dropped(lab, central, agent_bin):
    a, b, lans = _network(lab, central)
    for n in (a, b):
        n.start()
    try:
        for n, other in ((a, b), (b, a)):
            # A first test made before the other agent answers leaves it Relayed, and its next direct
            # check comes 60 s later, at the first sync after that (every 30 s).
            netns.wait_until(lambda: "Direct" in n.states(other), 150, f"{other.name} direct on {n.name}")
            netns.wait_until(lambda: n.allowed(other.public) == [f"{other.ip}/32"], 10,
                             f"{other.name}'s own address on {n.name}'s device")
        for n in (a, b):
            _hub_carries_the_overlay(n)
        for n, other in ((a, b), (b, a)):
            netns.wait_until(lambda: n.ping(other.ip), 30, f"a direct ping from {n.name} to {other.name}")
            # Both ends known to the hub before the direct path goes away.
            netns.wait_until(lambda: n.ping(f"{NET}.0.1"), 30, f"a ping from {n.name} to the hub")

        drop_udp(a, b, lans)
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
