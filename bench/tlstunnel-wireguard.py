#!/usr/bin/python3
"""Real WireGuard over a forced TLS tunnel leg against the same WireGuard over UDP: TCP throughput and ping
latency between two test hosts, each through its own proxy. The "udp" pair runs lumarest-proxy-run on both
hosts; the "tls" pair runs lumarest-leg-run, a forced leg on one host and the endpoint on the other, so
that the datagrams ride one WebSocket-over-TLS connection. Rounds alternate between the two so that drift of
a noisy machine hits both alike. Run as root, on the release build:

  scripts/build release lumarest-proxy-run lumarest-leg-run
  sudo /usr/bin/python3 bench/tlstunnel-wireguard.py --bin-dir build/release/bin [--seconds 5] [--rounds 3]

Not part of CI. The leg alone, without WireGuard, is bench/tlstunnel (tlstunnel-bench).
Goals: half of UDP's throughput or more, under 1 ms added latency.
"""

import argparse
import importlib.util
import json
import os
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
for p in (os.path.join(REPO, "testing", "proxy-run"), REPO):
    sys.path.insert(0, p)

from testing.lab import netns  # noqa: E402
import wgpair  # noqa: E402

_spec = importlib.util.spec_from_file_location("proxy_throughput", os.path.join(HERE, "proxy-throughput.py"))
pt = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(pt)

TLS_PORT = 8443
# The endpoint serves the test certificate of intern/netwk/testdata, whose name is this.
TLS_NAME = "ws.test.invalid"


class LegProxy:
    """One lumarest-leg-run in a host (the report line as lumarest-proxy-run prints it)."""

    def __init__(self, host, tool, mode_args, listen_port, wg_port, guid, peers, prefix=()):
        self.host = host
        path = os.path.join(host.dir, f"leg-{listen_port}.json")
        with open(path, "w") as f:
            json.dump({"listenPort": listen_port, "wgPort": wg_port, "guid": guid, "peers": peers}, f)
        self.proc = host.spawn(list(prefix) + [tool] + list(mode_args) + ["--config", path], tag=f"leg-run-{listen_port}")
        self.report = json.loads(netns.wait_until(self._line, 10, f"the leg-run report on {host.name}"))

    def _line(self):
        if not self.proc.running():
            raise RuntimeError(f"lumarest-leg-run ended: {self.proc.stderr()}")
        out = self.proc.stdout()
        return out.split("\n", 1)[0] if "\n" in out else None

    def local_port(self, public):
        return next(p["localPort"] for p in self.report["peers"] if p["publicKey"] == public)


class TlsPair:
    """a and b with one overlay whose datagrams ride a forced leg from a to b's endpoint."""

    def __init__(self, a, b, lan_ips, overlay, ifname, tool, public_port, wg_port, prefix=()):
        self.a, self.b = a, b
        self.overlay = (f"{overlay}.1", f"{overlay}.2")
        guids = wgpair.Pair.GUIDS
        self.devices = (wgpair.Device(a, ifname, self.overlay[0], wg_port, prefix).start(),
                        wgpair.Device(b, ifname, self.overlay[1], wg_port, prefix).start())
        modes = (["--leg", f"wss://{TLS_NAME}:{TLS_PORT}/t", guids[1], f"{lan_ips[1]}:{TLS_PORT}"],
                 ["--serve", str(TLS_PORT)])
        self.proxies = tuple(
            LegProxy(h, tool, modes[i], public_port, wg_port, guids[i],
                     [{"guid": guids[1 - i], "publicKey": self.devices[1 - i].public,
                       "endpoint": f"{lan_ips[1 - i]}:{public_port}", "name": f"peer-{1 - i}", "cloaked": False}],
                     prefix=prefix)
            for i, h in enumerate((a, b)))
        for i in (0, 1):
            other = self.devices[1 - i]
            self.devices[i].set_peer(other.public, other.address, f"127.0.0.1:{self.proxies[i].local_port(other.public)}")
        netns.wait_until(lambda: "connected" in self.proxies[1].proc.stderr(), 15, "the leg's connection")

    def ping(self, frm, count=1, interval=None, timeout=20):
        argv = ["ping", "-n", "-c", str(count), "-W", "5"]
        if interval is not None:
            argv += ["-i", str(interval)]
        return self.devices[frm].host.run(argv + [self.overlay[1 - frm]], timeout=timeout)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin-dir", default=os.environ.get("LUMAREST_BIN_DIR") or os.path.join(REPO, "build", "release", "bin"))
    ap.add_argument("--seconds", type=float, default=5.0, help="length of one TCP transfer")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--pings", type=int, default=300, help="pings per pair and round")
    ap.add_argument("--interval", type=float, default=0.005, help="seconds between pings")
    ap.add_argument("--nice", type=int, default=-10, help="niceness of everything the benchmark runs; 0 leaves it")
    args = ap.parse_args()

    why = netns.missing_prerequisites()
    if why:
        sys.exit(f"tlstunnel-wireguard: {why}")
    args.bin_dir = os.path.abspath(args.bin_dir)  # the tools run with another working directory
    proxy_tool = wgpair.proxy_tool(args.bin_dir)
    leg_tool = os.path.join(args.bin_dir, "lumarest-leg-run")
    if not os.access(leg_tool, os.X_OK):
        sys.exit(f"tlstunnel-wireguard: {leg_tool} is missing (scripts/build release lumarest-leg-run)")
    prefix = ["/usr/bin/nice", "-n", str(args.nice)] if args.nice else []
    netns.become_subreaper()
    netns.sweep_stale()
    work = tempfile.mkdtemp(prefix="lumarest-tls-bench-")
    results = {"udp": {"gbps": [], "rtt": []}, "tls": {"gbps": [], "rtt": []}}
    try:
        with netns.Lab(work) as lab:
            a = lab.add_host("tlsbencha")
            b = lab.add_host("tlsbenchb")
            lan = lab.link(a, b, subnet="192.168.86")
            pairs = {
                "udp": wgpair.Pair(a, b, lan, "10.87.0", "bud0", proxied=True, public_port=51860, wg_port=51861,
                                   tool=proxy_tool, prefix=prefix),
                "tls": TlsPair(a, b, lan, "10.88.0", "btl0", leg_tool, public_port=51870, wg_port=51871, prefix=prefix),
            }
            sink = b.spawn(prefix + ["/usr/bin/python3", pt.TCP_TOOL, "sink", "0.0.0.0", str(pt.SINK_PORT)], tag="tcp-sink")
            netns.wait_until(lambda: "ready" in sink.stdout(), 10, "the TCP sink")
            for name, pair in pairs.items():  # handshakes and warm-up
                r = pair.ping(0, count=3, interval=0.2)
                if r.returncode != 0:
                    raise RuntimeError(f"{name}: no path over the overlay: {r.stdout}{r.stderr}")
                pt.throughput(pair, 1, prefix)
            for rnd in range(args.rounds):
                for name, pair in pairs.items():
                    gbps, _, _ = pt.throughput(pair, args.seconds, prefix)
                    rtts = pt.latencies(a, pair.overlay[1], args.pings, args.interval, prefix)
                    results[name]["gbps"].append(gbps)
                    results[name]["rtt"] += rtts
                    print(f"round {rnd + 1} {name}: {gbps:6.3f} Gbit/s  rtt median {statistics.median(rtts):7.1f} us",
                          flush=True)
            leg_log = pairs["tls"].proxies[1].proc.stderr()
    finally:
        netns.remove_tree(work)

    if "node " not in leg_log or " connected" not in leg_log:
        print("warning: the endpoint never logged the leg's connection", file=sys.stderr)
    udp, tls = results["udp"], results["tls"]
    ratio = statistics.median(tls["gbps"]) / statistics.median(udp["gbps"])
    paired = statistics.median(x / y for x, y in zip(tls["gbps"], udp["gbps"]))
    added = statistics.median(tls["rtt"]) - statistics.median(udp["rtt"])
    print()
    print(f"{'figure':28s} {'goal':30s} {'measured':26s} ratio")
    print(f"{'TCP throughput over WG':28s} {'>= 0.5 x UDP ' + format(statistics.median(udp['gbps']), '.3f') + ' Gbit/s':30s} "
          f"{format(statistics.median(tls['gbps']), '.3f') + ' Gbit/s':26s} {ratio:.2f} x UDP ({paired:.2f} round by round)")
    print(f"{'added latency (ping rtt)':28s} {'< 1000 us':30s} {format(added, '.0f') + ' us median':26s} "
          f"{added / 1000:.2f} of the limit")
    return 0


if __name__ == "__main__":
    sys.exit(main())
