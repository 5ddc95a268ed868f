"""The route, access-control and settings commands against a running agent in a test host, and the
show forms with the agent stopped. The gateway peer does not answer: only what this host makes of the
commands matters here (its system routes, its requests to the stand-in central service)."""

import json
import os
import signal

import pytest

from testing.central.central import COMMAND, CONFIG
from testing.lab import netns
from testing.lab import wgkeys

NETWORK = "10.77.0.0/16"
NET_A = "10.200.0.0/24"
NET_B = "10.201.0.0/24"
HUB_KEY = "aHViLWtleS1odWIta2V5LWh1Yi1rZXktaHViLWtleS0="
ACCOUNT = "acct-rc"


def _routes(host):
    return host.run(["ip", "-4", "route"]).stdout


def _start(lab, central, name):
    host = lab.add_host(name)
    private, _ = wgkeys.keypair()
    _, gw_public = wgkeys.keypair()
    pipes = os.path.join(host.dir, "pipes")
    os.makedirs(host.win.data_dir, exist_ok=True)
    os.makedirs(pipes, exist_ok=True)
    with open(os.path.join(host.win.data_dir, "config.json"), "w") as f:
        json.dump({"Authenticated": True, "AuthToken": f"tok-{name}", "GUID": "c5555555-5555-4555-8555-555555555555",
                   "ConfigServer": "https://central.lumarest.test", "LogLevel": "trace",
                   "Wireguard": {"PrivateKey": private, "ListenPort": "51820"}}, f)
    central.on(CONFIG, {
        "AccountID": ACCOUNT,
        "NodeID": f"me.{ACCOUNT}",
        "SyncInterval": 30,
        "Wireguard.Network": NETWORK,
        "Wireguard.Self": {"NodeID": f"me.{ACCOUNT}", "Name": "me", "SecureIP": "10.77.0.2"},
        "Wireguard.Servers": [{"Name": "hub-1", "NodeID": "h1", "Endpoint": "10.99.0.1:51820",
                               "PublicKey": HUB_KEY, "SecureIP": "10.77.0.1", "AllowedIPs": "10.77.0.1/32"}],
        "Wireguard.Peers": [{"NodeID": f"gw.{ACCOUNT}", "Name": "office-gw", "PublicKey": gw_public,
                             "PrivateDNS": f"gw.{ACCOUNT}.lumarest.net",
                             "SecureIP": "10.77.0.5", "Endpoint": "10.99.0.1:51821", "NetworkGateway": True}],
    })
    env = {"LUMAREST_PIPE_DIR": pipes}
    proc = host.agent(["run"], env=env)
    netns.wait_until(lambda: "10.77.0.0/16 dev lwg0" in _routes(host), 60, "the tunnel's network route")
    netns.wait_until(lambda: f"gw.{ACCOUNT}" in _cli(host, env, "acl").stdout, 30, "the peers in config.json")
    return host, env, proc


def _cli(host, env, *words):
    return host.run([host.lab.agent_binary()] + list(words), env=env, timeout=40)


def _stop(proc):
    if proc.running():
        proc.popen.send_signal(signal.SIGINT)
        proc.wait(30)


def _posted_fields(central):
    out = []
    for r in central.requests(COMMAND):
        body = json.loads(r.body)
        if body.get("command") == "update_fields":
            out.extend(body["fields"].keys())
    return out


@pytest.mark.time_limit(330)
def test_routes_and_access_control_through_the_agent(lab, central):
    host, env, proc = _start(lab, central, "rcmd")
    try:
        r = _cli(host, env, "routes", "add", NET_A, "gw")
        assert r.returncode == 0, r.stderr
        assert r.stdout == f"Route set: {NET_A} via gw\n"
        r = _cli(host, env, "routes", "add", NET_B, "gw")
        assert r.returncode == 0, r.stderr
        netns.wait_until(lambda: all(f"{n} via 10.77.0.5 dev lwg0" in _routes(host) for n in (NET_A, NET_B)), 30,
                         "both routes through the gateway")

        # Every route through the gateway goes, not only its first.
        r = _cli(host, env, "routes", "disable", "all")
        assert (r.returncode, r.stdout) == (0, "Disabled all routes\n"), r.stderr
        netns.wait_until(lambda: not any(n in _routes(host) for n in (NET_A, NET_B)), 30, "both routes removed")
        r = _cli(host, env, "routes", "enable", "all")
        assert r.returncode == 0, r.stderr
        netns.wait_until(lambda: all(f"{n} via 10.77.0.5 dev lwg0" in _routes(host) for n in (NET_A, NET_B)), 30,
                         "both routes back")
        r = _cli(host, env, "routes", "disable", NET_B)
        assert (r.returncode, r.stdout) == (0, f"Disabled route: {NET_B}\n"), r.stderr
        netns.wait_until(lambda: NET_B not in _routes(host), 30, "the second route removed")
        assert f"{NET_A} via 10.77.0.5 dev lwg0" in _routes(host)

        r = _cli(host, env, "routes", "d")
        assert r.returncode == 1 and "ambiguous route subcommand 'd': could be delete, disable" in r.stderr
        r = _cli(host, env, "routes", "xyz")
        assert r.returncode == 0 and r.stdout.startswith("Route management commands:\n")
        r = _cli(host, env, "routes")
        assert r.returncode == 0 and r.stdout.startswith("Routes feature: enabled\n"), r.stdout

        # The access list, then its switch: posted in that order.
        r = _cli(host, env, "acl", "set", "gw", "device")
        assert (r.returncode, r.stdout) == (0, f"Set gw.{ACCOUNT} (device only)\n"), r.stderr
        r = _cli(host, env, "accesscontrol", "enable")
        assert (r.returncode, r.stdout) == (0, "Access control: enabled\n"), r.stderr
        netns.wait_until(lambda: _posted_fields(central)[-2:] == ["acl", "accesscontrol"], 30,
                         "acl, then accesscontrol at the stand-in")
        # The stand-in keeps its own copy, so only what was posted is looked at.
        posted = [json.loads(r.body).get("fields") for r in central.requests(COMMAND)]
        # Stored compacted: the one peer's entry becomes the account's wildcard.
        assert {"acl": [{"id": f"all.{ACCOUNT}", "device": True, "network": False}]} in posted, posted
        assert posted[-1] == {"accesscontrol": True}, posted

        r = _cli(host, env, "gateway", "maybe")
        assert r.returncode == 1 and "'gateway' invalid parameter" in r.stderr
        r = _cli(host, env, "cloak", "on")
        assert (r.returncode, r.stdout) == (0, "Cloak : Enabled\n"), r.stderr
        netns.wait_until(lambda: "cloak" in _posted_fields(central), 30, "the cloak post")
        r = _cli(host, env, "settings")
        assert r.returncode == 0, r.stderr
        assert "tok-rcmd" not in r.stdout and '"AuthToken": "********"' in r.stdout
    finally:
        _stop(proc)

    # The show forms without an agent.
    r = _cli(host, env, "mtu")
    assert (r.returncode, r.stdout) == (0, "Tunnel MTU: 1280 (default)\nInterface: unknown (daemon not running)\n")
    r = _cli(host, env, "lport")
    assert (r.returncode, r.stdout) == (0, "Listen port: unknown (daemon not running)\n")
    r = _cli(host, env, "routes", "list")
    assert r.returncode == 0 and NET_A in r.stdout
    r = _cli(host, env, "routes", "remove", NET_A)
    assert r.returncode == 1 and r.stdout == ""
    r = _cli(host, env, "uiport")
    assert r.returncode == 1 and "this command is only available on EdgeNode devices" in r.stderr
