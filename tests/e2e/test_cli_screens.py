"""The command line's screens against a real agent whose tunnel is up on real wireguard-go, with a hub on
the far side of a link: about, the WireGuard tables, the device lists, the versions table and the
virtual-device list; then the same commands with the agent stopped."""

import json
import os
import subprocess

import pytest

from testing.central.central import CONFIG
from testing.lab import netns


def _wg_key():
    return subprocess.run(["/usr/bin/wg", "genkey"], check=True, capture_output=True, text=True).stdout.strip()


def _wg_pub(private):
    return subprocess.run(["/usr/bin/wg", "pubkey"], input=private, check=True, capture_output=True,
                          text=True).stdout.strip()


def _start_hub(hub, private, agent_public, agent_ip):
    proc = hub.spawn(["/usr/bin/wireguard-go", "-f", "lwg0"], tag="hub-wg")
    netns.wait_until(lambda: os.path.exists(os.path.join(hub.win.wireguard_run_dir, "lwg0.sock")), 10,
                     "the hub's WireGuard device")
    key_file = os.path.join(hub.dir, "hub.key")
    with open(key_file, "w") as f:
        f.write(private + "\n")
    for argv in (["wg", "set", "lwg0", "private-key", key_file, "listen-port", "51820",
                  "peer", agent_public, "allowed-ips", f"{agent_ip}/32"],
                 ["ip", "address", "add", "10.76.0.1/16", "dev", "lwg0"],
                 ["ip", "link", "set", "lwg0", "up"]):
        r = hub.run(argv)
        assert r.returncode == 0, f"{argv}: {r.stdout}{r.stderr}"
    return proc


@pytest.mark.time_limit(180)
def test_screens_against_a_running_agent_and_a_stopped_one(lab, agent_bin):
    host = lab.add_host("desk")
    hub = lab.add_host("hub")
    _, hub_ip = lab.link(host, hub, subnet="192.168.76")
    central = lab.start_central()
    agent_private, hub_private = _wg_key(), _wg_key()
    agent_public, hub_public = _wg_pub(agent_private), _wg_pub(hub_private)
    peer_a = _wg_pub(_wg_key())
    os.makedirs(host.win.data_dir, exist_ok=True)
    with open(os.path.join(host.win.data_dir, "config.json"), "w") as f:
        json.dump({"Authenticated": True, "AuthToken": "tok-screens-7f3a", "Username": "alice@example.test",
                   "GUID": "6c1e4a20-3c4b-4e8f-9a21-6b5c4d3e2f11", "ConfigServer": "https://central.lumarest.test",
                   "Wireguard": {"PrivateKey": agent_private, "PublicKey": agent_public}}, f)
    central.on(CONFIG, {
        "AccountID": "acct-screens",
        "Wireguard.Network": "10.76.0.0/16",
        "Wireguard.Self": {"NodeID": "n-self", "Name": "desk", "SecureIP": "10.76.0.2",
                           "PrivateDNS": "desk.alice.lumarest.test"},
        "Wireguard.Servers": [{"Name": "hub-1", "NodeID": "h1", "Endpoint": f"{hub_ip}:51820",
                               "PublicKey": hub_public, "AllowedIPs": "10.76.0.1/32",
                               "PrivateDNS": "hub.alice.lumarest.test"}],
        "Wireguard.Peers": [
            {"NodeID": "n-a", "Name": "laptop", "PublicKey": peer_a, "SecureIP": "10.76.0.3",
             "PrivateDNS": "laptop.alice.lumarest.test", "Endpoint": "192.0.2.3:51820", "Version": "1.3.1",
             "VirtualDevices": [{"Name": "cam1", "SecureIP": "10.76.1.5", "Description": "Front door"}]},
        ],
    })
    _start_hub(hub, hub_private, agent_public, "10.76.0.2")
    pipes = os.path.join(host.dir, "pipes")
    os.makedirs(pipes, exist_ok=True)
    env = {"LUMAREST_PIPE_DIR": pipes}

    def cli(*words):
        r = host.run([agent_bin] + list(words), env=env, timeout=60)
        if os.environ.get("LUMAREST_SHOW_SCREENS"):
            print(f"\n$ lumarest {' '.join(words)}  (exit {r.returncode})\n{r.stdout}{r.stderr}")
        return r

    agent = host.agent(["run"], env=env)
    try:
        central.wait_for(CONFIG, 1, timeout=60)

        def hub_handshake():
            r = host.run(["wg", "show", "lwg0", "latest-handshakes"])
            times = dict(line.split() for line in r.stdout.splitlines() if line.strip()) if r.returncode == 0 else {}
            return int(times.get(hub_public, "0")) > 0
        netns.wait_until(hub_handshake, 60, "a handshake between the agent and the hub")

        about = cli("about")
        assert about.returncode == 0, about.stderr
        assert "         Tunnel: up\n" in about.stdout, about.stdout
        assert " Telemetry Host: hub.alice.lumarest.test\n" in about.stdout, about.stdout
        assert cli("about", "SOFT").stdout.splitlines()[2] == "       Platform: windows/amd64"

        wg = cli("wg")
        assert wg.returncode == 0, wg.stderr
        hub_line = next(l for l in wg.stdout.splitlines() if hub_ip in l)
        assert hub_line.split()[0] == "hub.alice.lumarest.test", wg.stdout
        assert "(this computer)" in wg.stdout
        assert hub_public in cli("wgk").stdout
        assert f"peer: hub.alice.lumarest.test\n  public key: {hub_public}\n" in cli("wg1").stdout

        devices = cli("devices").stdout.splitlines()
        assert devices[0].startswith("desk (this device)"), devices
        assert [l for l in devices if l.startswith("laptop")][0].endswith("1"), devices
        vdevs = cli("vdevs", "cam1").stdout.splitlines()
        assert vdevs[0].startswith("laptop") and vdevs[1].startswith("  Front door"), vdevs
        versions = cli("versions").stdout.splitlines()
        assert versions[0].startswith("Lumarest Versions"), versions
        assert "laptop.alice.lumarest.test" in versions[2] and "1.3.1" in versions[2], versions
        version = cli("version")
        assert version.stdout.startswith("Lumarest Client v") and "acct-screens" in version.stdout, version.stdout
        assert cli("vdev").stdout == "No virtual devices configured.\nUse 'lumarest vdev add <ip> <name>' to add one.\n"
        for secret in (agent_private, "tok-screens-7f3a"):
            assert secret not in about.stdout + wg.stdout + cli("wgf").stdout + cli("wga").stdout
    finally:
        agent.popen.send_signal(2)
        agent.wait(60)

    # The agent stopped: the lists refuse, the about screen shows the tunnel down, version says so.
    r = cli("devices")
    assert r.returncode == 1 and r.stderr.startswith("Error: the Lumarest agent is not running\n"), r.stderr
    assert "         Tunnel: down\n" in cli("about").stdout
    assert cli("version").stdout.endswith(" (daemon not running)\n")
    assert cli("vdev").stderr.startswith("Error: listing virtual devices: ")
    assert cli("wg").stdout == "No WireGuard interfaces found\n"
