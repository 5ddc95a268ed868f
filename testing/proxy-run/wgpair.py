"""Two lab hosts with real wireguard-go between them, either directly or each through its own
lumarest-proxy-run (WireGuard on an internal port, the proxy on the public one). Shared by the e2e test
and the throughput benchmark."""

import json
import os

from testing.lab import netns
from testing.lab import wgkeys

WG = "/usr/bin/wg"
WIREGUARD_GO = "/usr/bin/wireguard-go"


def proxy_tool(bin_dir=None):
    d = bin_dir or os.environ.get("LUMAREST_BIN_DIR", "")
    path = os.path.join(d, "lumarest-proxy-run") if d else ""
    if not path or not os.access(path, os.X_OK):
        raise FileNotFoundError(f"lumarest-proxy-run is not at {path!r} (set LUMAREST_BIN_DIR)")
    return path


def _check(r, what):
    if r.returncode != 0:
        raise RuntimeError(f"{what} failed: {r.stdout}{r.stderr}")
    return r


class Device:
    """One wireguard-go interface in a host."""

    def __init__(self, host, ifname, address, listen_port, prefix=()):
        self.host = host
        self.prefix = list(prefix)
        self.ifname = ifname
        self.address = address
        self.listen_port = listen_port
        self.private, self.public = wgkeys.keypair()
        self.proc = None

    def start(self):
        sock = os.path.join(self.host.win.wireguard_run_dir, f"{self.ifname}.sock")
        self.proc = self.host.spawn(self.prefix + [WIREGUARD_GO, "-f", self.ifname], tag=f"wireguard-go-{self.ifname}")
        netns.wait_until(lambda: os.path.exists(sock) or not self.proc.running(), 10,
                         f"wireguard-go {self.ifname} on {self.host.name}")
        if not self.proc.running():
            raise RuntimeError(f"wireguard-go ended: {self.proc.stderr()}")
        key = os.path.join(self.host.dir, f"{self.ifname}.key")
        # A private key: readable by its owner only, from the moment the file exists.
        with os.fdopen(os.open(key, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(self.private + "\n")
        _check(self.host.run([WG, "set", self.ifname, "private-key", key, "listen-port", str(self.listen_port)]),
               "wg set")
        _check(self.host.run(["ip", "address", "add", f"{self.address}/24", "dev", self.ifname]), "ip address add")
        _check(self.host.run(["ip", "link", "set", self.ifname, "up"]), "ip link set up")
        return self

    def set_peer(self, public, allowed_ip, endpoint):
        _check(self.host.run([WG, "set", self.ifname, "peer", public, "allowed-ips", f"{allowed_ip}/32",
                              "endpoint", endpoint]), "wg set peer")

    def latest_handshake(self, public):
        out = self.host.run([WG, "show", self.ifname, "latest-handshakes"]).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 2 and parts[0] == public:
                return int(parts[1])
        return 0


class Proxy:
    """One lumarest-proxy-run in a host; report is the JSON line it printed."""

    def __init__(self, host, tool, listen_port, wg_port, guid, peers, trace=False, prefix=()):
        self.host = host
        cfg = {"listenPort": listen_port, "wgPort": wg_port, "guid": guid, "trace": trace, "peers": peers}
        path = os.path.join(host.dir, f"proxy-{listen_port}.json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        self.proc = host.spawn(list(prefix) + [tool, "--config", path], tag=f"proxy-run-{listen_port}")
        self.report = json.loads(netns.wait_until(self._line, 10, f"the proxy report on {host.name}"))

    def _line(self):
        if not self.proc.running():
            raise RuntimeError(f"lumarest-proxy-run ended: {self.proc.stderr()}")
        out = self.proc.stdout()
        return out.split("\n", 1)[0] if "\n" in out else None

    def local_port(self, public):
        return next(p["localPort"] for p in self.report["peers"] if p["publicKey"] == public)

    def cpu_seconds(self):
        """User plus system time of the proxy process so far."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Pair:
    """a and b joined by a veth link; one overlay between them, through proxies when proxied. cloaked is one flag
    for both proxies or a pair (a's, b's). prefix is put in front of the long-running commands (the benchmark
    runs them under nice, or pins each host to its own CPUs); one list for both hosts or a pair (a's, b's)."""

    GUIDS = ("aaaaaaaa-1111-4111-8111-000000000001", "bbbbbbbb-2222-4222-8222-000000000002")

    def __init__(self, a, b, lan_ips, overlay, ifname, proxied, cloaked=False, public_port=51820,
                 wg_port=51821, tool=None, trace=False, prefix=()):
        self.a, self.b = a, b
        self.lan = lan_ips
        self.overlay = (f"{overlay}.1", f"{overlay}.2")
        self.proxied = proxied
        port = wg_port if proxied else public_port
        prefixes = tuple(prefix) if isinstance(prefix, tuple) and len(prefix) == 2 and \
            all(isinstance(p, (list, tuple)) for p in prefix) else (prefix, prefix)
        self.devices = (Device(a, ifname, self.overlay[0], port, prefixes[0]).start(),
                        Device(b, ifname, self.overlay[1], port, prefixes[1]).start())
        self.proxies = ()
        cloak = tuple(cloaked) if isinstance(cloaked, (tuple, list)) else (cloaked, cloaked)
        if proxied:
            self.proxies = tuple(
                Proxy(h, tool or proxy_tool(), public_port, wg_port, self.GUIDS[i],
                      [{"guid": self.GUIDS[1 - i], "publicKey": self.devices[1 - i].public,
                        "endpoint": f"{self.lan[1 - i]}:{public_port}", "name": f"peer-{1 - i}",
                        "cloaked": cloak[i]}], trace=trace, prefix=prefixes[i])
                for i, h in enumerate((a, b)))
        for i in (0, 1):
            other = self.devices[1 - i]
            if proxied:
                endpoint = f"127.0.0.1:{self.proxies[i].local_port(other.public)}"
            else:
                endpoint = f"{self.lan[1 - i]}:{public_port}"
            self.devices[i].set_peer(other.public, other.address, endpoint)

    def ping(self, frm, count=1, interval=None, timeout=20, size=None):
        """Pings the other side's overlay address from host index frm; the CompletedProcess."""
        argv = ["ping", "-n", "-c", str(count), "-W", "5"]
        if interval is not None:
            argv += ["-i", str(interval)]
        if size is not None:
            argv += ["-s", str(size)]
        return self.devices[frm].host.run(argv + [self.overlay[1 - frm]], timeout=timeout)
