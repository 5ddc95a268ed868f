"""A local network in the lab: a bridge (in a switch namespace of its own) joining test hosts and
stand-in devices. A device is a bare network namespace with one interface of a chosen MAC address and,
when asked, the small services of lan_responder.py (NetBIOS, mDNS, ONVIF, a web page, a DNS server).

    with Lan(lab) as lan:
        lan.attach(host, 50)                        # host gets lan0 = 192.168.77.50/24
        cam = lan.add_device("cam", 20, "44:47:cc:00:00:20", mdns="Cam.local", onvif=True)

home_lan(lab, host) builds the four-device home network the scan tests use (HOME_DEVICES).
Everything lives in the lab's namespaces; close() stops the services, removes the hosts' LAN
interfaces and the namespaces.
"""

import collections
import os
import subprocess

from testing.lab import netns

RESPONDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lan_responder.py")
PYTHON = "/usr/bin/python3"
PREFIX = "192.168.77"


class Device:
    def __init__(self, lan, name, ip, mac):
        self.lan = lan
        self.name = name
        self.ip = ip
        self.mac = mac
        self.netns = f"{lan.lab.id}-{lan.name}-{name}"  # apart from the lab's hosts
        self.dir = os.path.join(lan.dir, name)
        self.procs = []

    def run(self, argv, timeout=30, input=None):
        """Runs a command to completion inside the device."""
        return subprocess.run([netns.IP, "netns", "exec", self.netns] + list(argv), capture_output=True, text=True,
                              timeout=timeout, input=input)

    def add_route(self, dest, via):
        """A route of the device's, e.g. back to a tunnel's network through a host on the LAN."""
        netns.sh(netns.IP, "-n", self.netns, "route", "add", dest, "via", via)

    def spawn(self, argv, tag):
        n = len(self.procs) + 1
        out, err = os.path.join(self.dir, f"{tag}-{n}.out"), os.path.join(self.dir, f"{tag}-{n}.err")
        with open(out, "wb") as fo, open(err, "wb") as fe:
            p = subprocess.Popen([netns.IP, "netns", "exec", self.netns] + list(argv), stdin=subprocess.DEVNULL,
                                 stdout=fo, stderr=fe, env={"PATH": netns.BASE_PATH, "LANG": "C.UTF-8"})
        netns._tracked.add(p.pid)
        proc = netns.Proc(p, out, err, list(argv))
        self.procs.append(proc)
        return proc

    def close(self):
        for p in self.procs:
            try:
                p.stop(grace=3)
            except Exception:  # keep cleaning up
                pass
        netns.stop_pids(netns._netns_pids(self.netns))
        subprocess.run([netns.IP, "netns", "del", self.netns], capture_output=True)


class Lan:
    def __init__(self, lab, prefix=PREFIX, name="lan"):
        self.lab = lab
        self.prefix = prefix
        self.name = name
        self.switch = f"{lab.id}-{name}sw"
        self.dir = os.path.join(lab.workdir, name)
        self.devices = []
        self._ports = 0
        self._up = False
        self._attached = []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        try:
            netns.sh(netns.IP, "netns", "add", self.switch)
            self._up = True
            # No snooping: without a querier the bridge would otherwise decide alone who hears a group.
            netns.ip_batch(self.switch, ["link set lo up", "link add br0 type bridge mcast_snooping 0",
                                         "link set br0 up"])
        except BaseException:
            self.close()
            raise
        return self

    def address(self, last):
        return f"{self.prefix}.{last}"

    def _port(self, peer_netns, ifname, mac=None):
        self._ports += 1
        port = f"p{self._ports}"
        peer = ["peer", "name", ifname] + (["address", mac] if mac else []) + ["netns", peer_netns]
        netns.sh(netns.IP, "link", "add", port, "netns", self.switch, "type", "veth", *peer)
        netns.ip_batch(self.switch, [f"link set {port} master br0", f"link set {port} up"])

    def attach(self, host, last, ifname="lan0", mac=None):
        """Plugs a test host into the LAN: ifname gets <prefix>.<last>/24. Returns the address."""
        ip = self.address(last)
        self._port(host.netns, ifname, mac)
        self._attached.append((host.netns, ifname))
        netns.ip_batch(host.netns, [f"address add {ip}/24 dev {ifname}", f"link set {ifname} up"])
        return ip

    def use_dns(self, host, server):
        """Makes the host's resolver ask server (one quick try), through a resolv.conf of its own."""
        path = os.path.join(host.dir, "etc", "resolv.conf")
        with open(path, "w") as f:
            f.write(f"nameserver {server}\noptions timeout:1 attempts:1\n")
        netns.sh(netns.NSENTER, "-t", str(host.anchor.pid), "-m", "--", "mount", "--bind", path, "/etc/resolv.conf")

    def add_device(self, name, last, mac, nbstat=None, mdns=None, onvif=False, http=None, dns=None):
        """A stand-in device at <prefix>.<last> with MAC mac and the given services: nbstat (NetBIOS
        name), mdns (the name its reverse PTR gives), onvif, http (page text on port 80), dns (a map of
        address to the name its PTR gives; the device is then a DNS server)."""
        d = Device(self, name, self.address(last), mac)
        self.devices.append(d)
        os.makedirs(d.dir, exist_ok=True)
        netns.sh(netns.IP, "netns", "add", d.netns)
        self._port(d.netns, "eth0", mac)
        netns.ip_batch(d.netns, ["link set lo up", f"address add {d.ip}/24 dev eth0", "link set eth0 up"])
        args = ["--ip", d.ip, "--mac", mac]
        if nbstat:
            args += ["--nbstat", nbstat]
        if mdns:
            args += ["--mdns", mdns]
        if onvif:
            args += ["--onvif"]
        if http is not None:
            args += ["--http", http]
        for ip, target in (dns or {}).items():
            args += ["--dns", f"{ip}={target}"]
        if len(args) > 4:
            proc = d.spawn([PYTHON, RESPONDER] + args, tag="responder")

            def ready():
                if not proc.running():
                    raise RuntimeError(f"the responder of {name} exited: {proc.stderr()}")
                return "ready" in proc.stdout()
            netns.wait_until(ready, 15, f"the services of {name}")
        return d

    def close(self):
        for d in reversed(self.devices):
            try:
                d.close()
            except Exception:  # keep cleaning up
                pass
        self.devices.clear()
        # A namespace goes away in the background; the hosts' ends of the LAN go now.
        for ns, ifname in self._attached:
            subprocess.run([netns.IP, "-n", ns, "link", "del", ifname], capture_output=True)
        self._attached.clear()
        if self._up:
            netns.stop_pids(netns._netns_pids(self.switch))
            subprocess.run([netns.IP, "netns", "del", self.switch], capture_output=True)
            self._up = False
        netns.reap_orphans()


# What a scan of the home LAN finds: address order, vendors as the IEEE listing spells them, the name
# each gets (reverse DNS for the printer; the PC's and the router's DNS names are of the kinds a scan
# refuses, so the PC is named by NetBIOS and the router stays nameless; the camera by mDNS).
HomeDevice = collections.namedtuple("HomeDevice", "name last mac vendor hostname onvif")
HOME_SCANNER = 50
HOME_DEVICES = (
    HomeDevice("printer", 9, "9c:7b:ef:00:00:09", "Hewlett Packard", "printer", False),
    HomeDevice("desktop", 10, "ac:ed:5c:00:00:10", "Intel Corporate", "frontdesk", False),
    HomeDevice("camera", 20, "44:47:cc:00:00:20", "Hangzhou Hikvision Digital Technology Co.,Ltd.", "porch-cam",
               True),
    HomeDevice("router", 100, "00:00:0c:00:01:00", "Cisco Systems, Inc", "", False),
)
CAMERA_PAGE = "<html><body>porch camera</body></html>"


def home_lan(lab, host, prefix=PREFIX, ifname="lan0"):
    """Plugs host in at <prefix>.50 (its interface ifname) and adds the four HOME_DEVICES with their
    services; the router (.100) is the host's DNS server. The camera (.20) serves CAMERA_PAGE on port 80.
    Returns the Lan, started; the caller closes it."""
    lan = Lan(lab, prefix).start()
    try:
        a = lan.address
        lan.attach(host, HOME_SCANNER, ifname=ifname)
        lan.add_device("printer", 9, HOME_DEVICES[0].mac)
        lan.add_device("desktop", 10, HOME_DEVICES[1].mac, nbstat="FRONTDESK")
        lan.add_device("camera", 20, HOME_DEVICES[2].mac, mdns="Porch-Cam.local", onvif=True, http=CAMERA_PAGE)
        lan.add_device("router", 100, HOME_DEVICES[3].mac,
                       dns={a(9): "printer.lan.", a(10): "dhcp-10.lan.", a(100): "router.lan."})
        lan.use_dns(host, a(100))
    except BaseException:
        lan.close()
        raise
    return lan

