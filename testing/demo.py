#!/usr/bin/python3
"""Runs the agent's main job on a local stand-in network and shows what it did.

    /usr/bin/python3 testing/demo.py [--bin-dir DIR] [--cloak] [--keep DIR]

Builds a lab: a sink namespace with the stand-in public addresses and the stand-in central service on
https://central.lumarest.test, a hub host running plain WireGuard (wireguard-go), and two test hosts, pc1
and pc2, each with a simulated Windows root, joined to each other and to the hub by their own links.
It starts `lumarest run` in each PC, waits until both have synced from the stand-in service, brought up
their tunnels and put their peers behind their proxies, pings from one overlay address to the other (and
to the hub) through the proxies, prints each agent's status, then stops everything and removes it.
"""

import argparse
import datetime
import json
import os
import re
import shutil
import signal
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, REPO)
sys.path.insert(0, os.path.join(REPO, "testing", "winsim"))

from testing.central.central import CONFIG  # noqa: E402
from testing.lab import netns  # noqa: E402
from testing.lab import wgkeys  # noqa: E402
from testing.lab.certs import TestCA  # noqa: E402

NET = "10.88"
HUB_IP = f"{NET}.0.1"
HUB_GUID = "0a0b0c0d-0000-4000-8000-00000000a0b0"
PORT = 51820


def section(title):
    print()
    print(f"==== {title}")


def indent(text, prefix="  "):
    for row in text.rstrip("\n").splitlines():
        print(f"{prefix}{row}")


def hub_time():
    # The form in which the central service reports when a device was last connected to the hub.
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S +0000 UTC")


class PC:
    def __init__(self, host, name, guid, ip, lan_ip, hub_endpoint, cloak, relay):
        self.host, self.name, self.guid, self.ip = host, name, guid, ip
        self.lan_ip, self.hub_endpoint = lan_ip, hub_endpoint
        self.cloak, self.relay = cloak, relay
        self.private, self.public = wgkeys.keypair()
        self.pipes = os.path.join(host.dir, "pipes")
        self.proc = None

    @property
    def endpoint(self):
        return f"{self.lan_ip}:{PORT}"

    def seed(self):
        os.makedirs(self.host.win.data_dir, exist_ok=True)
        os.makedirs(self.pipes, exist_ok=True)
        with open(os.path.join(self.host.win.data_dir, "config.json"), "w") as f:
            json.dump({"Authenticated": True, "Username": f"{self.name}@demo.test",
                       "AuthToken": f"demo-token-{self.name}", "GUID": self.guid,
                       "ConfigServer": f"https://{netns.CENTRAL_NAME}", "LogLevel": "debug", "AutoStart": True,
                       "Wireguard": {"PrivateKey": self.private, "ListenPort": str(PORT)}}, f)

    def as_peer(self, endpoint):
        return {"NodeID": f"n-{self.name}", "Name": self.name, "GUID": self.guid, "PublicKey": self.public,
                "SecureIP": self.ip, "ConnectedHub": hub_time(), "Version": "1.3.4",
                "Capabilities": "cloak,probe,peerid,ports,coprobe", "Cloak": self.cloak, "RelayHost": self.relay,
                "Endpoint": endpoint, "PublicEndpoint": endpoint}

    def reply(self, hub_public, other, other_endpoint):
        return {
            "AccountID": "acct-demo",
            "Wireguard.Network": f"{NET}.0.0/16",
            "Wireguard.Self": {"NodeID": f"n-{self.name}", "Name": self.name, "GUID": self.guid,
                               "SecureIP": self.ip, "Cloak": self.cloak, "RelayHost": self.relay},
            "Wireguard.Servers": [{"Name": "hub", "NodeID": "n-hub", "GUID": HUB_GUID, "PublicKey": hub_public,
                                   "SecureIP": HUB_IP, "AllowedIPs": f"{HUB_IP}/32", "Endpoint": self.hub_endpoint,
                                   "NodeType": "Server"}],
            "Wireguard.Peers": [other.as_peer(other_endpoint)],
        }

    def run(self, argv, timeout=30):
        return self.host.run(argv, env={"LUMAREST_PIPE_DIR": self.pipes}, timeout=timeout)

    def rpc(self, bin_dir, method):
        r = self.run([os.path.join(bin_dir, "lumarest-rpc-call"), method])
        return json.loads(r.stdout) if r.returncode == 0 else {}

    def proxied(self, bin_dir, peers):
        """True once WireGuard sends to every peer through a loopback port of the proxy."""
        shown = {}
        for line in self.host.run(["wg", "show", "lwg0", "endpoints"]).stdout.splitlines():
            key, _, ep = line.partition("\t")
            shown[key.strip()] = ep.strip()
        table = json.loads(self.rpc(bin_dir, "Daemon.GetCloakEndpoints").get("Endpoints") or "{}")
        return all(shown.get(k, "").startswith("127.0.0.1:") and table.get(shown[k].split(":")[1]) == real
                   for k, real in peers.items())


def start_hub(hub, hub_private, pcs):
    """Plain WireGuard on the hub host, with both PCs as its peers at their proxies' public ports."""
    hub.spawn(["wireguard-go", "-f", "lwg0"], tag="wireguard-go")
    netns.wait_until(lambda: os.path.exists(os.path.join(hub.win.wireguard_run_dir, "lwg0.sock")), 10,
                     "the hub's WireGuard")
    key = os.path.join(hub.dir, "hub.key")
    with open(key, "w") as f:
        f.write(hub_private + "\n")
    os.chmod(key, 0o600)
    argv = ["wg", "set", "lwg0", "private-key", key, "listen-port", str(PORT)]
    for pc, hub_side_endpoint in pcs:
        argv += ["peer", pc.public, "allowed-ips", f"{pc.ip}/32", "endpoint", hub_side_endpoint]
    hub.run(argv, check=True)
    hub.run(["ip", "address", "add", f"{HUB_IP}/16", "dev", "lwg0"], check=True)
    hub.run(["ip", "link", "set", "lwg0", "up"], check=True)


def proxy_lines(log):
    keep = re.compile(r" proxy - (proxy on|WG port|proxy stopped|proxy port intent|loaded \d+ port hints"
                      r"|NAT: registered)")
    return "\n".join(line for line in log.splitlines() if keep.search(line))


def _interrupt(signum, frame):
    # Unwind like Ctrl-C so that the hosts are removed.
    raise KeyboardInterrupt(f"signal {signum}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin-dir", default=os.environ.get("LUMAREST_BIN_DIR", os.path.join(REPO, "build", "release", "bin")))
    ap.add_argument("--cloak", action="store_true", help="both PCs cloak their datapath (look-alike QUIC)")
    ap.add_argument("--keep", help="copy the hosts' folders here before cleaning up")
    args = ap.parse_args()
    # The hosts run the agent from their own working folders: a relative path would name nothing there.
    args.bin_dir = os.path.abspath(args.bin_dir)

    why = netns.missing_prerequisites()
    if why:
        print(f"demo: cannot build test hosts here: {why}", file=sys.stderr)
        return 1
    for tool in ("lumarest", "lumarest-rpc-call"):
        if not os.access(os.path.join(args.bin_dir, tool), os.X_OK):
            print(f"demo: no {tool} in {args.bin_dir} (build it, or pass --bin-dir)", file=sys.stderr)
            return 1
    binary = os.path.join(args.bin_dir, "lumarest")

    netns.become_subreaper()
    netns.sweep_stale()
    signal.signal(signal.SIGTERM, _interrupt)
    work = tempfile.mkdtemp(prefix="lumarest-demo-")
    ok = False
    try:
        ca = TestCA(os.path.join(work, "ca"))
        with netns.Lab(os.path.join(work, "lab"), ca=ca, binary_dir=args.bin_dir) as lab:
            section("the stand-in network")
            central = lab.start_central()
            print(f"stand-in central service: https://{netns.CENTRAL_NAME}")
            hub = lab.add_host("hub")
            h1, h2 = lab.add_host("pc1"), lab.add_host("pc2")
            hub1, pc1_lan = lab.link(hub, h1, subnet="192.168.91")
            hub2, pc2_lan = lab.link(hub, h2, subnet="192.168.92")
            lan1, lan2 = lab.link(h1, h2, subnet="192.168.88")
            hub_private, hub_public = wgkeys.keypair()
            # pc1 relays for the network, so that both PCs route each other before any connection test
            # (the connection tests are a later component).
            pc1 = PC(h1, "pc1", "11111111-aaaa-4aaa-8aaa-000000000001", f"{NET}.0.2", lan1,
                     f"{hub1}:{PORT}", args.cloak, relay=True)
            pc2 = PC(h2, "pc2", "22222222-bbbb-4bbb-8bbb-000000000002", f"{NET}.0.3", lan2,
                     f"{hub2}:{PORT}", args.cloak, relay=False)
            for h, extra in ((hub, f"links {hub1} (to pc1), {hub2} (to pc2)"),
                             (h1, f"LAN {lan1}, to the hub {pc1_lan}"),
                             (h2, f"LAN {lan2}, to the hub {pc2_lan}")):
                print(f"host {h.name}: namespace {h.netns}, {extra}")
            print(f"overlay {NET}.0.0/16: hub {HUB_IP}, pc1 {pc1.ip}, pc2 {pc2.ip}; "
                  f"cloaked: {'yes' if args.cloak else 'no'}")
            start_hub(hub, hub_private, [(pc1, f"{pc1_lan}:{PORT}"), (pc2, f"{pc2_lan}:{PORT}")])

            by_guid = {pc1.guid: (pc1, pc2), pc2.guid: (pc2, pc1)}
            central.on(CONFIG, lambda req: (lambda me, other: me.reply(hub_public, other, other.endpoint))(
                *by_guid[req.path.rsplit("/", 1)[-1]]))
            for pc in (pc1, pc2):
                pc.seed()
                pc.proc = pc.host.agent(["run"], env={"LUMAREST_PIPE_DIR": pc.pipes})

            section("the agents sync, start their tunnels and proxies")
            for pc, other in ((pc1, pc2), (pc2, pc1)):
                pc.host.wait_for_log(r"proxy on :\d+, WG on :\d+", timeout=90, proc=pc.proc)
                netns.wait_until(lambda: pc.proxied(args.bin_dir, {other.public: other.endpoint,
                                                                   hub_public: pc.hub_endpoint}),
                                 90, f"{pc.name}'s peers behind its proxy")
                # The agent routes the overlay network onto the tunnel.
                netns.wait_until(lambda: f"{NET}.0.0/16 dev lwg0" in pc.host.run(["ip", "route"]).stdout, 30,
                                 f"the overlay route on {pc.name}")
                print(f"{pc.name}:")
                indent(proxy_lines(pc.host.agent_log()), "  ")

            section("ping across the overlay, through the proxies")
            results = []
            pings = [(pc1, pc2.ip, "pc2"), (pc2, pc1.ip, "pc1")]
            if args.cloak:
                print("(the stand-in hub speaks plain WireGuard only, so cloaked PCs cannot reach it)")
            else:
                pings += [(pc1, HUB_IP, "hub"), (pc2, HUB_IP, "hub")]
            for pc, target, name in pings:
                r = pc.host.run(["ping", "-c", "3", "-W", "10", target], timeout=60)
                summary = [line for line in r.stdout.splitlines() if "packets transmitted" in line or "rtt" in line]
                print(f"{pc.name} -> {name} ({target}): {'ok' if r.returncode == 0 else 'FAILED'}")
                indent("\n".join(summary), "    ")
                results.append(r.returncode == 0)

            for pc in (pc1, pc2):
                section(f"{pc.name}: status")
                status = pc.run([binary, "status"], timeout=60)
                indent(status.stdout or status.stderr)
                print("WireGuard (wg show lwg0):")
                indent(pc.host.run(["wg", "show", "lwg0"]).stdout, "  ")
                cloak = pc.rpc(args.bin_dir, "Daemon.GetCloakEndpoints")
                print(f"proxy: public port {cloak.get('ProxyPort')}, loopback port -> peer endpoint "
                      f"{cloak.get('Endpoints')}, cloaked {cloak.get('Cloaked')}")

            section("stopping the agents")
            for pc in (pc1, pc2):
                pc.proc.popen.send_signal(signal.SIGINT)
                pc.proc.wait(30)
                stop = [line for line in pc.host.agent_log().splitlines()
                        if re.search(r"WG port restored to config|proxy stopped|Lumarest Agent stopped", line)]
                print(f"{pc.name}: exited with {pc.proc.popen.returncode}")
                indent("\n".join(stop), "  ")
            if args.keep:
                shutil.copytree(lab.workdir, args.keep, dirs_exist_ok=True, symlinks=True)
                print(f"hosts' folders copied to {args.keep}")
            ok = all(results)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    left = netns.our_namespaces()
    print()
    print("cleaned up" if not left else f"left behind: {left}")
    if ok and not left:
        print("demo: the two PCs reached each other across the overlay through their proxies")
    return 0 if ok and not left else 1


if __name__ == "__main__":
    sys.exit(main())
