#!/usr/bin/python3
"""Runs every benchmark of bench/ and prints each figure next to its goal. Ratios are taken between
figures measured in the same run (the proxy against a bare relay, proxied WireGuard against plain
WireGuard), so that a noisy or slower machine moves both sides alike. Called by scripts/bench."""

import argparse
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def pin(cores):
    if not cores:
        return []
    cpus = sorted(os.sched_getaffinity(0))[:cores]
    return ["taskset", "-c", ",".join(str(c) for c in cpus)]


def gbench(binary, prefix, filt, min_time):
    r = subprocess.run(prefix + [binary, f"--benchmark_filter={filt}", "--benchmark_format=json",
                                 f"--benchmark_min_time={min_time}"],
                       capture_output=True, text=True, check=True)
    return {b["name"]: b for b in json.loads(r.stdout)["benchmarks"] if b.get("run_type", "iteration") == "iteration"}


def ms(b):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["real_time"] * scale


def cpu_ms(b):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["cpu_time"] * scale


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--cores", type=int, default=0)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--skip-e2e", action="store_true")
    ap.add_argument("--tcp-tool", choices=("python", "iperf3"), default="python")
    args = ap.parse_args()
    prefix = pin(args.cores)
    min_time = "0.2" if args.quick else "1"
    rows = []  # (figure, goal, measured, ratio or "", met)

    def row(figure, goal, measured, ratio, met):
        rows.append((figure, goal, measured, ratio, "yes" if met else "NO"))

    b = gbench(os.path.join(args.bin_dir, "connproxy-bench"), prefix, "BM_ProxyDatagrams/size:64|BM_BareRelay/size:64",
               min_time)
    bare = next(v["items_per_second"] for k, v in b.items() if k.startswith("BM_BareRelay/size:64"))
    for k, v in sorted(b.items()):
        m = re.match(r"BM_ProxyDatagrams/size:64/cloaked:(\d)/outbound:(\d)", k)
        if not m:
            continue
        ratio = v["items_per_second"] / bare
        what = ("outbound" if m.group(2) == "1" else "inbound") + (" cloaked" if m.group(1) == "1" else "")
        row(f"64-byte datagrams through the proxy, {what}", ">= 90% of the bare relay",
            f"{v['items_per_second'] / 1e6:.3f} Mpps", f"{ratio * 100:.0f}%", ratio >= 0.9)

    lat = gbench(os.path.join(args.bin_dir, "connproxy-bench"), prefix, "BM_ProxyRoundTrip", min_time)
    direct = next(ms(v) for k, v in lat.items() if "proxy:0" in k)
    # A bare relay in the proxy's place: what one thread wake-up per crossing costs on this machine.
    bare_us = next((ms(v) - direct) * 1000 / 2 for k, v in lat.items() if "proxy:2" in k)
    for k, v in sorted(lat.items()):
        if "proxy:1" not in k:
            continue
        added_us = (ms(v) - direct) * 1000 / 2  # two crossings per round trip
        row("added latency per proxy crossing" + (" (cloaked)" if "cloaked:1" in k else ""), "< 20 us",
            f"{added_us:.1f} us (a bare relay: {bare_us:.1f} us)", "", added_us < 20)

    gap = gbench(os.path.join(args.bin_dir, "connproxy-bench"), prefix, "BM_InboundGapWhileRegistering", min_time)
    quiet = next(v["max_gap_us"] for k, v in gap.items() if "registrations:0" in k)
    busy = next(v["max_gap_us"] for k, v in gap.items() if "registrations:200" in k)
    # A gap the registrations cause: over 1 ms and longer than the same flow shows with none.
    row("200 registrations while traffic flows: longest inbound gap", "<= 1 ms caused by them",
        f"{busy / 1000:.2f} ms (none registering: {quiet / 1000:.2f} ms)", "", busy <= max(1000.0, quiet))

    rpc = gbench(os.path.join(args.bin_dir, "rpc-bench"), prefix, "BM_EncodeDecodeConfig/500", min_time)
    v = ms(next(iter(rpc.values())))
    row("encode+decode of a 500-peer Config", "<= 2 ms", f"{v:.2f} ms", "", v <= 2)
    st = gbench(os.path.join(args.bin_dir, "methods-bench"), prefix, "BM_GetAgentState/500", min_time)
    v = ms(next(iter(st.values())))
    row('"Daemon.GetAgentState", 500 peers, over the pipe', "<= 2 ms", f"{v:.2f} ms", "", v <= 2)
    ap = gbench(os.path.join(args.bin_dir, "apply-bench"), prefix, "BM_SyncFirst/1000|BM_SyncAgain/1000", min_time)
    for k, b in sorted(ap.items()):
        first = k.startswith("BM_SyncFirst")
        cpu = cpu_ms(b)
        goal = 30 if first else 10
        row("1000-peer reply, in process: " + ("first apply" if first else "identical second apply") + ", process CPU",
            f"<= {goal} ms", f"{cpu:.1f} ms", "", cpu <= goal)
    ls = next(iter(gbench(os.path.join(args.bin_dir, "log-send-bench"), prefix, "BM_LogSend", min_time).values()))
    row("log send of 200,000 lines to a loopback drop server", "< 2000 ms", f"{ms(ls):.0f} ms", "", ms(ls) < 2000)
    row("log send: most heap held at once, over the tail sent", "<= 3x", f"{ls['peak_heap'] / 1e6:.1f} MB",
        f"{ls['peak_over_tail']:.2f}x", ls["peak_over_tail"] <= 3)

    gw = gbench(os.path.join(args.bin_dir, "windivfw-bench"), prefix,
                "BM_(Outbound|Return)LookupRewrite/(1|18304)$|BM_VDevDNATLookupRewrite/250|BM_FlowTableLookup", min_time)
    anchor = {k.split("/")[1]: v["items_per_second"] for k, v in gw.items() if k.startswith("BM_FlowTableLookup")}
    for k, v in sorted(gw.items()):
        if k.startswith("BM_FlowTableLookup"):
            continue
        path, arg = k.split("/")[0][3:].replace("LookupRewrite", ""), k.split("/")[1]
        if path == "VDevDNAT":
            what, goal = "virtual-device path, 250 devices, 5000 flows", 5e6
        else:
            what, goal = f"{path.lower()} path, {int(arg):,} flow{'s' if arg != '1' else ''}", 8e6 if arg == "1" else 5e6
        ref = anchor.get(arg if arg in anchor else "18304")
        mpps = v["items_per_second"] / 1e6
        row(f"gateway, one core: {what}", f">= {goal / 1e6:.0f} Mpps", f"{mpps:.2f} Mpps",
            f"{1e9 / v['items_per_second']:.0f} ns vs {1e9 / ref:.0f} ns lookup" if ref else "", mpps * 1e6 >= goal)

    if not args.skip_e2e:
        peers = "1,100" if args.quick else "1,100,1000"
        r = subprocess.run(prefix + ["/usr/bin/python3", os.path.join(HERE, "agent-footprint.py"), "--bin-dir",
                                     args.bin_dir, "--peers", peers, "--json"], capture_output=True, text=True)
        if r.returncode != 0:
            print(r.stdout + r.stderr, file=sys.stderr)
            row("agent footprint", "", "failed", "", False)
        fp = {}
        for line in r.stdout.splitlines():
            f = json.loads(line)
            n = f["peers"]
            fp[n] = f
            if n >= 100:
                rss_goal = 10 if n == 100 else 24
                row(f"agent with {n} peers: resident memory", f"<= {rss_goal} MB", f"{f['rss_mb']:.1f} MB", "",
                    f["rss_mb"] <= rss_goal)
                row(f"agent with {n} peers: threads", "<= 16", str(f["threads"]), "", f["threads"] <= 16)
            if n == 1000:
                row("1000-peer reply: first sync until device and routes settle, process CPU", "<= 1000 ms",
                    f"{f['first_sync_cpu_ms']:.0f} ms with start-up, over {f['first_sync_s']:.1f} s "
                    f"(tools it ran: {f['first_sync_tools_cpu_ms']:.0f} ms)", "", f["first_sync_cpu_ms"] <= 1000)
                row("1000-peer reply: identical second sync, the sync thread's CPU", "<= 30 ms",
                    f"{f['second_sync_thread_cpu_ms']:.0f} ms (process less idle: {f['second_sync_cpu_ms']:.0f} ms)", "",
                    0 <= f["second_sync_thread_cpu_ms"] <= 30)
                row("1000 peers: idle CPU", "", f"{f['idle_cpu_ms_per_s']:.1f} ms/s", "", True)
        # What each further peer costs, from the smallest and the largest run.
        if len(fp) >= 2:
            lo, hi = min(fp), max(fp)
            d = hi - lo
            for key, what, unit, scale in (("rss_mb", "resident memory", "kB", 1024),
                                           ("first_sync_cpu_ms", "first sync CPU", "ms", 1),
                                           ("second_sync_thread_cpu_ms", "identical second sync CPU", "ms", 1),
                                           ("idle_cpu_ms_per_s", "idle CPU", "ms/s", 1)):
                if fp[lo][key] < 0 or fp[hi][key] < 0:
                    continue
                slope = (fp[hi][key] - fp[lo][key]) * scale / d
                row(f"per peer ({lo} to {hi} peers): {what}", "", f"{slope:+.3f} {unit}",
                    f"{fp[lo][key]:.1f} -> {fp[hi][key]:.1f}", True)
        rounds = "1" if args.quick else "3"
        # Each host on its own CPUs, as two machines of that many cores would be.
        r = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "proxy-throughput.py"), "--bin-dir",
                            args.bin_dir, "--rounds", rounds, "--seconds", "3" if args.quick else "5",
                            "--tcp-tool", args.tcp_tool, "--host-cores", str(args.cores)],
                           capture_output=True, text=True)
        if r.returncode != 0:
            print(r.stdout + r.stderr, file=sys.stderr)
            row("TCP through two proxies", "", "failed", "", False)
        for m in re.finditer(r"^(proxy|proxy-cloaked): throughput ([0-9.]+)% .*?, ([+-]?[0-9.]+) us per proxy crossing",
                             r.stdout, re.M):
            ratio = float(m.group(2)) / 100
            row(f"TCP through two proxies{' (cloaked)' if m.group(1) == 'proxy-cloaked' else ''}",
                ">= 95% of plain WireGuard", "", f"{ratio * 100:.1f}%", ratio >= 0.95)

    w = [max(len(str(r[i])) for r in rows + [("figure", "goal", "measured", "ratio", "met")]) for i in range(5)]
    print(f"cores: {args.cores or 'all'}")
    for r in [("figure", "goal", "measured", "ratio", "met")] + rows:
        print("  ".join(str(c).ljust(w[i]) for i, c in enumerate(r)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
