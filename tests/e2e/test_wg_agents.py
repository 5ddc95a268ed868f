"""Two agents, each in its own test host, synced from the stand-in central service that lists each as
the other's peer: the agents bring up real WireGuard and shape its device from the configuration, and
the two overlay addresses reach each other."""

import pytest

from nodes import Node
from testing.central.central import CONFIG
from testing.lab import netns

NETWORK = "10.77.0.0/16"
HUB_KEY = "aHViLWtleS1odWIta2V5LWh1Yi1rZXktaHViLWtleS0="


def _node(host, guid, node_id, name, secure_ip, lan_ip, relay_host):
    # Records of the older kind: no GUID, software or public endpoint told of the peer.
    return Node(host, name, guid, secure_ip, f"{lan_ip}:51820", node_id=node_id, relay=relay_host, listed_guid=None,
                version=None, caps=None, public_endpoint=False)


def _reply(node, other):
    # The hub never answers here: the two devices reach each other directly.
    servers = [{"Name": "hub-1", "NodeID": "h1", "Endpoint": "10.99.0.1:51820", "PublicKey": HUB_KEY,
                "SecureIP": "10.77.0.1", "AllowedIPs": "10.77.0.1/32"}]
    return node.reply("acct-two", NETWORK, servers, [other])


@pytest.mark.time_limit(150)
def test_two_synced_agents_shape_their_devices_and_reach_each_other(lab, central):
    a_host, b_host = lab.add_host("agta"), lab.add_host("agtb")
    # Server-sent endpoints must be public addresses: the link between the two hosts uses a documentation
    # range (it joins the two test namespaces only).
    lan_a, lan_b = lab.link(a_host, b_host, subnet="198.51.100")
    # a is a relay host: the server-side role that gives both ends a route to each other before any
    # connection test has run.
    a = _node(a_host, "a1111111-1111-4111-8111-111111111111", "n-a", "alpha", "10.77.0.2", lan_a, True)
    b = _node(b_host, "b2222222-2222-4222-8222-222222222222", "n-b", "bravo", "10.77.0.3", lan_b, False)
    by_guid = {a.guid: (a, b), b.guid: (b, a)}

    def reply(req):
        me, other = by_guid[req.path.rsplit("/", 1)[1]]
        return _reply(me, other)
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
            netns.wait_until(lambda: src.ping(dst.ip), 30, f"a ping from {src.name} to {dst.name}")

        # The next sync finds the device as the configuration wants it and changes nothing.
        matched = "WGConfigUpdate: device already matches config"
        seen = {n.name: n.host.agent_log().count(matched) for n in (a, b)}
        for n in (a, b):
            netns.wait_until(lambda: n.host.agent_log().count(matched) > seen[n.name], 60, f"{n.name}'s next sync")
            assert n.private not in n.host.agent_log()
    finally:
        for n in (a, b):
            n.stop()
