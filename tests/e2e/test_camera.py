"""The desktop program's camera client against a stand-in camera at a far test host's overlay address,
over real WireGuard: ONVIF on ports 80 and 8080, RTSP on 554.

The calls run in the near host through lumarest-camera-call, which registers the same operations the
window hands its page, and prints what the page would get; opening a stream goes through the window's
launchers into the stand-in player of testing/launch-stubs.
"""

import datetime
import json
import os
import sys
import urllib.parse

import pytest

from testing.lab import netns
from testing.lab import wgkeys
from testing.lab.loop import listening_socket

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "testing", "fake-camera"))
import fake_camera  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "testing", "launch-stubs"))
import stubs  # noqa: E402

CAMERA = "10.77.0.2"


def _write_conf(host, private, address, peer_public, peer_endpoint, peer_address):
    path = os.path.join(host.win.data_dir, "lwg0.conf")
    with open(path, "w") as f:
        f.write(f"[Interface]\nPrivateKey = {private}\nListenPort = 51820\nAddress = {address}/24\n"
                f"MTU = 1420\n\n[Peer]\nPublicKey = {peer_public}\nAllowedIPs = {peer_address}/32\n"
                f"Endpoint = {peer_endpoint}:51820\nPersistentKeepalive = 5\n")
    return path


@pytest.fixture
def tool():
    path = os.path.join(os.environ.get("LUMAREST_BIN_DIR", ""), "lumarest-camera-call")
    if not os.access(path, os.X_OK):
        pytest.fail(f"lumarest-camera-call is not built ({path!r})")
    return path


def test_streams_found_and_checked_over_the_overlay(lab, tool):
    viewer = lab.add_host("camv")
    far = lab.add_host("camf")
    lan_v, lan_f = lab.link(viewer, far, subnet="192.168.78")
    (pv, kv), (pf, kf) = wgkeys.keypair(), wgkeys.keypair()
    for h, conf in ((viewer, _write_conf(viewer, pv, "10.77.0.1", kf, lan_f, CAMERA)),
                    (far, _write_conf(far, pf, CAMERA, kv, lan_v, "10.77.0.1"))):
        r = h.run_tool("wireguard.exe", ["/installtunnelservice", conf])
        assert r.returncode == 0, r.stderr
    netns.wait_until(lambda: viewer.run(["ping", "-c", "1", "-W", "1", CAMERA]).returncode == 0, 15,
                     "the camera's host answering over the overlay")

    # The camera's clock runs 90 s ahead, and it names its LAN address in its answers.
    cam = fake_camera.FakeCamera(user="admin", password="s3cret:/@", lan_address="192.168.1.20",
                                 skew=datetime.timedelta(seconds=90))
    cam.serve(lab.loop,
              http_sockets=[listening_socket(far.netns, CAMERA, 80), listening_socket(far.netns, CAMERA, 8080)],
              rtsp_sockets=[listening_socket(far.netns, CAMERA, 554)])
    folder = stubs.install(os.path.join(viewer.dir, "stubs"), os.path.dirname(tool))
    launches = os.path.join(viewer.dir, "launches.jsonl")
    log = os.path.join(viewer.dir, "ui.log")
    env = stubs.env(folder, launches)
    try:
        def call(op, *args):
            r = viewer.run([tool, "--log", log, op, json.dumps(list(args))], env=env, timeout=30)
            return r.returncode, (json.loads(r.stdout) if r.returncode == 0 else r.stderr.strip())

        code, streams = call("ONVIFStreams", CAMERA, "admin", "s3cret:/@")
        assert code == 0, streams
        assert [(s["Name"], s["Token"], s["Port"], s["Path"], s["Width"], s["Height"]) for s in streams] == [
            ("mainStream", "Profile_1", 554, "/live/main", 1920, 1080),
            ("subStream", "Profile_2", 554, "/live/sub", 640, 480)]
        calls = [r for r in cam.seen("onvif") if r["op"] != "GetSystemDateAndTime"]
        # Both ports answer the probe; everything after it goes to port 80, every login accepted
        # although the camera's clock is ahead.
        assert {r["port"] for r in cam.seen("onvif", op="GetSystemDateAndTime")} == {80, 8080}
        assert [(r["op"], r["port"], r["ok"]) for r in calls] == [
            ("GetCapabilities", 80, True), ("GetProfiles", 80, True),
            ("GetStreamUri", 80, True), ("GetStreamUri", 80, True)]

        assert call("RTSPCheck", CAMERA, 554, streams[0]["Path"], "admin", "s3cret:/@") == (0, None)
        # A Digest login was offered beside Basic: the password never crossed in the clear.
        assert [r["authorization"] for r in cam.seen("rtsp", ok=True)] == ["Digest"]

        assert call("ONVIFStreams", CAMERA, "admin", "wrong") == (
            1, "the camera rejected the login (ONVIF may be off, or need its own user)")
        assert call("RTSPCheck", CAMERA, 554, "/live/main", "admin", "wrong") == (1, "the camera rejected the login")
        assert call("RTSPCheck", CAMERA, 554, "/live/none", "admin", "s3cret:/@") == (
            1, "the camera has no stream at /live/none")
        assert call("RTSPCheck", CAMERA, 554, "/live/main", "", "") == (1, "the camera wants a login")
        assert call("RTSPCheck", CAMERA, 80, "/live/main", "", "") == (
            1, "the camera did not answer RTSP on port 80")
        assert call("RTSPCheck", CAMERA, 8554, "/live/main", "", "") == (
            1, "port 8554 on the camera does not answer")

        # No program chosen and none the system names for rtsp: the player found on PATH gets the
        # stream with its login, as the dialog's "Open" does.
        assert call("LaunchRTSP", CAMERA, 554, streams[0]["Path"], "admin", "s3cret:/@") == (0, None)
        escaped = urllib.parse.quote("s3cret:/@", safe="")
        assert stubs.wait_for(launches, 1) == [
            {"tool": "vlc", "args": [f"rtsp://admin:{escaped}@{CAMERA}/live/main"]}]
        assert call("LaunchRTSP", CAMERA, 554, "/live/../main", "admin", "s3cret:/@") == (
            1, 'invalid stream path "/live/../main"')
        assert len(stubs.launches(launches)) == 1
        # The program's own log names the stream, never the password in any spelling.
        with open(log) as f:
            logged = f.read()
        assert f"LaunchRTSP rtsp://admin@{CAMERA}:554/live/main" in logged, logged
        for form in ("s3cret", escaped, urllib.parse.quote("s3cret:/@")):
            assert form not in logged, logged
    finally:
        cam.close()
