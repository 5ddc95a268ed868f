"""Gateway routes in a live test host: a route to a network behind a gateway peer is installed on the
tunnel towards the gateway's overlay address, and the all-traffic requests answer from the pause state:
"Daemon.GetAllTraffic" names the gateway, "Daemon.PauseAllTraffic" pauses, and without an all-traffic
route the pause is refused."""

import json
import os
import signal

import pytest

from testing.central.central import CONFIG
from testing.lab import netns
from testing.lab import wgkeys

NETWORK = "10.77.0.0/16"
BEHIND = "10.200.0.0/24"
HUB_KEY = "aHViLWtleS1odWIta2V5LWh1Yi1rZXktaHViLWtleS0="


def _routes(host):
    return host.run(["ip", "-4", "route"]).stdout


def _call(host, pipes, method):
    tool = os.path.join(os.environ.get("LUMAREST_BIN_DIR", ""), "lumarest-rpc-call")
    # The pause looks for a sign-in portal first, which can take a while on a loaded machine.
    return host.run([tool, "--timeout", "25", method], env={"LUMAREST_PIPE_DIR": pipes}, timeout=30)


def _start(lab, central, name, routes):
    host = lab.add_host(name)
    private, _ = wgkeys.keypair()
    _, gw_public = wgkeys.keypair()
    pipes = os.path.join(host.dir, "pipes")
    os.makedirs(host.win.data_dir, exist_ok=True)
    os.makedirs(pipes, exist_ok=True)
    with open(os.path.join(host.win.data_dir, "config.json"), "w") as f:
        json.dump({"Authenticated": True, "AuthToken": f"tok-{name}", "GUID": "c4444444-4444-4444-8444-444444444444",
                   "ConfigServer": "https://central.lumarest.test", "LogLevel": "trace",
                   "Routes": routes,
                   "Wireguard": {"PrivateKey": private, "ListenPort": "51820"}}, f)
    central.on(CONFIG, {
        "AccountID": "acct-gw",
        "SyncInterval": 30,
        "Wireguard.Network": NETWORK,
        "Wireguard.Self": {"NodeID": "n-c", "Name": "client", "SecureIP": "10.77.0.2"},
        "Wireguard.Servers": [{"Name": "hub-1", "NodeID": "h1", "Endpoint": "10.99.0.1:51820",
                               "PublicKey": HUB_KEY, "SecureIP": "10.77.0.1", "AllowedIPs": "10.77.0.1/32"}],
        # The gateway does not answer: only what this host makes of its routes matters here.
        "Wireguard.Peers": [{"NodeID": "n-gw", "Name": "office-gw", "PublicKey": gw_public, "SecureIP": "10.77.0.5",
                             "Endpoint": "10.99.0.1:51821", "NetworkGateway": True}],
    })
    proc = host.agent(["run"], env={"LUMAREST_PIPE_DIR": pipes})
    return host, pipes, proc


def _stop(proc):
    if proc.running():
        proc.popen.send_signal(signal.SIGINT)
        proc.wait(30)


@pytest.mark.time_limit(150)
def test_a_network_route_goes_to_the_gateway_and_all_traffic_pauses(lab, central):
    routes = {"enabled": True, "gateway": "n-gw", "routes": [
        {"dest": BEHIND, "gateway": "n-gw", "resolved_ips": [BEHIND], "enabled": True},
        {"dest": "0.0.0.0/0", "gateway": "n-gw", "resolved_ips": ["0.0.0.0/0"], "enabled": True},
    ]}
    host, pipes, proc = _start(lab, central, "gwr", routes)
    try:
        netns.wait_until(lambda: f"{BEHIND} via 10.77.0.5 dev lwg0" in _routes(host), 60,
                         "the route behind the gateway on lwg0")
        netns.wait_until(lambda: f"installed route {BEHIND} via 10.77.0.5 dev lwg0" in host.agent_log(), 30,
                         "the relay route's line")

        def state():
            r = _call(host, pipes, "Daemon.GetAllTraffic")
            assert r.returncode == 0, r.stderr
            return json.loads(r.stdout)

        assert state()["Gateway"] == "office-gw"
        assert state()["State"] in ("unreachable", "portal")

        r = _call(host, pipes, "Daemon.PauseAllTraffic")
        assert r.returncode == 0, r.stderr
        assert "SignIn" in json.loads(r.stdout)
        assert state()["State"] == "paused"
        netns.wait_until(lambda: "all-traffic paused by the user for sign-in, at most 5m0s" in host.agent_log(), 30,
                         "the pause's line")
        # The network route is not the pause's business.
        assert f"{BEHIND} via 10.77.0.5 dev lwg0" in _routes(host)
    finally:
        _stop(proc)


@pytest.mark.time_limit(120)
def test_pause_without_all_traffic_is_refused(lab, central):
    routes = {"enabled": True, "gateway": "n-gw", "routes": [
        {"dest": BEHIND, "gateway": "n-gw", "resolved_ips": [BEHIND], "enabled": True}]}
    host, pipes, proc = _start(lab, central, "gwp", routes)
    try:
        netns.wait_until(lambda: f"{BEHIND} via 10.77.0.5 dev lwg0" in _routes(host), 60,
                         "the route behind the gateway on lwg0")
        r = _call(host, pipes, "Daemon.PauseAllTraffic")
        assert r.returncode != 0
        assert "all-traffic is off" in r.stderr
        r = _call(host, pipes, "Daemon.GetAllTraffic")
        assert r.returncode == 0, r.stderr
        assert json.loads(r.stdout) == {"State": "", "Gateway": ""}
    finally:
        _stop(proc)
