"""The tunnel component against real wireguard-go inside test hosts: the start through the simulated
wireguard.exe, the device-control client on the host's own socket, allowed networks, handshake ages, the
peer cache after a stop, and a device whose wireguard-go was killed."""

import json
import os
import signal

import pytest

from testing.lab import netns
from testing.lab import wgkeys


@pytest.fixture
def tool():
    d = os.environ.get("LUMAREST_BIN_DIR", "")
    path = os.path.join(d, "wg-device-tool")
    if not d or not os.access(path, os.X_OK):
        pytest.fail(f"wg-device-tool is not built (LUMAREST_BIN_DIR={d!r})")
    return path


def _write_config(host, name, private, secure_ip, hub_name, hub_public, hub_ip, hub_endpoint, peers=()):
    cfg = {
        "NodeName": name,
        "Wireguard": {
            "PrivateKey": private, "ListenPort": "51820", "MTU": 1420, "SecureIP": secure_ip,
            "Network": "10.77.0.0/24",
            "Servers": [{"Name": hub_name, "PublicKey": hub_public, "SecureIP": hub_ip,
                         "AllowedIPs": f"{hub_ip}/32", "Endpoint": hub_endpoint}],
            "Peers": list(peers),
        },
    }
    with open(os.path.join(host.win.data_dir, "config.json"), "w") as f:
        json.dump(cfg, f, indent=2)


def _run(host, tool, *args):
    r = host.run([tool] + list(args), timeout=60)
    return r.returncode, r.stdout.strip().splitlines()[-1] if r.stdout.strip() else "", r.stdout + r.stderr


def test_tunnel_start_device_ops_and_stop_on_real_wireguard(lab, tool):
    a = lab.add_host("wga")
    b = lab.add_host("wgb")
    lan_a, lan_b = lab.link(a, b, subnet="192.168.78")
    (pa, ka), (pb, kb) = wgkeys.keypair(), wgkeys.keypair()
    _, kc = wgkeys.keypair()
    # Each host's first hub is the other host; a also knows a peer that never answers.
    silent = {"Name": "silent", "NodeID": "n-silent", "PublicKey": kc, "SecureIP": "10.77.0.9",
              "Endpoint": "192.168.78.9:51820", "ConnectedHub": "2099-01-01T00:00:00Z"}
    _write_config(a, "wga", pa, "10.77.0.1", "hub-b", kb, "10.77.0.2", f"{lan_b}:51820", [silent])
    _write_config(b, "wgb", pb, "10.77.0.2", "hub-a", ka, "10.77.0.1", f"{lan_a}:51820")

    code, last, out = _run(a, tool, "device")
    assert code == 1 and last.startswith("not-exist"), out
    for h in (a, b):
        code, last, out = _run(h, tool, "start")
        assert code == 0 and "status Running" in out, out
        conf = os.path.join(h.win.data_dir, "lwg0.conf")
        assert oct(os.stat(conf).st_mode & 0o777) == "0o600"
        assert h.win.service("WireGuardTunnel$lwg0")["state"] == "RUNNING"
        # The tunnel routes are another component's: the test routes the overlay itself.
        h.run(["ip", "route", "add", "10.77.0.0/24", "dev", "lwg0"], check=True)
    assert [c["tool"] for c in a.win.calls()].count("wireguard.exe") == 1
    assert not os.path.exists("/run/wireguard/lwg0.sock")
    assert "10.77.0.1/32" in a.run(["ip", "-br", "address", "show", "lwg0"]).stdout

    code, last, out = _run(a, tool, "device")
    assert code == 0 and f"public {ka}" in last, out

    code, last, out = _run(a, tool, "update")
    assert code == 0, out
    shown = a.run(["wg", "show", "lwg0", "allowed-ips"]).stdout
    assert kc in shown and "10.77.0.9/32" not in shown.split(kc)[1].split("\n")[0], shown  # row g: no handshake
    assert _run(a, tool, "age", kc)[1] == "never"

    ping = a.run(["ping", "-c", "1", "-W", "10", "10.77.0.2"], timeout=20)
    assert ping.returncode == 0, ping.stdout + ping.stderr
    age = _run(a, tool, "age", kb)[1]
    assert age.endswith("s") and age != "never", age

    # Allowed networks emptied: "(none)" and keepalive off on the device; called again it skips.
    code, last, out = _run(a, tool, "set-allowed", kb)
    assert code == 0, out
    assert a.run(["wg", "show", "lwg0", "allowed-ips"]).stdout.split(kb)[1].split("\n")[0].strip() == "(none)"
    assert a.run(["wg", "show", "lwg0", "persistent-keepalive"]).stdout.split(kb)[1].split("\n")[0].strip() == "off"
    assert _run(a, tool, "peer", kb)[1] == "allowed [] keepalive 0"
    code, last, out = _run(a, tool, "set-allowed", kb)
    assert code == 0 and "unchanged (0 IPs), skipping" in out, out
    code, last, out = _run(a, tool, "set-allowed", kb, "10.77.0.2")
    assert code == 0 and _run(a, tool, "peer", kb)[1] == "allowed [10.77.0.2/32] keepalive 25"

    # The cache answers for a peer after the stop; the stop removes the tunnel service.
    pid = a.win.service("WireGuardTunnel$lwg0")["pid"]
    code, last, out = _run(a, tool, "cache-after-stop", kb)
    assert code == 0 and last == "before found after found status Stopped", out
    assert not netns._alive(pid)
    assert os.listdir(a.win.wireguard_run_dir) == []
    code, last, out = _run(a, tool, "set-allowed", kb)
    assert code == 0 and "SetAllowedIPs: no lwg0 device (tunnel stopped), skipping peer" in out, out
    assert _run(a, tool, "age", kb)[1].startswith("failed to get device configuration: ")

    # A killed wireguard-go leaves its socket behind: refused, which is "does not exist" too.
    pid = b.win.service("WireGuardTunnel$lwg0")["pid"]
    os.kill(pid, signal.SIGKILL)
    netns.wait_until(lambda: not netns._alive(pid), 5, "wireguard-go to die")
    assert os.listdir(b.win.wireguard_run_dir) == ["lwg0.sock"]
    code, last, out = _run(b, tool, "device")
    assert code == 1 and last.startswith("not-exist") and "Connection refused" in last, out
    assert _run(b, tool, "status")[1] == "Stopped"
