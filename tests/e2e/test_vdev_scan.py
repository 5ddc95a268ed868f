"""The LAN scan in a live test host plugged into the lab's home LAN: "Daemon.ScanNetwork" of the LAN's
subnet finds the four stand-in devices in address order with their vendors, names from reverse DNS,
NetBIOS and mDNS, and the camera's ONVIF flag; a network that is not one of the host's is refused; a
resolver that never answers costs only the reverse-DNS names."""

import json
import os
import signal
import time

import pytest

from testing.central.central import CONFIG
from testing.lab import lan as lanlib
from testing.lab import netns
from testing.lab import wgkeys

HUB_KEY = "aHViLWtleS1odWIta2V5LWh1Yi1rZXktaHViLWtleS0="


def _call(host, pipes, method, args=None):
    tool = os.path.join(os.environ.get("LUMAREST_BIN_DIR", ""), "lumarest-rpc-call")
    argv = [tool, "--timeout", "40", method] + ([json.dumps(args)] if args is not None else [])
    return host.run(argv, env={"LUMAREST_PIPE_DIR": pipes}, timeout=45)


@pytest.fixture
def scanner(lab, central):
    host = lab.add_host("scanner")
    home = lanlib.home_lan(lab, host)
    proc = None
    try:
        private, _ = wgkeys.keypair()
        pipes = os.path.join(host.dir, "pipes")
        os.makedirs(host.win.data_dir, exist_ok=True)
        os.makedirs(pipes, exist_ok=True)
        with open(os.path.join(host.win.data_dir, "config.json"), "w") as f:
            json.dump({"Authenticated": True, "AuthToken": "tok-scan", "GUID": "c5555555-5555-4555-8555-555555555555",
                       "ConfigServer": "https://central.lumarest.test", "LogLevel": "debug",
                       "LogAreas": ["daemon", "discovery", "sync", "wireguard"],
                       "Wireguard": {"PrivateKey": private, "ListenPort": "51820"}}, f)
        central.on(CONFIG, {
            "AccountID": "acct-scan",
            "SyncInterval": 30,
            "Wireguard.Network": "10.77.0.0/16",
            "Wireguard.Self": {"NodeID": "n-s", "Name": "scanner", "SecureIP": "10.77.0.2"},
            "Wireguard.Servers": [{"Name": "hub-1", "NodeID": "h1", "Endpoint": "10.99.0.1:51820",
                                   "PublicKey": HUB_KEY, "SecureIP": "10.77.0.1", "AllowedIPs": "10.77.0.1/32"}],
            "Wireguard.Peers": [],
        })
        proc = host.agent(["run"], env={"LUMAREST_PIPE_DIR": pipes})
        netns.wait_until(lambda: _call(host, pipes, "Daemon.Version").returncode == 0, 60, "the agent's pipe")
        yield host, pipes
    finally:
        if proc is not None and proc.running():
            proc.popen.send_signal(signal.SIGINT)
            proc.wait(30)
        home.close()


@pytest.mark.time_limit(150)
def test_scan_finds_the_home_lan_devices_in_order_with_vendors_names_and_onvif(scanner):
    host, pipes = scanner
    subnet = f"{lanlib.PREFIX}.0/24"
    r = _call(host, pipes, "Daemon.ScanNetwork", {"Subnet": subnet})
    assert r.returncode == 0, r.stderr
    reply = json.loads(r.stdout)
    want = [{"IP": f"{lanlib.PREFIX}.{d.last}", "MAC": d.mac, "Vendor": d.vendor, "Hostname": d.hostname,
             "IsOnvif": d.onvif} for d in lanlib.HOME_DEVICES]
    assert reply["Devices"] == want, host.agent_log()[-4000:]
    assert reply["Success"] is True and reply["Count"] == 4 and reply["Subnet"] == subnet
    log = host.agent_log()
    assert f"Reverse DNS resolved {lanlib.PREFIX}.9 -> printer" in log
    assert f"NetBIOS resolved {lanlib.PREFIX}.10 -> frontdesk" in log
    assert f"mDNS resolved {lanlib.PREFIX}.20 -> porch-cam" in log
    assert f"Found 4 devices on {subnet}" in log

    # Only this host's own networks are scanned, not a neighbour of one nor a part of one.
    for other in ("192.168.78.0/24", f"{lanlib.PREFIX}.0/25"):
        r = _call(host, pipes, "Daemon.ScanNetwork", {"Subnet": other})
        assert r.returncode == 0, r.stderr
        reply = json.loads(r.stdout)
        assert reply["Success"] is False, other
        assert "is not a network of this computer" in reply["Error"], reply


@pytest.mark.time_limit(150)
def test_scan_with_a_silent_resolver_keeps_netbios_and_mdns_names_and_its_limit(scanner):
    host, pipes = scanner
    # Nobody holds this LAN address, so every query sent to it is lost. No options line: the system
    # resolver would wait its default time (seconds) for each device.
    silent = os.path.join(host.dir, "etc", "resolv-silent.conf")
    with open(silent, "w") as f:
        f.write(f"nameserver {lanlib.PREFIX}.200\n")
    netns.sh(netns.NSENTER, "-t", str(host.anchor.pid), "-m", "--", "mount", "--bind", silent, "/etc/resolv.conf")
    subnet = f"{lanlib.PREFIX}.0/24"
    started = time.monotonic()
    r = _call(host, pipes, "Daemon.ScanNetwork", {"Subnet": subnet})
    took = time.monotonic() - started
    assert r.returncode == 0, r.stderr
    reply = json.loads(r.stdout)
    names = {d["IP"]: d["Hostname"] for d in reply["Devices"]}
    want = {f"{lanlib.PREFIX}.{d.last}": d.hostname for d in lanlib.HOME_DEVICES}
    want[f"{lanlib.PREFIX}.9"] = ""  # the printer has a name in DNS only
    assert names == want, host.agent_log()[-4000:]
    log = host.agent_log()
    assert f"NetBIOS resolved {lanlib.PREFIX}.10 -> frontdesk" in log
    assert f"mDNS resolved {lanlib.PREFIX}.20 -> porch-cam" in log
    # Sweep, camera search and names each keep their limits; loose, not a timing test.
    assert took < 20, took
