"""Real WireGuard between two test hosts, brought up by the simulated wireguard.exe."""

import os

from testing.lab import netns
from testing.lab import wgkeys


def _write_conf(host, private, address, peer_public, peer_endpoint, peer_address):
    path = os.path.join(host.win.data_dir, "lwg0.conf")
    with open(path, "w") as f:
        f.write(f"[Interface]\nPrivateKey = {private}\nListenPort = 51820\nAddress = {address}/24\n"
                f"MTU = 1420\n\n[Peer]\nPublicKey = {peer_public}\nAllowedIPs = {peer_address}/32\n"
                f"Endpoint = {peer_endpoint}:51820\nPersistentKeepalive = 5\n")
    return path


def test_two_hosts_ping_each_other_over_the_overlay(lab):
    a = lab.add_host("wga")
    b = lab.add_host("wgb")
    lan_a, lan_b = lab.link(a, b, subnet="192.168.77")
    (pa, ka), (pb, kb) = wgkeys.keypair(), wgkeys.keypair()
    conf_a = _write_conf(a, pa, "10.77.0.1", kb, lan_b, "10.77.0.2")
    conf_b = _write_conf(b, pb, "10.77.0.2", ka, lan_a, "10.77.0.1")

    for h, conf in ((a, conf_a), (b, conf_b)):
        r = h.run_tool("wireguard.exe", ["/installtunnelservice", conf])
        assert r.returncode == 0, r.stderr
        # Each wireguard-go has its own socket folder, bound on /run/wireguard inside its host only.
        assert os.listdir(h.win.wireguard_run_dir) == ["lwg0.sock"]
        assert h.win.service("WireGuardTunnel$lwg0")["state"] == "RUNNING"
    assert not os.path.exists("/run/wireguard/lwg0.sock")

    wire = a.capture("lan1")
    ping = a.run(["ping", "-c", "1", "-W", "10", "10.77.0.2"], timeout=20)
    assert ping.returncode == 0, ping.stdout + ping.stderr
    seen = wire.stop()
    # What crossed the link is WireGuard between the two listen ports; the ping itself is inside it.
    assert any(p.direction == "out" and (p.src, p.sport, p.dst, p.dport) == (lan_a, 51820, lan_b, 51820)
               for p in seen), seen
    assert any(p.direction == "in" and (p.src, p.dst) == (lan_b, lan_a) and p.proto == "udp" for p in seen), seen
    assert not [p for p in seen if p.proto == "icmp"], seen
    ping = b.run_tool("ping.exe", ["-n", "1", "-w", "5000", "10.77.0.1"])
    assert "Reply from 10.77.0.1" in ping.stdout, ping.stdout

    shown = a.run_tool("wg.exe", ["show", "lwg0", "latest-handshakes"])
    assert shown.stdout.split()[0] == kb and shown.stdout.split()[1] != "0", shown.stdout + shown.stderr

    pid = a.win.service("WireGuardTunnel$lwg0")["pid"]
    assert a.run_tool("wireguard.exe", ["/uninstalltunnelservice", "lwg0"]).returncode == 0
    assert not netns._alive(pid)
    assert "lwg0" not in a.run(["ip", "-br", "link"]).stdout
    assert os.listdir(a.win.wireguard_run_dir) == []
