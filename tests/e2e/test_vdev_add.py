"""A virtual device end to end under real WireGuard: a gateway agent plugged into the lab's home LAN scans
it and adds the camera by the name the scan found; the stand-in central service allocates its overlay
address, a peer agent then pings that address and fetches the camera's page through the gateway's
translation, and the removal releases the address and takes the device off the list."""

import json
import time

import pytest

from test_gateway_agent import TCPIP_KEY, _ok, _wait_gateway_up
from test_vdev_scan import _call
from test_wg_agents import _node as Node, _reply as _wg_reply
from testing.central.central import CONFIG, VDEV_ALLOCATE, VDEV_DEALLOCATE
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
        self.gw = Node(self.gw_host, "a5555555-5555-4555-8555-555555555555", "n-gw", "home-gw", "10.77.0.2",
                       lan_gw, True)
        self.peer = Node(self.peer_host, "b6666666-6666-4666-8666-666666666666", "n-p", "laptop", "10.77.0.3",
                         lan_peer, False)
        self.central.on(CONFIG, self._reply)
        # The LAN side is lan2, where the steering of the gateway's packet handles expects it. Made last:
        # the fixture closes it only once this set-up exists.
        self.home = lanlib.home_lan(lab, self.gw_host, ifname="lan2")
        self.camera = next(d for d in self.home.devices if d.ip == CAMERA_IP)

    def _reply(self, req):
        if req.path.rsplit("/", 1)[1] == self.gw.guid:
            r = _wg_reply(self.gw, self.peer)
            r["Wireguard.Self"]["NetworkGateway"] = True
        else:
            r = _wg_reply(self.peer, self.gw)
            # By its GUID the stand-in lists the gateway's virtual devices in its entry, which is how the
            # peer learns to send their addresses to it.
            r["Wireguard.Peers"][0].update({"NetworkGateway": True, "GUID": self.gw.guid})
        return r

    def call(self, method, args=None):
        r = _call(self.gw_host, self.gw.pipes, method, args)
        assert r.returncode == 0, f"{method}: {r.stderr}"
        return json.loads(r.stdout)

    def start(self):
        for n in (self.gw, self.peer):
            n.seed()
        # A stock host: routing off, its key present.
        self.gw_host.win.registry_set(TCPIP_KEY, "IPEnableRouter", 0, kind="REG_DWORD")
        # The camera answers the gateway's outbound address (its NAT source) over the LAN only.
        self.camera.add_route(f"{self.gw_host.uplink_ip}/32", self.home.address(lanlib.HOME_SCANNER))
        for n in (self.gw, self.peer):
            n.start()
        _wait_gateway_up(self.gw_host, self.gw, self.peer)
        # The host's own LAN traffic (its scan, its pings and port probes of the devices) is not the return
        # handle's: a driver leaves it alone, but a TUN handle drops what its filter does not take.
        _ok(self.gw_host.run(["ip", "rule", "add", "priority", "45", "iif", "lan2", "to",
                              self.home.address(lanlib.HOME_SCANNER), "lookup", "local"]), "ip rule")

    def syncs(self):
        return [r for r in self.central.requests(CONFIG) if r.path.endswith("/" + self.gw.guid)]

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

    # By the name alone: the scan cache gives the address and the vendor; the service the overlay address.
    added = s.call("Daemon.VDevAdd", {"TargetIP": CAMERA.hostname})
    added_at = time.time()
    [alloc] = s.central.wait_for(VDEV_ALLOCATE)
    assert (alloc.method, alloc.path) == ("POST", VDEV_ALLOCATE)
    assert alloc.headers["Authorization"] == f"Bearer tok-{s.gw.name}"
    assert alloc.headers["Content-Type"] == "application/json"
    assert alloc.headers["User-Agent"].startswith("Lumarest-Client/")
    assert alloc.json == {"GUID": s.gw.guid, "Name": CAMERA.hostname, "Description": CAMERA.vendor}
    [held] = s.central.vdevs(s.gw.guid)
    secure_ip = held["SecureIP"]
    assert {k: added[k] for k in ("SecureIP", "Name", "Description", "TargetIP", "MAC", "Ports", "Updated",
                                   "Success")} == {
        "SecureIP": secure_ip, "Name": CAMERA.hostname, "Description": CAMERA.vendor, "TargetIP": CAMERA_IP,
        "MAC": CAMERA.mac, "Ports": "80", "Updated": False, "Success": True}, added
    assert "Warning" not in added, added

    # The next sync lists the device back; the reconcile keeps it, and a peer reaches it by that address.
    netns.wait_until(lambda: any(r.time > added_at for r in s.syncs()), 60, "the gateway's next sync")
    netns.wait_until(lambda: s.ping(secure_ip), 45,
                     f"a ping from the peer to the camera's SecureIP: {s.gw_host.agent_log()[-3000:]}")
    page = _ok(s.peer_host.run(["python3", "-c", FETCH, secure_ip], timeout=20), "the camera's page")
    assert page.stdout.strip() == lanlib.CAMERA_PAGE
    listed = s.call("Daemon.VDevList")
    assert listed["Count"] == 1, listed
    [dev] = listed["Devices"]
    assert (dev["SecureIP"], dev["Name"], dev["TargetIP"], dev["MAC"], dev["Enabled"], dev["NotResponding"]) == \
        (secure_ip, CAMERA.hostname, CAMERA_IP, CAMERA.mac, True, False), dev
    assert s.central.requests(VDEV_DEALLOCATE) == []

    # The removal releases the address at the service and takes the device off the list and the gateway.
    removed = s.call("Daemon.VDevRemove", {"Name": CAMERA.hostname})
    assert (removed["Name"], removed["SecureIP"], removed["Success"]) == (CAMERA.hostname, secure_ip, True), removed
    [release] = s.central.wait_for(VDEV_DEALLOCATE)
    assert (release.method, release.headers["Authorization"]) == ("POST", f"Bearer tok-{s.gw.name}")
    assert release.json == {"GUID": s.gw.guid, "SecureIP": secure_ip}
    assert s.central.vdevs(s.gw.guid) == []
    listed = s.call("Daemon.VDevList")
    assert (listed["Count"], listed["Devices"], listed["Success"]) == (0, [], True), listed
    netns.wait_until(lambda: not s.ping(secure_ip), 30, "the camera's SecureIP gone from the gateway")
    log = s.gw_host.agent_log()
    assert f"tok-{s.gw.name}" not in log and s.gw.private not in log
