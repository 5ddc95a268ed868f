#!/usr/bin/python3
"""The agent's footprint with many peers: `lumarest run` in a test host, synced from the stand-in
central service with N peers, with real WireGuard and the proxy up. Once every peer is on the device
and the agent has idled for a while, it reads the agent's resident memory and thread count from /proc,
and the process CPU until the first sync logged its end (start-up, download, apply, tunnel routes: the
whole burst; the host tools it ran are counted apart). Run as root, on the
release build:

  scripts/build release
  sudo /usr/bin/python3 bench/agent-footprint.py --bin-dir build/release/bin [--peers 1,100,1000]

Prints one line per peer count: "rss_mb=... anon_mb=... file_mb=... pss_mb=... private_mb=... threads=...
first_sync_cpu_ms=... first_sync_tools_cpu_ms=... first_sync_s=... second_sync_cpu_ms=... second_sync_thread_cpu_ms=... peers=N"; the second sync is the next
regular sync, which gets an identical reply: download, apply and all the sync does after it, over --sync-window seconds, read from
/proc in clock ticks (10 ms), and the sync thread's own time on a CPU over the same window (schedstat,
nanoseconds); -1 when the first sync had not ended two minutes (0.8 s per peer when
that is longer) later. The apply alone is bench/methods apply-bench's BM_SyncAgain. --detail adds the thread names and the resident memory
of each mapping (the binary, each library, anonymous memory).
Not part of CI.
"""

import argparse
import base64
import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, REPO)

from testing.central.central import CONFIG  # noqa: E402
from testing.lab import netns, wgkeys  # noqa: E402
from testing.lab.certs import TestCA  # noqa: E402

GUID = "f0f0f0f0-1111-4222-8333-444455556666"
HUB_KEY = "aHViLWtleS1odWIta2V5LWh1Yi1rZXktaHViLWtleS0="


def peer(i):
    key = base64.b64encode(i.to_bytes(4, "big") + b"\x11" * 28).decode()
    return {"NodeID": f"n-{i}", "Name": f"peer{i}", "PublicKey": key,
            "SecureIP": f"10.78.{i // 250}.{i % 250 + 2}", "Endpoint": f"198.51.100.{i % 200 + 10}:{51820 + i % 1000}",
            "ConnectedHub": time.strftime("%Y-%m-%d %H:%M:%S +0000 UTC", time.gmtime())}


def reply(n):
    return {
        "AccountID": "acct-bench", "SyncInterval": 30, "Wireguard.Network": "10.78.0.0/16",
        # A relay host keeps every peer on the device without connection tests.
        "Wireguard.Self": {"NodeID": "n-self", "Name": "bench", "SecureIP": "10.78.250.1", "RelayHost": True},
        "Wireguard.Servers": [{"Name": "hub-1", "NodeID": "h1", "Endpoint": "10.99.0.1:51820", "PublicKey": HUB_KEY,
                               "SecureIP": "10.78.250.254", "AllowedIPs": "10.78.250.254/32"}],
        "Wireguard.Peers": [peer(i) for i in range(n)],
    }


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


def sync_thread(pid):
    """The thread the sync task runs on: the first of the agent's threads under that name (the proxy's
    public-socket reader, started later by the first sync, takes the same name)."""
    tids = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() == "RunLumarestAgen":
                    tids.append(int(tid))
        except OSError:
            continue
    return min(tids) if tids else None


def thread_cpu_ms(pid, tid):
    """The thread's time on a CPU, in nanoseconds from schedstat (clock ticks are too coarse here)."""
    try:
        with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e6
    except (OSError, ValueError, IndexError):
        return 0.0


def cpu_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def children_cpu_ms(pid):
    """CPU of the agent's ended child processes (the host tools it ran), which cpu_ms leaves out."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[13]) + int(fields[14])) * 1000 / os.sysconf("SC_CLK_TCK")


def device_peers(host):
    r = host.run(["wg", "show", "lwg0", "peers"])
    return len(r.stdout.split()) if r.returncode == 0 else -1


def kb(v):
    return int(v.split()[0])


def thread_names(pid):
    names = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        names[name] = names.get(name, 0) + 1
    return dict(sorted(names.items()))


def mappings(pid):
    """Resident kB per mapping kind from smaps: the binary, each shared library, heap, stacks, anonymous."""
    sums = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if head and "-" in head[0] and not head[0].endswith(":"):
                path = head[5] if len(head) > 5 else ""
                perms = head[1]
                if path.startswith("/"):
                    name = f"{os.path.basename(path)} {'x' if 'x' in perms else ('w' if 'w' in perms else 'r')}"
                elif path:
                    name = path
                else:
                    name = "[anon]"
            elif head and head[0] in ("Rss:", "Anonymous:") and name:
                key = (name, head[0][:-1])
                sums[key] = sums.get(key, 0) + int(head[1])
    out = {}
    for (name, kind), v in sums.items():
        out.setdefault(name, {})[kind] = v
    return dict(sorted(out.items(), key=lambda kv: -kv[1].get("Rss", 0)))


def smaps_rollup(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return {l.split(":")[0]: kb(l.split(":")[1]) for l in f if l.strip().endswith("kB")}


def breakdown(pid):
    return {"rollup": smaps_rollup(pid), "threads": thread_names(pid), "mappings": mappings(pid)}


want_detail = False
sync_window = 10.0
agent_env = {}


def measure(work, ca, n, settle):
    with netns.Lab(tempfile.mkdtemp(prefix=f"lab{n}-", dir=work), ca=ca) as lab:
        central = lab.start_central()
        central.on(CONFIG, reply(n))
        host = lab.add_host("fp")
        private, _ = wgkeys.keypair()
        os.makedirs(host.win.data_dir, exist_ok=True)
        pipes = os.path.join(host.dir, "pipes")
        os.makedirs(pipes, exist_ok=True)
        with open(os.path.join(host.win.data_dir, "config.json"), "w") as f:
            json.dump({"Authenticated": True, "AuthToken": "tok-bench", "GUID": GUID, "LogLevel": "info",
                       "ConfigServer": "https://central.lumarest.test",
                       "Wireguard": {"PrivateKey": private, "ListenPort": "51820"}}, f)
        agent = host.agent(["run"], env=dict(agent_env, LUMAREST_PIPE_DIR=pipes))
        try:
            central.wait_for(CONFIG, 1, timeout=60)
            netns.wait_until(lambda: device_peers(host) >= n + 1, 120, f"{n} peers on the device")
            pid = agent.popen.pid
            # The first sync ends with its line "complete - N peers in S s", after the device's peers,
            # the tunnel routes and the rest of its steps: its figure is read then, not when the
            # device first holds every peer.
            done = host.wait_for_log(r"\[I\] sync - complete - \d+ peers in ([0-9.]+)s", max(120.0, 0.8 * n))
            first = cpu_ms(pid)
            first_children = children_cpu_ms(pid)
            t0 = time.monotonic()
            time.sleep(settle)  # a benchmark, not a test: let start-up work settle before reading
            idle = proc_status(pid)
            rollup = smaps_rollup(pid)
            detail = breakdown(pid) if want_detail else None
            # The next regular sync gets the identical reply: the cost of a sync that changes nothing, less
            # what the agent spends idling over the same time. The first sync may have asked twice (a
            # re-report of the LAN endpoint), so the request waited for is the one after those seen now;
            # the idle rate is taken over the quiet span just before it.
            seen = len(central.requests(CONFIG))
            syncer = sync_thread(pid)
            quiet, tq = cpu_ms(pid), time.monotonic()
            before, t1 = quiet, tq
            # No further request in time: the first sync is still running (its work after the apply), and
            # there is no second sync to read (-1).
            # The first sync adds a tunnel route per peer, one route tool run each (about 0.1 s in the
            # simulated host), so with many peers it runs for minutes.
            deadline = time.monotonic() + max(120.0, 0.8 * n)
            thread_before = thread_cpu_ms(pid, syncer)
            while len(central.requests(CONFIG)) <= seen and time.monotonic() < deadline:
                before, t1 = cpu_ms(pid), time.monotonic()
                thread_before = thread_cpu_ms(pid, syncer)
                time.sleep(0.05)
            if len(central.requests(CONFIG)) > seen:
                idle_rate = (before - quiet) / (t1 - tq) if t1 > tq + 1 else (before - first) / (t1 - t0)
                time.sleep(sync_window)
                second = max(cpu_ms(pid) - before - idle_rate * (time.monotonic() - t1), 0.0)
                # The sync thread idles between syncs, so its own CPU over the window is the sync's,
                # without the traffic of many peers that the process figure has to subtract.
                second_thread = thread_cpu_ms(pid, syncer) - thread_before
            else:
                idle_rate = (before - quiet) / (t1 - tq)
                second = second_thread = -1.0
            r = {"rss_mb": kb(idle["VmRSS"]) / 1024, "anon_mb": kb(idle["RssAnon"]) / 1024,
                 "file_mb": kb(idle["RssFile"]) / 1024,
                 # Shared library pages counted once per process sharing them, and the pages no other
                 # process maps: what the agent costs the machine, beside what it maps.
                 "pss_mb": rollup.get("Pss", 0) / 1024,
                 "private_mb": (rollup.get("Private_Clean", 0) + rollup.get("Private_Dirty", 0)) / 1024,
                 "threads": int(idle["Threads"]),
                    "first_sync_cpu_ms": first, "first_sync_tools_cpu_ms": first_children,
                    "first_sync_s": float(done.group(1)), "second_sync_cpu_ms": second,
                    "second_sync_thread_cpu_ms": second_thread,
                    "idle_cpu_ms_per_s": idle_rate}
            if detail:
                r["detail"] = detail
            return r
        finally:
            if agent.running():
                agent.popen.send_signal(2)
                agent.wait(30)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin-dir", default=os.environ.get("LUMAREST_BIN_DIR") or os.path.join(REPO, "build", "release", "bin"))
    ap.add_argument("--peers", default="1,100,1000")
    ap.add_argument("--sync-window", type=float, default=10.0,
                    help="seconds after the next regular sync's request counted as that sync")
    ap.add_argument("--settle", type=float, default=15.0,
                    help="seconds of idle before the reading (the agent hands back its start-up pages at 10 s)")
    ap.add_argument("--json", action="store_true", help="one JSON object per line")
    ap.add_argument("--detail", action="store_true", help="also the smaps breakdown and the thread names")
    ap.add_argument("--agent-env", action="append", default=[], metavar="NAME=VALUE",
                    help="an environment variable for the agent (e.g. a malloc tunable to compare)")
    ap.add_argument("--runs", type=int, default=1, help="runs per peer count; the figures are their medians")
    args = ap.parse_args()
    global want_detail, sync_window
    want_detail = args.detail
    sync_window = args.sync_window
    for kv in args.agent_env:
        k, _, v = kv.partition("=")
        agent_env[k] = v
    why = netns.missing_prerequisites()
    if why:
        sys.exit(f"agent-footprint: {why}")
    os.environ["LUMAREST_BIN_DIR"] = os.path.abspath(args.bin_dir)
    netns.become_subreaper()
    netns.sweep_stale()
    work = tempfile.mkdtemp(prefix="lumarest-footprint-")
    ca = TestCA(os.path.join(work, "ca"))
    for n in [int(x) for x in args.peers.split(",")]:
        runs = [measure(work, ca, n, args.settle) for _ in range(max(args.runs, 1))]
        # Medians figure by figure; the breakdown is the one of the run nearest the median RSS.
        r = {k: statistics.median(x[k] for x in runs) for k in runs[0] if k != "detail"}
        r["threads"] = int(r["threads"])
        detail = min(runs, key=lambda x: abs(x["rss_mb"] - r["rss_mb"])).get("detail")
        r["peers"] = n
        if args.json:
            print(json.dumps(dict(r, **({"detail": detail} if detail else {}))), flush=True)
        else:
            print(" ".join(f"{k}={v:.1f}" if isinstance(v, float) else f"{k}={v}" for k, v in r.items()), flush=True)
            if detail:
                print("  threads: " + " ".join(f"{k}x{v}" for k, v in detail["threads"].items()))
                print("  rollup kB: " + " ".join(f"{k}={v}" for k, v in detail["rollup"].items() if v))
                for name, v in list(detail["mappings"].items())[:25]:
                    print(f"  {v.get('Rss', 0):>7} kB rss {v.get('Anonymous', 0):>7} kB anon  {name}")


if __name__ == "__main__":
    main()
