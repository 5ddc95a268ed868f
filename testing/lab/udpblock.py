"""A network that lets only web traffic out, for one address: UDP between a test host and that
address is dropped both ways by an nftables table of our own inside the host's network namespace.
TCP is untouched. The drop sits on the device (netdev egress and ingress hooks), as a filter on
the path would: a sender sees no error, its datagrams are simply lost.

    with UdpBlock(host, "192.168.50.2"):
        ...   # UDP to and from 192.168.50.2 is lost here
"""

import ipaddress
import os

NFT = "/usr/sbin/nft"
IP = "/usr/sbin/ip"


def missing():
    """Why blocks cannot be made here, or None."""
    return None if os.access(NFT, os.X_OK) else f"{NFT} is missing (Debian package nftables)"


class UdpBlock:
    def __init__(self, host, address):
        self.host = host
        self.address = str(ipaddress.IPv4Address(address))
        self.table = "lmrt_udp_" + self.address.replace(".", "_")
        self.active = False

    def device(self):
        r = self.host.run([IP, "-o", "route", "get", self.address])
        words = r.stdout.split()
        if r.returncode != 0 or "dev" not in words:
            raise RuntimeError(f"no route to {self.address} in {self.host.name}: {r.stderr.strip()}")
        return words[words.index("dev") + 1]

    def ruleset(self, dev):
        a = self.address
        return (f"table netdev {self.table} {{\n"
                f"  chain out {{ type filter hook egress device \"{dev}\" priority 0; policy accept;"
                f" ip daddr {a} ip protocol udp drop; }}\n"
                f"  chain in {{ type filter hook ingress device \"{dev}\" priority 0; policy accept;"
                f" ip saddr {a} ip protocol udp drop; }}\n"
                f"}}\n")

    def add(self):
        self.dev = self.device()
        r = self.host.run([NFT, "-f", "-"], input=self.ruleset(self.dev))
        if r.returncode != 0:
            raise RuntimeError(f"nft in {self.host.name}: {r.stderr.strip()}")
        self.active = True
        return self

    def remove(self):
        if not self.active:
            return
        r = self.host.run([NFT, "delete", "table", "netdev", self.table])
        if r.returncode != 0:
            raise RuntimeError(f"nft in {self.host.name}: {r.stderr.strip()}")
        self.active = False

    def __enter__(self):
        return self.add()

    def __exit__(self, *exc):
        self.remove()
        return False
