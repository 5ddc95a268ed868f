"""All-traffic mode in live test hosts: the agent's hub is a gateway host that claims the whole IPv4 space.
With the mode on, a packet toward a public stand-in address goes into the tunnel and reaches the gateway
host, while the agent's own connection to the central-service stand-in still leaves through the uplink."""

import json
import os
import signal

import pytest

from testing.central.central import CONFIG
from testing.lab import netns
from testing.lab import wgkeys

NETWORK = "10.77.0.0/16"
ACCOUNT = "acct-alltraffic"
# A public address that none of the agent's own connections uses (its Internet check's 1.1.1.1 and 8.8.8.8
# are bypassed like the central service); the sink drops it, only the gateway host holds it.
PUBLIC = "203.0.113.7"
PROBE_PORT = 8080
BANNER = "gateway-host"

SERVE = f"""
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("{PUBLIC}", {PROBE_PORT}))
s.listen(8)
while True:
    c, _ = s.accept()
    c.sendall(b"{BANNER}\\n")
    c.close()
"""

ASK = f"""
import socket, sys
try:
    c = socket.create_connection(("{PUBLIC}", {PROBE_PORT}), timeout=2)
    print(c.recv(64).decode().strip())
except OSError as e:
    print("error", e)
"""


def _routes(host):
    return host.run(["ip", "-4", "route"]).stdout


def _start_gateway(host, peer_public, address="10.77.0.1"):
    """Plain WireGuard on the gateway host (no agent), and the public stand-in address as its own."""
    private, public = wgkeys.keypair()
    os.makedirs(host.win.data_dir, exist_ok=True)
    conf = os.path.join(host.win.data_dir, "lwg0.conf")
    with open(conf, "w") as f:
        f.write(f"[Interface]\nPrivateKey = {private}\nListenPort = 51820\nAddress = {address}/24\nMTU = 1420\n\n"
                f"[Peer]\nPublicKey = {peer_public}\nAllowedIPs = 10.77.0.2/32\n")
    r = host.run_tool("wireguard.exe", ["/installtunnelservice", conf])
    assert r.returncode == 0, r.stdout + r.stderr
    r = host.run(["ip", "address", "add", f"{PUBLIC}/32", "dev", "lo"])
    assert r.returncode == 0, r.stderr
    host.spawn(["/usr/bin/python3", "-c", SERVE], tag="probe-server")
    return public


@pytest.mark.time_limit(180)
def test_all_traffic_goes_to_the_gateway_while_the_agent_reaches_central_over_the_uplink(lab, central):
    gw = lab.add_host("atgw")
    host = lab.add_host("atag")
    # The link stands for the path to the hub's public endpoint.
    lan_agent, lan_gw = lab.link(host, gw, subnet="198.51.100")
    private, public = wgkeys.keypair()
    gw_public = _start_gateway(gw, public)

    pipes = os.path.join(host.dir, "pipes")
    os.makedirs(host.win.data_dir, exist_ok=True)
    os.makedirs(pipes, exist_ok=True)
    with open(os.path.join(host.win.data_dir, "config.json"), "w") as f:
        json.dump({"Authenticated": True, "AuthToken": "tok-at", "GUID": "d4444444-4444-4444-8444-444444444444",
                   "AccountID": ACCOUNT, "ConfigServer": "https://central.lumarest.test", "LogLevel": "trace",
                   "Wireguard": {"PrivateKey": private, "ListenPort": "51820"},
                   "Routes": {"enabled": True, "gateway": "",
                              "routes": [{"dest": "0.0.0.0/0", "gateway": "h1", "enabled": True}]}}, f)
    central.on(CONFIG, {
        "AccountID": ACCOUNT,
        "SyncInterval": 30,
        "Wireguard.Network": NETWORK,
        "Wireguard.Self": {"NodeID": "n-at", "Name": "alltraffic", "SecureIP": "10.77.0.2"},
        "Wireguard.Servers": [{"Name": "hub-1", "NodeID": "h1", "Endpoint": f"{lan_gw}:51820",
                               "PublicKey": gw_public, "SecureIP": "10.77.0.1",
                               "AllowedIPs": "10.77.0.1/32,0.0.0.0/0"}],
        "Wireguard.Peers": [],
    })

    # Before the mode, the address leads to the sink, which answers nothing there.
    assert BANNER not in host.run(["/usr/bin/python3", "-c", ASK], timeout=20).stdout

    proc = host.agent(["run"], env={"LUMAREST_PIPE_DIR": pipes})
    try:
        netns.wait_until(lambda: "0.0.0.0/1 dev lwg0" in _routes(host) and "128.0.0.0/1 dev lwg0" in _routes(host),
                         60, "the two all-traffic halves on lwg0")
        routes = _routes(host)
        # The backstop under them, the agent's own destination around them, the uplink's default untouched.
        assert "0.0.0.0/1 dev lo" in routes and "metric 9000" in routes, routes
        assert f"10.99.0.1 via {host.gateway_ip} dev eth0" in routes, routes
        assert f"default via {host.gateway_ip}" in routes, routes
        host.wait_for_log(r"all-traffic: 0\.0\.0\.0/1 \+ 128\.0\.0\.0/1 on lwg0", 30)
        assert f"all-traffic: the daemon's own traffic leaves via {host.gateway_ip} (interface" in host.agent_log()

        # A connection to the public stand-in is answered by the gateway host, through the tunnel.
        netns.wait_until(lambda: BANNER in host.run(["/usr/bin/python3", "-c", ASK], timeout=20).stdout, 60,
                         "the public stand-in answered by the gateway host")
        assert "via" not in host.run(["ip", "route", "get", PUBLIC]).stdout.split("dev")[0]
        assert "dev lwg0" in host.run(["ip", "route", "get", PUBLIC]).stdout

        # The agent's next sync reaches the central stand-in, leaving through the uplink.
        wire = host.capture("eth0")
        synced = len(central.requests(CONFIG))
        netns.wait_until(lambda: len(central.requests(CONFIG)) > synced, 60, "the next sync")
        seen = wire.stop()
        assert any(p.direction == "out" and p.proto == "tcp" and p.dst == "10.99.0.1" and p.src == host.uplink_ip
                   for p in seen), seen
        assert not [p for p in seen if p.dst == PUBLIC], seen

        # The agent's end takes the halves, the backstop and its host routes away; the uplink's default stays.
        proc.popen.send_signal(signal.SIGINT)
        proc.wait(30)
        routes = _routes(host)
        assert "0.0.0.0/1" not in routes and "128.0.0.0/1" not in routes, routes
        assert "10.99.0.1 via" not in routes, routes
        assert f"default via {host.gateway_ip}" in routes, routes
    finally:
        if proc.running():
            proc.popen.send_signal(signal.SIGINT)
            proc.wait(30)
