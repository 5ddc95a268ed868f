"""The agent's reachability checks and its tunnel, port and MTU control between two synced agents under
real wireguard-go (the network of test_conn_tests: a plain WireGuard hub beside them)."""

import json

import pytest

from test_conn_tests import _network
from testing.lab import netns


def _row(rows, ip):
    return next(r for r in rows if r["SecureIP"] == ip)


def _id_checks(n):
    r = n.call("Daemon.RunIDChecks", wait=10)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def _alive(n, other):
    return _row(_id_checks(n)["IDChecks"], other.ip)["Response"] == "alive"


@pytest.mark.time_limit(480)
def test_checks_and_control_between_two_agents(lab, central, agent_bin):
    a, b, _ = _network(lab, central)
    for n in (a, b):
        n.start()
    try:
        netns.wait_until(lambda: "Direct" in a.states(b), 150, "bravo direct on alpha")
        netns.wait_until(lambda: _alive(a, b), 60, "bravo alive in alpha's ID checks")
        row = _row(_id_checks(a)["IDChecks"], b.ip)
        assert row["TestType"] == "udp" and row["ElapsedMs"] >= 0, row
        # Rows in order: the hub, then bravo.
        probes = json.loads(a.call("Daemon.RunProbeChecks", wait=30).stdout)["ProbeChecks"]
        assert probes[-1]["ProbeOk"] is True and probes[-1]["TunnelOk"] is True, probes
        assert probes[-1]["ConnMode"] == "ok", probes
        assert a.rpc("Daemon.CheckPeerAlive", {"SecureIP": b.ip})["Alive"] is True

        # The MTU reaches the live interface.
        mtu = a.rpc("Daemon.SetTunnelMTU", {"MTU": "1300"})
        assert mtu["Applied"] is True and mtu["Effective"] == 1300, mtu
        assert a.rpc("Daemon.GetTunnelMTU")["Live"] == 1300
        assert "mtu 1300" in a.host.run(["ip", "link", "show", "lwg0"]).stdout

        # A new listen port: the tunnel restarts at the next sync and the proxy faces the network on it.
        assert a.rpc("Daemon.SetListenPort", {"ListenPort": "51900"}) == {"ListenPort": "51900", "Changed": True}
        netns.wait_until(lambda: a.rpc("Daemon.GetLocalEndpoint").get("PublicPort") == 51900, 90,
                         "alpha's proxy on 51900")
        netns.wait_until(lambda: a.rpc("Daemon.GetAppState")["AppState"]["tunnel"] == "Running", 60,
                         "alpha's tunnel back")

        # The peer goes away: its row says so and the quick check fails.
        b.stop()
        netns.wait_until(lambda: _row(_id_checks(a)["IDChecks"], b.ip)["Response"] == "-", 60,
                         "bravo's row without an answer")
        assert a.rpc("Daemon.CheckPeerAlive", {"SecureIP": b.ip})["Alive"] is False
        # A stop by request: the checks say why they cannot run, and a retest is refused.
        assert a.call("Daemon.TunnelControl", {"Command": "stop"}).returncode == 0
        netns.wait_until(lambda: a.rpc("Daemon.GetAppState")["AppState"]["tunnel"] == "Stopped", 30,
                         "alpha's tunnel stopped")
        assert _id_checks(a)["Reason"] == "tunnel stopped"
        retest = a.call("Daemon.RunAgentTask", {"Task": "retest"})
        assert retest.returncode != 0 and "tunnel stopped" in retest.stderr
        # A start by request after that stop brings the tunnel back (the proxy gave up its port).
        assert a.call("Daemon.TunnelControl", {"Command": "start"}).returncode == 0
        netns.wait_until(lambda: a.rpc("Daemon.GetAppState")["AppState"]["tunnel"] == "Running", 60,
                         "alpha's tunnel running again")
        assert a.private not in a.host.agent_log()
    finally:
        for n in (a, b):
            n.stop()
