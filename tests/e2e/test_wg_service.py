"""The agent's "/service NAME" role on a test host: run by the simulated service manager, it brings up
real wireguard-go from the agent's WireGuard configuration file and ends it on a stop control; started
from a console it fails as a dispatcher without a service manager does."""

import os
import subprocess

from testing.lab import netns


def _key():
    return subprocess.run(["/usr/bin/wg", "genkey"], check=True, capture_output=True, text=True).stdout.strip()


def _pub(private):
    return subprocess.run(["/usr/bin/wg", "pubkey"], input=private, check=True, capture_output=True,
                          text=True).stdout.strip()


def test_tunnel_service_role_runs_the_tunnel_until_stopped(lab):
    host = lab.add_host("svc")
    binary = lab.agent_binary()
    peer = _pub(_key())
    with open(os.path.join(host.win.data_dir, "lwg0.conf"), "w") as f:
        f.write(f"[Interface]  # svc\nPrivateKey = {_key()}\nListenPort = 51820\nMTU = 1380\n\n"
                f"[Peer]  # Hub: hub\nPublicKey = {peer}\nAllowedIPs = 10.78.0.1/32\n"
                f"Endpoint = 192.0.2.1:51820\nPersistentKeepalive = 25\n")

    # From a console the dispatcher has no service manager to talk to.
    console = host.agent(["/service", "lwg0"])
    assert console.wait(30) == 1
    assert "[F] wireguard - Service run error: " in console.stdout() + console.stderr()

    svc = "WireGuardTunnel$lwg0"
    r = host.run_tool("sc.exe", ["create", svc, "binPath=", f"{binary} /service lwg0", "start=", "demand"])
    assert r.returncode == 0, r.stdout + r.stderr
    r = host.run_tool("sc.exe", ["start", svc])
    assert r.returncode == 0, r.stdout + r.stderr
    netns.wait_until(lambda: os.listdir(host.win.wireguard_run_dir) == ["lwg0.sock"], 15, "the tunnel's socket")
    netns.wait_until(lambda: peer in host.run(["wg", "show", "lwg0", "peers"]).stdout, 10, "the configured peer")
    # The MTU is set after the peers: wait for it as well.
    netns.wait_until(lambda: "mtu 1380" in host.run(["ip", "link", "show", "lwg0"]).stdout, 10, "the MTU")
    assert host.run(["wg", "show", "lwg0", "listen-port"]).stdout.strip() == "51820"
    pid = host.win.service(svc)["pid"]
    log = host.service_output(svc)
    assert "Starting WireGuard tunnel service: lwg0" in log, log

    r = host.run_tool("net.exe", ["stop", svc])
    assert r.returncode == 0, r.stdout + r.stderr
    assert not netns._alive(pid)
    netns.wait_until(lambda: os.listdir(host.win.wireguard_run_dir) == [], 10, "the tunnel's socket to go")
    assert "lwg0" not in host.run(["ip", "-br", "link"]).stdout
    assert host.win.service(svc)["state"] == "STOPPED"
    netns.wait_until(lambda: host.win.service(svc).get("exitCode") is not None, 5, "the exit status")
    assert host.win.service(svc)["exitCode"] == 0, host.service_output(svc)
