"""A virtual device end to end under real WireGuard: a gateway agent plugged into the lab's home LAN scans
it and adds the camera by the name the scan found; the stand-in central service allocates its overlay
address, a peer agent then pings that address and fetches the camera's page through the gateway's
translation, and the removal releases the address and takes the device off the list."""

import json

import pytest

from test_gateway_agent import _ok, _steer
from test_vdev_scan import _call
from test_wg_agents import Node
from testing.central.central import CONFIG
from testing.lab import lan as lanlib
from testing.lab import netns

SUBNET = f"{lanlib.PREFIX}.0/24"
CAMERA = lanlib.HOME_DEVICES[2]
CAMERA_IP = f"{lanlib.PREFIX}.{CAMERA.last}"

FETCH = """
import sys, urllib.request
print(urllib.request.urlopen("http://" + sys.argv[1] + "/", timeout=5).read().decode())
"""


class VDevSetup:
    """peer agent --lan1-- gateway agent --lan2-- the home LAN (printer, desktop, camera, router)."""

    def __init__(self, lab, central):
        self.lab, self.central = lab, central
        self.home = None
        self.peer_host = lab.add_host("vdpeer")
        self.gw_host = lab.add_host("vdgw")
        # Server-sent endpoints must be public addresses: the link uses a documentation range.
        lan_peer, lan_gw = lab.link(self.peer_host, self.gw_host, subnet="198.51.100")  # lan1
        # The LAN side is lan2, where the steering of the gateway's packet handles expects it.
        self.home = lanlib.home_lan(lab, self.gw_host, ifname="lan2")
        self.camera = next(d for d in self.home.devices if d.ip == CAMERA_IP)
        self.gw = Node(self.gw_host, "a5555555-5555-4555-8555-555555555555", "n-gw", "home-gw", "10.77.0.2",
                       lan_gw, True)
        self.peer = Node(self.peer_host, "b6666666-6666-4666-8666-666666666666", "n-p", "laptop", "10.77.0.3",
                         lan_peer, False)
        self.central.on(CONFIG, self._reply)

    def _reply(self, req):
        if req.path.rsplit("/", 1)[1] == self.gw.guid:
            r = self.gw.reply(self.peer)
            r["Wireguard.Self"]["NetworkGateway"] = True
        else:
            r = self.peer.reply(self.gw)
            r["Wireguard.Peers"][0]["NetworkGateway"] = True
        return r

    def call(self, method, args=None):
        r = _call(self.gw_host, self.gw.pipes, method, args)
        assert r.returncode == 0, f"{method}: {r.stderr}"
        return json.loads(r.stdout)

    def start(self):
        for n in (self.gw, self.peer):
            n.seed()
        # The camera answers the gateway's outbound address (its NAT source) over the LAN only.
        self.camera.add_route(f"{self.gw_host.uplink_ip}/32", self.home.address(lanlib.HOME_SCANNER))
        for n in (self.gw, self.peer):
            n.start()
        for n, other in ((self.gw, self.peer), (self.peer, self.gw)):
            netns.wait_until(lambda: other.public in n.device(), 60, f"{other.name} on {n.name}'s device")
        netns.wait_until(lambda: all(self.gw_host.run(["ip", "link", "show", d]).returncode == 0
                                     for d in ("pkf0", "pkn1000", "pkn800")), 60,
                         f"the gateway's packet handles: {self.gw_host.agent_log()[-3000:]}")
        netns.wait_until(lambda: self.gw_host.run(["sysctl", "-n", "net.ipv4.conf.lwg0.forwarding"]).stdout.strip()
                         == "1", 30, "forwarding on lwg0")
        _steer(self.gw_host, self.gw.secure_ip)

    def ping(self, ip):
        return self.peer_host.run(["ping", "-n", "-c", "1", "-W", "2", ip], timeout=10).returncode == 0

    def close(self):
        for n in (self.peer, self.gw):
            n.stop()
        if self.home is not None:
            self.home.close()


@pytest.fixture
def setup(lab, central):
    s = None
    try:
        s = VDevSetup(lab, central)
        yield s
    finally:
        if s is not None:
            s.close()


@pytest.mark.time_limit(240)
def test_a_found_camera_is_added_reached_from_a_peer_and_removed(setup):
    s = setup
    s.start()
    scan = s.call("Daemon.ScanNetwork", {"Subnet": SUBNET})
    assert scan["Success"] is True, scan
    found = {d["Hostname"]: d for d in scan["Devices"]}
    assert found[CAMERA.hostname]["IP"] == CAMERA_IP and found[CAMERA.hostname]["MAC"] == CAMERA.mac, scan
