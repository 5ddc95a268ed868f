"""Agents of the multi-agent e2e tests: each a real agent in its own test host, seeded enrolled, with the
records the stand-in central service lists it by; and the plain WireGuard hub some of them share."""

import datetime
import json
import os
import re
import signal

from testing.lab import netns
from testing.lab import wgkeys


_OWN = object()


def now():
    """A hub-connect time as the service writes it."""
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S +0000 UTC")


class Node:
    """One agent. Record fields set to None are left out of what the service sends about it.

    listed_guid: the GUID the others are told (None: no GUID in any record of it);
    version, caps: what the others are told of its software; relay: its RelayHost flag;
    tls: the TLS mode of its own record; tls_url: the TLS URL the others are told;
    public_endpoint: whether the others are told its endpoint as a public (pinned) one too;
    endpoints: how each other node reaches it (name -> address:port), where that differs by viewer."""

    def __init__(self, host, name, guid, ip, endpoint=None, *, node_id=None, listed_guid=_OWN, relay=None, tls=None,
                 tls_url=None, version="1.3.4", caps="probe,peerid,ports", public_endpoint=True, log_level="trace",
                 auto_start=False):
        self.host, self.name, self.guid, self.ip, self.endpoint = host, name, guid, ip, endpoint
        self.node_id = node_id or f"n-{name}"
        self.listed_guid = guid if listed_guid is _OWN else listed_guid
        self.relay, self.tls, self.tls_url = relay, tls, tls_url
        self.version, self.caps, self.public_endpoint = version, caps, public_endpoint
        self.log_level, self.auto_start = log_level, auto_start
        self.endpoints = {}
        self.private, self.public = wgkeys.keypair()
        self.pipes = os.path.join(host.dir, "pipes")
        self.proc = None

    def seed(self):
        os.makedirs(self.host.win.data_dir, exist_ok=True)
        os.makedirs(self.pipes, exist_ok=True)
        cfg = {"Authenticated": True, "AuthToken": f"tok-{self.name}", "GUID": self.guid,
               "ConfigServer": "https://central.lumarest.test", "LogLevel": self.log_level}
        if self.auto_start:
            cfg["AutoStart"] = True
        cfg["Wireguard"] = {"PrivateKey": self.private, "ListenPort": "51820"}
        with open(os.path.join(self.host.win.data_dir, "config.json"), "w") as f:
            json.dump(cfg, f)

    def as_peer(self, viewer=None):
        """This node as a peer in the viewer's configuration."""
        ep = self.endpoints[viewer.name] if viewer is not None and self.endpoints else self.endpoint
        return _present({"NodeID": self.node_id, "Name": self.name, "GUID": self.listed_guid,
                         "PublicKey": self.public, "SecureIP": self.ip, "ConnectedHub": now(),
                         "Version": self.version, "Capabilities": self.caps, "RelayHost": self.relay,
                         "Endpoint": ep, "PublicEndpoint": ep if self.public_endpoint else None,
                         "TLSURL": self.tls_url})

    def reply(self, account, network, servers, peers, sync_interval=30):
        """The service's configuration answer to this node."""
        me = _present({"NodeID": self.node_id, "Name": self.name,
                       "GUID": self.guid if self.listed_guid is not None else None,
                       "SecureIP": self.ip, "RelayHost": self.relay, "TLS": self.tls})
        return _present({"AccountID": account, "SyncInterval": sync_interval, "Wireguard.Network": network,
                         "Wireguard.Self": me, "Wireguard.Servers": servers,
                         "Wireguard.Peers": [p.as_peer(self) for p in peers]})

    def start(self):
        self.proc = self.host.agent(["run"], env={"LUMAREST_PIPE_DIR": self.pipes})

    def stop(self):
        if self.proc and self.proc.running():
            self.proc.popen.send_signal(signal.SIGINT)
            # A connection test under way finishes before the agent ends.
            self.proc.wait(60)

    def call(self, method, args=None, wait=None):
        """One call to the agent's pipe; wait: the tool's own time-out in seconds (its default if None)."""
        tool = os.path.join(os.environ.get("LUMAREST_BIN_DIR", ""), "lumarest-rpc-call")
        argv = [tool] + (["--timeout", str(wait)] if wait is not None else []) + [method]
        if args is not None:
            argv.append(json.dumps(args))
        return self.host.run(argv, env={"LUMAREST_PIPE_DIR": self.pipes}, timeout=30)

    def rpc(self, method, args=None):
        """A call that must succeed: its decoded answer."""
        r = self.call(method, args)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def proxied(self, endpoint):
        """The real endpoint behind a loopback endpoint of this agent's proxy ("" when it is none)."""
        if not endpoint.startswith("127.0.0.1:"):
            return ""
        return json.loads(self.rpc("Daemon.GetCloakEndpoints")["Endpoints"]).get(endpoint.split(":")[1], "")

    def relays(self):
        """The relay probe table, or None while the call fails."""
        r = self.call("Daemon.GetRelayStatus", wait=25)
        if r.returncode != 0:
            return None
        return json.loads(json.loads(r.stdout)["Relays"])

    def allowed(self, public):
        """The allowed IPs of one device peer (None while the peer is not on the device)."""
        r = self.host.run(["wg", "show", "lwg0", "allowed-ips"])
        for line in r.stdout.splitlines():
            key, _, nets = line.partition("\t")
            if key.strip() == public:
                return sorted(n for n in nets.split() if n != "(none)")
        return None

    def device(self):
        """wg show dump: {public key: (endpoint, allowed ips, keepalive)} of the device's peers."""
        r = self.host.run(["wg", "show", "lwg0", "dump"])
        peers = {}
        for line in r.stdout.splitlines()[1:]:
            f = line.split("\t")
            peers[f[0]] = (f[2], f[3], f[7])
        return peers

    def states(self, peer):
        return re.findall(rf"conn - {peer.name} -> (\w+) \(\d+ms\)", self.host.agent_log())

    def ping(self, ip):
        return self.host.run(["ping", "-c", "1", "-W", "2", ip], timeout=10).returncode == 0

    def log_after(self, mark):
        return self.host.agent_log()[mark:]


def _present(record):
    return {k: v for k, v in record.items() if v is not None}


def hub_server(guid, public, net, endpoint, allowed_ips):
    """A hub as the service lists it among a node's servers."""
    return {"Name": "hub", "NodeID": "n-hub", "GUID": guid, "PublicKey": public, "SecureIP": f"{net}.0.1",
            "AllowedIPs": allowed_ips, "Endpoint": endpoint, "NodeType": "Server"}


def start_hub(host, private, nodes, net):
    """Plain wireguard-go forwarding between the agents: each is known by its own overlay address."""
    proc = host.spawn(["/usr/bin/wireguard-go", "-f", "lwg0"], tag="hub-wg")
    netns.wait_until(lambda: os.path.exists(os.path.join(host.win.wireguard_run_dir, "lwg0.sock")), 10,
                     "the hub's WireGuard device")
    key_file = os.path.join(host.dir, "hub.key")
    with open(key_file, "w") as f:
        f.write(private + "\n")
    argv = ["wg", "set", "lwg0", "private-key", key_file, "listen-port", "51820"]
    for n in nodes:
        argv += ["peer", n.public, "allowed-ips", f"{n.ip}/32"]
    for cmd in (argv, ["ip", "address", "add", f"{net}.0.1/16", "dev", "lwg0"], ["ip", "link", "set", "lwg0", "up"],
                ["sysctl", "-qw", "net.ipv4.ip_forward=1"]):
        r = host.run(cmd)
        assert r.returncode == 0, f"{cmd}: {r.stdout}{r.stderr}"
    return proc


def drop_udp(a, b, lans):
    """Drops UDP between the two agents' link addresses (lans: a's, b's), both ways; other traffic and their
    other links still flow."""
    for n, dst in ((a, lans[1]), (b, lans[0])):
        r = n.host.run(["ip", "rule", "add", "to", dst, "ipproto", "udp", "priority", "10", "blackhole"])
        assert r.returncode == 0, r.stderr
