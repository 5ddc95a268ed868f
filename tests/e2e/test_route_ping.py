"""A gateway route carries traffic: an agent asked over its pipe for a route to a network behind a gateway
peer (a plain wireguard-go host forwarding to its LAN) pings a LAN host through the tunnel; removing the
route takes the system route and the gateway's extra allowed network away again."""

import datetime
import json
import os
import signal

import pytest

from testing.central.central import CONFIG
from testing.lab import netns
from testing.lab import wgkeys

NETWORK = "10.78.0.0/16"
BEHIND = "10.201.0.0/24"
LAN_HOST = "10.201.0.2"


def _call(host, pipes, method, args=None):
    tool = os.path.join(os.environ.get("LUMAREST_BIN_DIR", ""), "lumarest-rpc-call")
    argv = [tool, "--timeout", "25", method] + ([json.dumps(args)] if args is not None else [])
    return host.run(argv, env={"LUMAREST_PIPE_DIR": pipes}, timeout=30)


def _allowed(host, public):
    for line in host.run(["wg", "show", "lwg0", "allowed-ips"]).stdout.splitlines():
        key, _, nets = line.partition("\t")
        if key.strip() == public:
            return sorted(n for n in nets.split() if n != "(none)")
    return None


def _start_gateway(host, private, client_public, lan_ip):
    proc = host.spawn(["/usr/bin/wireguard-go", "-f", "lwg0"], tag="gw-wg")
    netns.wait_until(lambda: os.path.exists(os.path.join(host.win.wireguard_run_dir, "lwg0.sock")), 10,
                     "the gateway's WireGuard device")
    key_file = os.path.join(host.dir, "gw.key")
    with open(key_file, "w") as f:
        f.write(private + "\n")
    for cmd in (["wg", "set", "lwg0", "private-key", key_file, "listen-port", "51820",
                 "peer", client_public, "allowed-ips", "10.78.0.2/32"],
                ["ip", "address", "add", "10.78.0.5/16", "dev", "lwg0"], ["ip", "link", "set", "lwg0", "up"],
                ["sysctl", "-qw", "net.ipv4.ip_forward=1"]):
        r = host.run(cmd)
        assert r.returncode == 0, f"{cmd}: {r.stdout}{r.stderr}"
    return proc


@pytest.mark.time_limit(240)
def test_a_route_through_a_gateway_peer_carries_a_ping_until_removed(lab, central, agent_bin):
    client, gw, lan = lab.add_host("rpc"), lab.add_host("rpg"), lab.add_host("rpl")
    _, gw_addr = lab.link(client, gw, subnet="203.0.113")
    # The LAN behind the gateway: the gateway is .1, the LAN host .2, which answers the overlay via .1.
    sh_gw, sh_lan = lab.link(gw, lan, subnet="10.201.0")
    r = lan.run(["ip", "route", "add", NETWORK, "via", sh_gw])
    assert r.returncode == 0, r.stderr

    client_private, client_public = wgkeys.keypair()
    gw_private, gw_public = wgkeys.keypair()
    pipes = os.path.join(client.dir, "pipes")
    os.makedirs(client.win.data_dir, exist_ok=True)
    os.makedirs(pipes, exist_ok=True)
    with open(os.path.join(client.win.data_dir, "config.json"), "w") as f:
        json.dump({"Authenticated": True, "AuthToken": "tok-rp", "GUID": "c5555555-5555-4555-8555-555555555555",
                   "ConfigServer": "https://central.lumarest.test", "LogLevel": "trace",
                   "Wireguard": {"PrivateKey": client_private, "ListenPort": "51820"}}, f)
    central.on(CONFIG, {
        "AccountID": "acct-rp",
        "SyncInterval": 30,
        "Wireguard.Network": NETWORK,
        "Wireguard.Self": {"NodeID": "n-c", "Name": "client", "SecureIP": "10.78.0.2"},
        # A hub that never answers: the route needs none.
        "Wireguard.Servers": [{"Name": "hub-1", "NodeID": "h1", "Endpoint": "10.99.0.1:51820",
                               "PublicKey": wgkeys.keypair()[1], "SecureIP": "10.78.0.1", "AllowedIPs": "10.78.0.1/32"}],
        "Wireguard.Peers": [{"NodeID": "n-gw", "Name": "office-gw", "PublicKey": gw_public, "SecureIP": "10.78.0.5",
                             "Endpoint": f"{gw_addr}:51820", "NetworkGateway": True,
                             "ConnectedHub": datetime.datetime.now(datetime.timezone.utc).strftime(
                                 "%Y-%m-%d %H:%M:%S +0000 UTC")}],
    })
    _start_gateway(gw, gw_private, client_public, sh_lan)
    proc = client.agent(["run"], env={"LUMAREST_PIPE_DIR": pipes})
    try:
        try:
            netns.wait_until(lambda: _allowed(client, gw_public) is not None, 60, "the gateway on the client's device")
        except TimeoutError:
            print(client.agent_log()[-6000:])
            raise
        assert client.run(["ping", "-c", "1", "-W", "1", LAN_HOST], timeout=10).returncode != 0

        r = _call(client, pipes, "Daemon.AddRoute", {"Dest": BEHIND, "Gateway": "office-gw"})
        assert r.returncode == 0, r.stderr
        netns.wait_until(lambda: BEHIND in (_allowed(client, gw_public) or []), 30,
                         "the route's network on the gateway peer")
        netns.wait_until(lambda: f"{BEHIND} via 10.78.0.5 dev lwg0" in client.run(["ip", "-4", "route"]).stdout, 30,
                         "the system route towards the gateway")
        try:
            netns.wait_until(
                lambda: client.run(["ping", "-c", "1", "-W", "1", LAN_HOST], timeout=10).returncode == 0, 30,
                "a ping to the LAN host through the gateway")
        except TimeoutError:
            print("client device:", client.run(["wg", "show", "lwg0"]).stdout)
            print("gateway device:", gw.run(["wg", "show", "lwg0"]).stdout)
            print(client.agent_log()[-8000:])
            raise
        # A sync under way may have routed it first; the request's own apply follows once the sync lets go.
        netns.wait_until(lambda: "Applied route changes for gateway office-gw: +1/-0 IPs" in client.agent_log(), 30,
                         "the route request's own apply")
        got = _call(client, pipes, "Daemon.GetRoutes")
        assert got.returncode == 0, got.stderr
        assert BEHIND in got.stdout

        r = _call(client, pipes, "Daemon.RemoveRoute", {"Dest": BEHIND})
        assert r.returncode == 0, r.stderr
        netns.wait_until(lambda: BEHIND not in (_allowed(client, gw_public) or [BEHIND]), 30,
                         "the network off the gateway peer")
        netns.wait_until(lambda: BEHIND not in client.run(["ip", "-4", "route"]).stdout, 30,
                         "the system route gone")
        assert client.run(["ping", "-c", "1", "-W", "1", LAN_HOST], timeout=10).returncode != 0
    finally:
        if proc.running():
            proc.popen.send_signal(signal.SIGINT)
            proc.wait(30)

