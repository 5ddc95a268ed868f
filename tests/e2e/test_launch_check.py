"""`lumarest-ui launch-check` against a far test host over real WireGuard: the tiles' ports are
probed across the overlay and, with --open, each available tile that is not closed is launched
into the stand-in programs of testing/launch-stubs."""

import os
import sys

from testing.lab import netns
from testing.lab import wgkeys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "testing", "launch-stubs"))
import stubs  # noqa: E402

FAR = "10.78.0.2"


def _write_conf(host, private, address, peer_public, peer_endpoint, peer_address):
    path = os.path.join(host.win.data_dir, "lwg0.conf")
    with open(path, "w") as f:
        f.write(f"[Interface]\nPrivateKey = {private}\nListenPort = 51820\nAddress = {address}/24\n"
                f"MTU = 1420\n\n[Peer]\nPublicKey = {peer_public}\nAllowedIPs = {peer_address}/32\n"
                f"Endpoint = {peer_endpoint}:51820\nPersistentKeepalive = 5\n")
    return path


def test_launch_check_open_probes_the_far_host_and_launches_the_open_tiles(lab):
    near, far = lab.add_host("lcnear"), lab.add_host("lcfar")
    lan_n, lan_f = lab.link(near, far, subnet="192.168.78")
    (pn, kn), (pf, kf) = wgkeys.keypair(), wgkeys.keypair()
    for h, conf in ((near, _write_conf(near, pn, "10.78.0.1", kf, lan_f, FAR)),
                    (far, _write_conf(far, pf, FAR, kn, lan_n, "10.78.0.1"))):
        r = h.run_tool("wireguard.exe", ["/installtunnelservice", conf])
        assert r.returncode == 0, r.stderr
    # A web server on the far host's overlay address; nothing listens on 22 there.
    web = far.spawn(["/usr/bin/python3", "-m", "http.server", "80", "--bind", FAR], tag="web")
    probe = "import socket,sys; socket.create_connection((sys.argv[1], 80), 2).close()"
    netns.wait_until(lambda: near.run(["/usr/bin/python3", "-c", probe, FAR]).returncode == 0, 20,
                     "the far web server over the overlay")

    bin_dir = os.environ["LUMAREST_BIN_DIR"]
    folder = stubs.install(os.path.join(near.dir, "stubs"), bin_dir)
    log = os.path.join(near.dir, "launches.jsonl")
    env = stubs.env(folder, log, {"http": "firefox.desktop", "https": "firefox.desktop"})
    env["USER"] = "tester"
    ui = os.path.join(bin_dir, "lumarest-ui")

    expected = [{"tool": "vlc", "args": [f"rtsp://{FAR}/live"]},
                {"tool": "xdg-open", "args": [f"http://{FAR}"]}]
    for n, words in enumerate((["--open", "--pause", "0", "--rtsp", f"rtsp://{FAR}/live", FAR],
                               [FAR, "--pause=0", "--rtsp", f"rtsp://{FAR}/live", "-open"]), start=1):
        r = near.run([ui, "launch-check"] + words, env=env, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        rows = {line[:8].strip(): line.split() for line in r.stdout.splitlines()[1:]}
        assert r.stdout.splitlines()[0] == "TILE     PORT   BLUE   HOST PORT  APP", r.stdout
        assert rows["web"][1:4] == ["80", "true", "open"], r.stdout
        assert rows["ssh"][1:4] == ["22", "true", "closed"], r.stdout
        assert rows["rdp"][1:4] == ["3389", "true", "closed"], r.stdout
        assert rows["camera"][1:3] == ["-", "true"], r.stdout
        assert "launch failed" not in r.stdout, r.stdout
        got = stubs.wait_for(log, 2 * n)
        assert sorted(got[2 * (n - 1):], key=lambda x: x["tool"]) == expected, got
    assert len(stubs.launches(log)) == 4
    web.stop()
