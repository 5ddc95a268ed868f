"""The hidden diagnostic commands against running agents: httptest on one agent answers the other across
the tunnel and ends on SIGTERM; the request time-out check gives up after the client's 5 seconds; the NAT
command shows the agent's own answer when no packet gateway runs."""

import re
import signal
import time

import pytest

from nodes import Node
from testing.central.central import CONFIG
from testing.lab import netns

NETWORK = "10.77.0.0/16"
HUB_KEY = "aHViLWtleS1odWIta2V5LWh1Yi1rZXktaHViLWtleS0="
PORT = 8080


def _node(host, guid, node_id, name, secure_ip, lan_ip, relay_host):
    return Node(host, name, guid, secure_ip, f"{lan_ip}:51820", node_id=node_id, relay=relay_host, listed_guid=None,
                version=None, caps=None, public_endpoint=False, log_level="info")


@pytest.mark.time_limit(120)
def test_diagnostic_commands_against_two_agents(lab, central):
    a_host, b_host = lab.add_host("dgca"), lab.add_host("dgcb")
    lan_a, lan_b = lab.link(a_host, b_host, subnet="198.51.100")
    a = _node(a_host, "a3333333-1111-4111-8111-111111111111", "n-a", "alpha", "10.77.0.2", lan_a, True)
    b = _node(b_host, "b4444444-2222-4222-8222-222222222222", "n-b", "bravo", "10.77.0.3", lan_b, False)
    by_guid = {a.guid: (a, b), b.guid: (b, a)}
    servers = [{"Name": "hub-1", "NodeID": "h1", "Endpoint": "10.99.0.1:51820", "PublicKey": HUB_KEY,
                "SecureIP": "10.77.0.1", "AllowedIPs": "10.77.0.1/32"}]

    def reply(req):
        me, other = by_guid[req.path.rsplit("/", 1)[1]]
        return me.reply("acct-diag", NETWORK, servers, [other])
    central.on(CONFIG, reply)

    def cli(node, *words, timeout=30):
        return node.host.run([lab.agent_binary(), *words], env={"LUMAREST_PIPE_DIR": node.pipes}, timeout=timeout)

    for n in (a, b):
        n.seed()
    server = None
    try:
        for n in (a, b):
            n.start()
        netns.wait_until(lambda: a.ping(b.ip), 60, "a ping from alpha to bravo")

        server = b.host.agent(["httptest", str(PORT)], env={"LUMAREST_PIPE_DIR": b.pipes})
        netns.wait_until(lambda: f"Listening on :{PORT}\n" in server.stdout(), 15, "the test server's first line")
        answered = {}

        def answers():
            answered["r"] = cli(a, "httptest", b.ip, str(PORT))
            return " OK (" in answered["r"].stdout
        netns.wait_until(answers, 20, "bravo's test server answering alpha")
        r = answered["r"]
        assert r.returncode == 0, r.stderr
        assert re.fullmatch(rf"{re.escape(b.ip)}:{PORT} OK \(\d+ms\)\n", r.stdout), r.stdout
        # The request crossed the tunnel: it came from alpha's overlay address.
        assert re.search(rf"^{re.escape(a.ip)}:\d+ -> OK$", server.stdout(), re.M), server.stdout()

        # Nothing listens on the next port: a printed line, not an error.
        r = cli(a, "httptest", b.ip, str(PORT + 1))
        assert (r.returncode, r.stdout) == (0, f"{b.ip}:{PORT + 1} connection refused\n"), r.stderr

        server.popen.send_signal(signal.SIGTERM)
        assert server.wait(10) == 0, server.stderr()

        r = cli(a, "nat")
        assert (r.returncode, r.stdout) == (0, "NAT not available (gateway mode not active or not Windows)\n")

        # The agent answers "Daemon.TestTimeout" after 10 s; the command line stops waiting at 5 s, so the
        # answer never arrives (that would print "Unexpected result" and succeed). A loaded machine may take
        # seconds more to start and end the process: no upper bound on the wall time.
        started = time.monotonic()
        r = cli(a, "timeout")
        took = time.monotonic() - started
        assert (r.returncode, r.stdout) == (1, "")
        assert r.stderr.startswith("Error: Lumarest is not ready. Please wait a moment and try again\n"), r.stderr
        assert took >= 4.5, took
    finally:
        if server is not None:
            server.stop()
        for n in (a, b):
            n.stop()
