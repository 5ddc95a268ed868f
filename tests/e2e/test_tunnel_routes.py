"""The agent's tunnel routes in a live test host: the overlay network and the hub's address are routed onto
the tunnel interface, and a route on the tunnel that nothing in the configuration claims is removed at the
next sync while the uplink's routes stay."""

import json
import os
import signal

import pytest

from testing.central.central import CONFIG
from testing.lab import netns
from testing.lab import wgkeys

NETWORK = "10.77.0.0/16"
HUB_KEY = "aHViLWtleS1odWIta2V5LWh1Yi1rZXktaHViLWtleS0="


def _routes(host):
    return host.run(["ip", "-4", "route"]).stdout


@pytest.mark.time_limit(120)
def test_tunnel_routes_follow_the_configuration(lab, central):
    host = lab.add_host("rts")
    private, _ = wgkeys.keypair()
    _, peer_public = wgkeys.keypair()
    pipes = os.path.join(host.dir, "pipes")
    os.makedirs(host.win.data_dir, exist_ok=True)
    os.makedirs(pipes, exist_ok=True)
    with open(os.path.join(host.win.data_dir, "config.json"), "w") as f:
        json.dump({"Authenticated": True, "AuthToken": "tok-rts", "GUID": "c3333333-3333-4333-8333-333333333333",
                   "ConfigServer": "https://central.lumarest.test", "LogLevel": "trace",
                   "Wireguard": {"PrivateKey": private, "ListenPort": "51820"}}, f)
    central.on(CONFIG, {
        "AccountID": "acct-routes",
        "SyncInterval": 30,
        "Wireguard.Network": NETWORK,
        "Wireguard.Self": {"NodeID": "n-r", "Name": "routes", "SecureIP": "10.77.0.2"},
        # Neither the hub nor the peer answers: only the routes toward them matter here.
        "Wireguard.Servers": [{"Name": "hub-1", "NodeID": "h1", "Endpoint": "10.99.0.1:51820",
                               "PublicKey": HUB_KEY, "SecureIP": "10.77.0.1", "AllowedIPs": "10.77.0.1/32"}],
        "Wireguard.Peers": [{"NodeID": "n-p", "Name": "peer", "PublicKey": peer_public, "SecureIP": "10.77.0.3",
                             "Endpoint": "10.99.0.1:51821"}],
    })
    proc = host.agent(["run"], env={"LUMAREST_PIPE_DIR": pipes})
    try:
        netns.wait_until(lambda: "10.77.0.0/16 dev lwg0" in _routes(host) and "10.77.0.1 dev lwg0" in _routes(host),
                         60, "the overlay and hub routes on lwg0")

        # A stale route on the tunnel, and one on the uplink, put there by someone else.
        index = json.loads(host.run(["ip", "-j", "link", "show", "dev", "lwg0"]).stdout)[0]["ifindex"]
        r = host.run_tool("route.exe", ["add", "10.66.0.0", "mask", "255.255.0.0", "10.77.0.2", "if", str(index)])
        assert r.returncode == 0, r.stdout + r.stderr
        r = host.run_tool("route.exe", ["add", "10.123.0.0", "mask", "255.255.0.0", host.gateway_ip])
        assert r.returncode == 0, r.stdout + r.stderr
        assert "10.66.0.0/16 dev lwg0" in _routes(host)

        netns.wait_until(lambda: "10.66.0.0/16" not in _routes(host), 60, "the stale route's removal at the next sync")
        routes = _routes(host)
        assert "10.77.0.0/16 dev lwg0" in routes and "10.77.0.1 dev lwg0" in routes, routes
        assert f"10.123.0.0/16 via {host.gateway_ip}" in routes, routes
        assert f"default via {host.gateway_ip}" in routes, routes
        assert "deleting unneeded route 10.66.0.0/16" in host.agent_log()
        # The tool was only ever asked with argument lists of addresses.
        for call in host.win.calls("route.exe"):
            assert call["args"][0] in ("print", "-4", "add", "delete"), call
    finally:
        if proc.running():
            proc.popen.send_signal(signal.SIGINT)
            proc.wait(30)
