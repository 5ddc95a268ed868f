"""The TLS tunnel under real wireguard-go: agent A (fallback "auto") and relay host R (serving wss on :443 with a
certificate of the test CA) in two linked test hosts, synced from the stand-in service, ping each other over
the overlay. With UDP between them dropped inside A's host, A's path decider moves R's traffic onto a
WebSocket-over-TLS leg to R and the pings go on; once UDP passes again a probe is answered and the traffic
goes back to UDP, the leg's stream closed. A third host that knows A's GUID but not A's key is refused
by R's endpoint and gets none of A's datagrams, while A's own leg carries on."""

import base64
import json
import os
import re
import time

import pytest

from nodes import Node, hub_server
from testing.central.central import CONFIG
from testing.lab import netns
from testing.lab import wgkeys
from testing.lab.certs import issue_server_cert
from testing.lab.udpblock import UdpBlock, missing as udpblock_missing
from testing.lab.wsleg import BINARY, TEXT, LegClient

NET = "10.91"
HUB_GUID = "0d0e0f10-0000-4000-8000-00000000d0e0"
RELAY_NAME = "relay.lumarest.test"


def _node(host, name, guid, ip, endpoint, tls, relay=False, tls_url=None):
    return Node(host, name, guid, ip, endpoint, tls=tls, relay=relay, tls_url=tls_url,
                caps="probe,peerid,ports,coprobe", log_level="debug", auto_start=True)


def _reply(node, hub_public, peers):
    # A hub that never answers, and without a TLS URL: only the relay leg is in play.
    servers = [hub_server(HUB_GUID, hub_public, NET, "10.99.0.1:51820", f"{NET}.0.1/32")]
    return node.reply("acct-tls", f"{NET}.0.0/16", servers, peers, sync_interval=None)


def _answers(node):
    return node.call("Daemon.GetTLSTunnel").returncode == 0


def _network(lab, central, test_ca, mode="auto"):
    a_host, r_host = lab.add_host("tla"), lab.add_host("tlr")
    lan_a, lan_r = lab.link(a_host, r_host, subnet="192.168.91")
    a = _node(a_host, "alpha", "1c1c1c1c-0000-4000-8000-00000000001c", f"{NET}.0.2", f"{lan_a}:51820", tls=mode)
    r = _node(r_host, "rhost", "2d2d2d2d-0000-4000-8000-00000000002d", f"{NET}.0.3", f"{lan_r}:51820", tls="auto",
             relay=True, tls_url=f"wss://{RELAY_NAME}/t")
    # A's host finds the relay host by its public name, as DNS would.
    with open(os.path.join(a_host.dir, "etc", "hosts"), "a") as f:
        f.write(f"{lan_r}\t{RELAY_NAME}\n")
    _, hub_public = wgkeys.keypair()
    by_guid = {a.guid: (a, [r]), r.guid: (r, [a])}

    def answer(req):
        me, others = by_guid[req.path.rsplit("/", 1)[-1]]
        return _reply(me, hub_public, others)
    central.on(CONFIG, answer)
    cert, key = issue_server_cert(test_ca, os.path.join(r_host.dir, "tls"), RELAY_NAME, ips=(lan_r,))
    for n in (a, r):
        n.seed()
    return a, r, lan_r, (cert, key)


def _legs(node):
    return node.rpc("Daemon.GetTLSTunnel")["Legs"]


def _serve(r, cert, key):
    # Its first sync makes it a relay host: before that the agent answers but refuses to serve.
    netns.wait_until(lambda: _answers(r) and r.rpc("Daemon.GetTLSTunnel")["RelayHost"] is True, 60,
                     "the relay host's agent, synced as a relay host")
    serving = r.rpc("Daemon.SetTLSTunnel", {"Mode": "serve", "Cert": cert, "Key": key, "Addr": ":443"})
    assert serving["RelayHost"] is True and serving["Legs"] == "", serving
    netns.wait_until(lambda: r.rpc("Daemon.GetTLSTunnel")["Serving"], 90, "the relay host's endpoint")
    assert r.rpc("Daemon.GetTLSTunnel")["Endpoint"] == f":443, {cert}"
    r.host.wait_for_log(r"tls endpoint: listening on 0\.0\.0\.0:443", timeout=10)


ON_TLS = rf"relay rhost: connected, leg on TLS since \d\d:\d\d:\d\dZ \(wss://{re.escape(RELAY_NAME)}/t\)"
# A forced leg has carried the traffic all along: there is no moment of a move to show.
FORCED = f"relay rhost: connected, leg on TLS (wss://{RELAY_NAME}/t)"


@pytest.mark.time_limit(420)
def test_auto_mode_carries_the_relay_host_over_tls_while_udp_is_dropped_and_returns_to_udp(lab, central, test_ca,
                                                                                           agent_bin):
    why = udpblock_missing()
    if why:
        pytest.fail(why)  # a missing lab tool is a broken set-up, not a reason to skip
    a, r, lan_r, (cert, key) = _network(lab, central, test_ca)
    for n in (a, r):
        n.start()
    try:
        _serve(r, cert, key)

        legs = netns.wait_until(lambda: _legs(a) or None, 90, "alpha's relay leg")
        assert re.fullmatch(rf"relay rhost: standing by, leg on UDP \(wss://{re.escape(RELAY_NAME)}/t\)", legs), legs
        status = a.rpc("Daemon.GetTLSTunnel")
        assert status["Mode"] == "auto" and status["RelayHost"] is False and status["Serving"] is False, status
        a.host.wait_for_log(rf"relay leg started: wss://{re.escape(RELAY_NAME)}/t \(rhost, auto\)", timeout=10)

        netns.wait_until(lambda: f"{NET}.0.0/16 dev lwg0" in a.host.run(["ip", "route"]).stdout, 60,
                         "the overlay route on alpha")
        netns.wait_until(lambda: a.ping(r.ip), 60, "a ping from alpha to the relay host over UDP")
        assert "carrying the leg to" not in a.host.agent_log()

        a_mark, r_mark = len(a.host.agent_log()), len(r.host.agent_log())
        block = UdpBlock(a.host, lan_r).add()
        try:
            # Pings keep data flowing: the silence after a send is what the decider watches for.
            def moved():
                a.ping(r.ip)
                return re.search(r"UDP -> stream \(no reply \d+s after a send, probes unanswered; "
                                 r"next UDP probe in 1m0s\)", a.log_after(a_mark))
            netns.wait_until(moved, 60, "alpha moving the relay host's traffic onto the stream")
            netns.wait_until(lambda: f"carrying the leg to {r.guid}" in a.log_after(a_mark), 30,
                             "alpha's leg to the relay host")
            netns.wait_until(lambda: f"node {a.guid} connected" in r.log_after(r_mark), 30,
                             "alpha connected on the relay host")
            netns.wait_until(lambda: a.ping(r.ip), 30, "a ping from alpha to the relay host over the leg")
            for _ in range(3):
                assert a.ping(r.ip), "a ping over the leg failed"
            legs = _legs(a)
            assert re.fullmatch(ON_TLS, legs), legs
            # The relay leg never carries the account's token; nor does any log line.
            assert "tok-alpha" not in r.host.agent_log() and "tok-alpha" not in a.host.agent_log()
        finally:
            block.remove()

        back = len(a.host.agent_log())
        netns.wait_until(lambda: a.ping(r.ip) and "stream -> UDP (probe answered)" in a.log_after(back), 75,
                         "alpha's traffic back on UDP")
        netns.wait_until(lambda: "leg back on UDP, stream closed" in a.log_after(back), 75,
                         "alpha's leg closed")
        netns.wait_until(lambda: a.ping(r.ip), 30, "a ping from alpha to the relay host over UDP again")
        netns.wait_until(lambda: "leg on UDP" in _legs(a), 30, "alpha's leg line back on UDP")
    finally:
        for n in (a, r):
            n.stop()
    for n in (a, r):
        assert n.private not in n.host.agent_log()


def _forced_leg_up(a, r, cert, key):
    _serve(r, cert, key)
    a.host.wait_for_log(rf"relay leg started: wss://{re.escape(RELAY_NAME)}/t \(rhost, force\)", timeout=90)
    netns.wait_until(lambda: f"carrying the leg to {r.guid}" in a.host.agent_log(), 60,
                     "alpha's forced leg to the relay host")
    r.host.wait_for_log(rf"node {re.escape(a.guid)} connected", timeout=30)
    netns.wait_until(lambda: _legs(a) == FORCED, 30, "alpha's leg line on TLS")
    netns.wait_until(lambda: f"{NET}.0.0/16 dev lwg0" in a.host.run(["ip", "route"]).stdout, 60,
                     "the overlay route on alpha")
    netns.wait_until(lambda: a.ping(r.ip), 60, "a ping from alpha to the relay host over the leg")


@pytest.mark.time_limit(300)
def test_force_mode_carries_the_relay_host_over_the_leg_from_the_start(lab, central, test_ca, agent_bin):
    why = udpblock_missing()
    if why:
        pytest.fail(why)
    a, r, lan_r, (cert, key) = _network(lab, central, test_ca, mode="force")
    for n in (a, r):
        n.start()
    try:
        _forced_leg_up(a, r, cert, key)
        # The leg already carries everything: dropping UDP changes nothing, no move is needed.
        with UdpBlock(a.host, lan_r):
            for _ in range(5):
                assert a.ping(r.ip), "a ping over the forced leg failed with UDP dropped"
        assert _legs(a) == FORCED, _legs(a)
        assert "UDP -> stream" not in a.host.agent_log()
    finally:
        for n in (a, r):
            n.stop()


def _b64(n):
    return base64.b64encode(os.urandom(n)).decode()


# What a host that knows alpha's GUID, but not its key, can put in a hello naming alpha.
IMPOSTOR_HELLOS = [
    ("no proof", lambda guid: {"node": guid}),
    ("bad proof", lambda guid: {"node": guid, "proof": {"nonce": _b64(16), "time": int(time.time()),
                                                         "mac": _b64(32)}}),
]


@pytest.mark.time_limit(300)
def test_a_leg_naming_alpha_without_its_key_is_refused_and_gets_none_of_its_datagrams(lab, central, test_ca,
                                                                                     agent_bin):
    why = udpblock_missing()
    if why:
        pytest.fail(why)
    a, r, lan_r, (cert, key) = _network(lab, central, test_ca, mode="force")
    x_host = lab.add_host("tlx")
    # The endpoint writes one refusal line a minute per sender: each hello comes from an address of its own.
    knocks = [lab.link(x_host, r.host, subnet=f"192.168.{92 + i}") for i in range(len(IMPOSTOR_HELLOS))]
    for n in (a, r):
        n.start()
    pinger = None
    try:
        _forced_leg_up(a, r, cert, key)
        a_mark, r_mark = len(a.host.agent_log()), len(r.host.agent_log())
        with UdpBlock(a.host, lan_r):
            # Traffic for alpha all along: a stream that took the place of alpha's would be handed it.
            pinger = a.host.spawn(["ping", "-q", "-i", "0.2", "-w", "60", r.ip], tag="pinger")
            for (reason, hello), (_, r_ip) in zip(IMPOSTOR_HELLOS, knocks):
                with LegClient(x_host.netns, r_ip, 443, RELAY_NAME, test_ca.ca_cert) as leg:
                    leg.send_text(json.dumps(hello(a.guid)) + "\n")
                    frames, ended = leg.read_frames(5)
                assert not [f for f in frames if f[0] == BINARY], (reason, frames)
                # The refusal is the one text, then the connection is dropped.
                assert frames == [(TEXT, b"unknown node")] and ended, (reason, frames, ended)
                r.host.wait_for_log(re.escape(f"tls endpoint: {leg.local_address}: refused node {a.guid} ({reason})"),
                                    timeout=10)
            pinger.stop()
            for _ in range(3):
                assert a.ping(r.ip), "a ping over alpha's leg failed after the refused hellos"
        assert _legs(a) == FORCED, _legs(a)
        assert "closed, leg on UDP only" not in a.log_after(a_mark)
        assert f"node {a.guid} connected" not in r.log_after(r_mark)
        assert f"node {a.guid} closed" not in r.log_after(r_mark)
    finally:
        if pinger:
            pinger.stop()
        for n in (a, r):
            n.stop()
