#!/usr/bin/python3
"""Runs the agent's main job on a local stand-in network and shows what it did.

    /usr/bin/python3 testing/demo.py [--bin-dir DIR] [--seconds N] [--hosts N] [--keep DIR]

Builds a lab (a sink namespace with the stand-in public addresses and the stand-in central service on
https://central.lumarest.test), one test host per agent with a simulated Windows root, starts
`lumarest run` in each with an invitation for enrolment, lets it work for a while, prints its output,
log, tool calls, files and the requests the service received, then stops everything and removes it.
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, REPO)
sys.path.insert(0, os.path.join(REPO, "testing", "winsim"))

from testing.central.central import CONFIG  # noqa: E402
from testing.lab import netns  # noqa: E402
from testing.lab.certs import TestCA  # noqa: E402


def section(title):
    print()
    print(f"==== {title}")


def tail(text, lines=40):
    rows = text.rstrip("\n").splitlines()
    if len(rows) > lines:
        print(f"  ... ({len(rows) - lines} earlier lines)")
    for r in rows[-lines:]:
        print(f"  {r}")


SECRET_KEYS = {"authtoken", "password", "privatekey", "presharedkey", "invite"}


def masked(value):
    """Request bodies as shown: credentials replaced, even the stand-in's own test tokens."""
    if isinstance(value, dict):
        return {k: ("***" if k.lower() in SECRET_KEYS and v else masked(v)) for k, v in value.items()}
    if isinstance(value, list):
        return [masked(v) for v in value]
    return value


def show_host(host, agent):
    section(f"{host.name}: agent {'still running' if agent.running() else f'exited with {agent.popen.returncode}'}")
    if agent.stdout().strip():
        print("stdout:")
        tail(agent.stdout())
    if agent.stderr().strip():
        print("stderr:")
        tail(agent.stderr())
    log = host.agent_log()
    print("agent log (ProgramData/Lumarest/lumarest.log):")
    tail(log) if log.strip() else print("  (none)")
    calls = host.win.calls()
    print(f"tool calls ({len(calls)}):")
    for c in calls:
        print(f"  {c['tool']} {c['args']}")
    print("files:")
    for path, size in host.win.files().items():
        print(f"  {path} ({size} bytes)")
    services = host.win.services()
    if services:
        print("services:")
        for name, s in services.items():
            print(f"  {name}: {s['state']}")


def _interrupt(signum, frame):
    # Unwind like Ctrl-C so that the hosts are removed.
    raise KeyboardInterrupt(f"signal {signum}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin-dir", default=os.environ.get("LUMAREST_BIN_DIR", os.path.join(REPO, "build", "asan", "bin")))
    ap.add_argument("--seconds", type=float, default=20.0, help="how long the agents run")
    ap.add_argument("--hosts", type=int, default=1)
    ap.add_argument("--keep", help="copy the hosts' folders here before cleaning up")
    args = ap.parse_args()

    why = netns.missing_prerequisites()
    if why:
        print(f"demo: cannot build test hosts here: {why}", file=sys.stderr)
        return 1
    binary = os.path.join(args.bin_dir, "lumarest")
    if not os.access(binary, os.X_OK):
        print(f"demo: no agent binary at {binary} (build it, or pass --bin-dir)", file=sys.stderr)
        return 1

    netns.become_subreaper()
    netns.sweep_stale()
    signal.signal(signal.SIGTERM, _interrupt)
    work = tempfile.mkdtemp(prefix="lumarest-demo-")
    try:
        ca = TestCA(os.path.join(work, "ca"))
        with netns.Lab(os.path.join(work, "lab"), ca=ca, binary_dir=args.bin_dir) as lab:
            central = lab.start_central()
            print(f"stand-in central service: {', '.join(central.urls)} (https://{netns.CENTRAL_NAME})")
            agents = []
            for i in range(args.hosts):
                h = lab.add_host(f"pc{i + 1}")
                print(f"host {h.name}: namespace {h.netns}, uplink {h.uplink_ip}, root {h.win.root}")
                agents.append((h, h.agent(["run"], env={
                    "LUMAREST_SERVER": f"https://{netns.CENTRAL_NAME}",
                    "LUMAREST_INVITE": f"demo-invite-{i + 1}"})))
            deadline = time.monotonic() + args.seconds
            while time.monotonic() < deadline and any(a.running() for _, a in agents):
                time.sleep(0.2)
            for h, a in agents:
                if a.running():
                    a.stop(grace=10)
            for h, a in agents:
                show_host(h, a)
            section("requests the central service received")
            reqs = central.requests()
            if not reqs:
                print("  (none)")
            for r in reqs:
                body = masked(r.json) if r.json is not None else f"({len(r.body)} bytes)"
                print(f"  {time.strftime('%H:%M:%S', time.gmtime(r.time))} {r.method} {r.path} "
                      f"UA={r.headers.get('User-Agent', '')!r} body={body}")
            print(f"  ({len(central.requests(CONFIG))} configuration downloads)")
            if args.keep:
                shutil.copytree(lab.workdir, args.keep, dirs_exist_ok=True, symlinks=True)
                print(f"hosts' folders copied to {args.keep}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    left = netns.our_namespaces()
    print()
    print("cleaned up" if not left else f"left behind: {left}")
    return 0 if not left else 1


if __name__ == "__main__":
    sys.exit(main())
