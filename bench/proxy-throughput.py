#!/usr/bin/python3
"""What the UDP proxy costs real WireGuard: TCP throughput and ping latency between two test hosts,
measured in one run over three overlays on the same link: wireguard-go directly, through the proxy
(plain framing), and through the proxy cloaked. The rounds alternate between the three so that drift
of a noisy machine hits all of them alike. Run as root, on the release build:

  scripts/build release lumarest-proxy-run
  sudo /usr/bin/python3 bench/proxy-throughput.py --bin-dir build/release/bin [--seconds 5] [--rounds 3]

Not part of CI. The proxy alone (datagrams per second on one core, and the latency of one crossing) is
bench/connproxy:  taskset -c 2 build/release/bin/connproxy-bench
"""

import argparse
import json
import os
import re
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
for p in (os.path.join(REPO, "testing", "proxy-run"), os.path.join(REPO, "testing", "winsim"), REPO):
    sys.path.insert(0, p)

from testing.lab import netns  # noqa: E402
import wgpair  # noqa: E402

TCP_TOOL = os.path.join(HERE, "proxy-throughput-tcp.py")
SINK_PORT = 5201
IPERF_PORT = 5202
MODES = (  # name, proxied, cloaked, interface, overlay, public port, WireGuard's port behind a proxy
    ("wireguard", False, False, "bwg0", "10.80.0", 51820, None),
    ("proxy", True, False, "bwg1", "10.81.0", 51830, 51831),
    ("proxy-cloaked", True, True, "bwg2", "10.82.0", 51840, 51841),
)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def snmp(host):
    """The host's /proc/net/snmp counters as {"UdpRcvbufErrors": n, ...}."""
    lines = host.run(["cat", "/proc/net/snmp"]).stdout.splitlines()
    out = {}
    for names, values in zip(lines[::2], lines[1::2]):
        group = names.split(":")[0]
        for k, v in zip(names.split()[1:], values.split()[1:]):
            out[group + k] = int(v)
    return out


def udp_drops(host):
    """Receive-buffer drops per local UDP port on the host, from /proc/net/udp."""
    out = {}
    for line in host.run(["cat", "/proc/net/udp"]).stdout.splitlines()[1:]:
        f = line.split()
        if len(f) >= 13:
            port = int(f[1].split(":")[1], 16)
            out[port] = out.get(port, 0) + int(f[12])
    return out


def transfer(pair, seconds, prefix, tcp_tool):
    """Bytes the receiving side counted and the seconds it counted them over."""
    if tcp_tool == "iperf3":
        r = pair.a.run(prefix + ["iperf3", "-c", pair.overlay[1], "-p", str(IPERF_PORT), "-t", str(seconds), "-J"],
                       timeout=seconds + 60)
        if r.returncode != 0:
            raise RuntimeError(f"iperf3 failed: {r.stdout[-500:]}{r.stderr}")
        got = json.loads(r.stdout)["end"]["sum_received"]
        return int(got["bytes"]), float(got["seconds"])
    r = pair.a.run(prefix + ["/usr/bin/python3", TCP_TOOL, "blast", pair.overlay[1], str(SINK_PORT), str(seconds)],
                   timeout=seconds + 60)
    if r.returncode != 0 or not r.stdout.strip():
        raise RuntimeError(f"blast failed: {r.stdout}{r.stderr}")
    total, elapsed = r.stdout.split()
    return int(total), float(elapsed)


def throughput(pair, seconds, prefix, tcp_tool="python"):
    """Gbit/s as the sink counted it, the CPU cores each kind of process used meanwhile, and the share of
    the sender's TCP segments that a full UDP receive buffer dropped on the receiving host."""
    procs = [("wireguard-go", d.proc.pid) for d in pair.devices] + [("proxy", p.proc.pid) for p in pair.proxies]
    before = [cpu_seconds(pid) for _, pid in procs]
    sent0, drops0 = snmp(pair.a)["TcpOutSegs"], snmp(pair.b)["UdpRcvbufErrors"]
    ports0 = udp_drops(pair.b)
    total, elapsed = transfer(pair, seconds, prefix, tcp_tool)
    sent, drops = snmp(pair.a)["TcpOutSegs"] - sent0, snmp(pair.b)["UdpRcvbufErrors"] - drops0
    if os.environ.get("PROXY_BENCH_DROPS"):
        where = {p: n - ports0.get(p, 0) for p, n in udp_drops(pair.b).items() if n - ports0.get(p, 0)}
        print(f"  receive drops by port on the receiving host: {where}", flush=True)
    cores = {}  # both hosts together
    for (kind, pid), start in zip(procs, before):
        cores[kind] = cores.get(kind, 0.0) + (cpu_seconds(pid) - start) / elapsed
    return total * 8 / elapsed / 1e9, cores, drops / max(sent, 1)


def latencies(host, target, count, interval, prefix):
    """Round-trip times in microseconds of count pings."""
    r = host.run(prefix + ["ping", "-n", "-c", str(count), "-i", str(interval), "-W", "2", target], timeout=count * 2 + 30)
    rtts = [float(m) * 1000 for m in re.findall(r"time=([0-9.]+) ms", r.stdout)]
    if len(rtts) < count * 0.9:
        raise RuntimeError(f"ping to {target} lost too much: {r.stdout[-500:]}{r.stderr}")
    return rtts


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin-dir", default=os.environ.get("LUMAREST_BIN_DIR") or os.path.join(REPO, "build", "release", "bin"))
    ap.add_argument("--seconds", type=float, default=5.0, help="length of one TCP transfer")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--pings", type=int, default=500, help="pings per mode and round")
    ap.add_argument("--interval", type=float, default=0.002, help="seconds between pings")
    ap.add_argument("--nice", type=int, default=-10,
                    help="niceness of everything the benchmark runs (keeps other work on a shared machine from "
                         "deciding the figures); 0 leaves it alone")
    ap.add_argument("--tcp-tool", choices=("python", "iperf3"), default="python",
                    help="what moves the TCP stream: the bundled blaster and sink, or Debian's iperf3")
    ap.add_argument("--host-cores", type=int, default=0,
                    help="pin each test host to its own N CPUs (the first N for one host, the next N for the other)")
    args = ap.parse_args()

    why = netns.missing_prerequisites()
    if why:
        sys.exit(f"proxy-throughput: {why}")
    if args.tcp_tool == "iperf3" and not shutil.which("iperf3"):
        sys.exit("proxy-throughput: iperf3 is not installed (apt-get install iperf3)")
    tool = wgpair.proxy_tool(os.path.abspath(args.bin_dir))  # the hosts run in their own folders
    prefix = ["/usr/bin/nice", "-n", str(args.nice)] if args.nice else []
    prefix_a, prefix_b = prefix, prefix
    if args.host_cores:
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2 * args.host_cores:
            sys.exit(f"proxy-throughput: {2 * args.host_cores} CPUs wanted for --host-cores, {len(cpus)} here")
        n = args.host_cores
        prefix_a = prefix + ["taskset", "-c", ",".join(map(str, cpus[:n]))]
        prefix_b = prefix + ["taskset", "-c", ",".join(map(str, cpus[n:2 * n]))]
    netns.become_subreaper()
    netns.sweep_stale()
    work = tempfile.mkdtemp(prefix="lumarest-proxy-bench-")
    results = {m[0]: {"gbps": [], "rtt": [], "cores": [], "drops": []} for m in MODES}
    lan_rtt = []
    try:
        with netns.Lab(work) as lab:
            a = lab.add_host("bencha")
            b = lab.add_host("benchb")
            lan = lab.link(a, b, subnet="192.168.80")
            pairs = {}
            for name, proxied, cloaked, ifname, overlay, public, internal in MODES:
                pairs[name] = wgpair.Pair(a, b, lan, overlay, ifname, proxied=proxied, cloaked=cloaked,
                                          public_port=public, wg_port=internal, tool=tool,
                                          prefix=(prefix_a, prefix_b))
            if args.tcp_tool == "iperf3":
                sink = b.spawn(prefix_b + ["iperf3", "-s", "-p", str(IPERF_PORT), "--forceflush"], tag="iperf3-server")
                netns.wait_until(lambda: "listening" in sink.stdout(), 10, "the iperf3 server")
            else:
                sink = b.spawn(prefix_b + ["/usr/bin/python3", TCP_TOOL, "sink", "0.0.0.0", str(SINK_PORT)], tag="tcp-sink")
                netns.wait_until(lambda: "ready" in sink.stdout(), 10, "the TCP sink")
            for name, pair in pairs.items():  # handshakes and warm-up
                r = pair.ping(0, count=3, interval=0.2)
                if r.returncode != 0:
                    raise RuntimeError(f"{name}: no path over the overlay: {r.stdout}{r.stderr}")
                throughput(pair, 1, prefix_a, args.tcp_tool)
            for rnd in range(args.rounds):
                lan_rtt += latencies(a, lan[1], args.pings, args.interval, prefix_a)
                for name, pair in pairs.items():
                    gbps, cores, drops = throughput(pair, args.seconds, prefix_a, args.tcp_tool)
                    rtts = latencies(a, pair.overlay[1], args.pings, args.interval, prefix_a)
                    results[name]["gbps"].append(gbps)
                    results[name]["rtt"] += rtts
                    results[name]["cores"].append(cores)
                    results[name]["drops"].append(drops)
                    print(f"round {rnd + 1} {name:14s} {gbps:6.3f} Gbit/s  rtt median {statistics.median(rtts):7.1f} us",
                          flush=True)
    finally:
        netns.remove_tree(work)

    print()
    print(f"link without WireGuard: rtt median {statistics.median(lan_rtt):.1f} us")
    print(f"{'mode':14s} {'Gbit/s (median)':>16s} {'rtt median us':>14s} {'rtt mean us':>12s} {'p90 us':>8s} "
          f"{'UDP drops':>9s}  CPU cores during the transfer (both hosts)")
    for name, r in results.items():
        rt = sorted(r["rtt"])
        shown = " ".join(f"{k}={statistics.median(c[k] for c in r['cores']):.2f}" for k in r["cores"][0])
        print(f"{name:14s} {statistics.median(r['gbps']):16.3f} {statistics.median(rt):14.1f} {statistics.mean(rt):12.1f} "
              f"{rt[int(len(rt) * 0.9)]:8.1f} {statistics.median(r['drops']) * 100:8.1f}%  {shown}")
    base = results["wireguard"]
    for name in ("proxy", "proxy-cloaked"):
        r = results[name]
        ratio = statistics.median(r["gbps"]) / statistics.median(base["gbps"])
        # Each round against the plain round next to it, which cancels slow drift of the machine.
        paired = statistics.median(x / y for x, y in zip(r["gbps"], base["gbps"]))
        added = statistics.median(r["rtt"]) - statistics.median(base["rtt"])
        # A round trip crosses four proxies: out and in on each host.
        print(f"{name}: throughput {ratio * 100:.1f}% of plain WireGuard ({paired * 100:.1f}% round by round; "
              f"goal >= 95%), "
              f"added round-trip latency {added:+.1f} us median, {added / 4:+.1f} us per proxy crossing "
              f"(goal < 20 us)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
