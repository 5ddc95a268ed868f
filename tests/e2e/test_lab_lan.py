"""The lab's home LAN itself: each stand-in device's service answers a plain query from the host, the
host's resolver asks the LAN's DNS server, and nothing of the LAN outlives it."""

import json

import pytest

from testing.lab import lan as lanlib
from testing.lab import netns

QUERIES = r"""
import json, socket, struct, sys, urllib.request, uuid
pre = sys.argv[1]
out = {}

def udp(bind=("0.0.0.0", 0)):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(bind)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(pre + ".50"))
    s.settimeout(3)
    return s

def name_at(msg, off):
    labels = []
    while msg[off]:
        labels.append(msg[off + 1:off + 1 + msg[off]].decode()); off += 1 + msg[off]
    return ".".join(labels)

def ptr_query(ip):
    q = b"\0\0\0\0\0\1\0\0\0\0\0\0"
    for label in list(reversed(ip.split("."))) + ["in-addr", "arpa"]:
        q += bytes([len(label)]) + label.encode()
    return q + b"\0\0\x0c\0\1"

s = udp()
nbstat = bytes.fromhex("000100000001000000000000") + b"\x20\x43\x4b" + b"\x41" * 30 + b"\0\0\x21\0\1"
s.sendto(nbstat, (pre + ".10", 137))
msg, peer = s.recvfrom(512)
entries = [msg[57 + 18 * i:75 + 18 * i] for i in range(msg[56])]
out["nbstat"] = [peer[1], msg[56], [(e[:15].decode().rstrip(), e[15]) for e in entries]]

q = ptr_query(pre + ".20")
s.sendto(q, (pre + ".20", 5353))
msg, peer = s.recvfrom(512)
out["mdns_unicast"] = [peer[1], msg[2] >> 7, name_at(msg, len(q) + 12)]

m = udp(bind=("0.0.0.0", 5353))
group = socket.inet_aton("224.0.0.251") + socket.inet_aton(pre + ".50")
m.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, group)
m.sendto(q, ("224.0.0.251", 5353))
while True:
    msg, peer = m.recvfrom(512)
    if msg[2] & 0x80:
        break
out["mdns_multicast"] = [peer[0], name_at(msg, len(q) + 12)]

mid = "urn:uuid:" + str(uuid.uuid4())
probe = ("<s:Envelope xmlns:s='http://www.w3.org/2003/05/soap-envelope' "
         "xmlns:a='http://schemas.xmlsoap.org/ws/2004/08/addressing' "
         "xmlns:d='http://schemas.xmlsoap.org/ws/2005/04/discovery'><s:Header>"
         "<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>"
         "<a:MessageID>" + mid + "</a:MessageID></s:Header><s:Body><d:Probe/></s:Body></s:Envelope>")
s.sendto(probe.encode(), ("239.255.255.250", 3702))
msg, peer = s.recvfrom(65536)
text = msg.decode()
out["onvif"] = [peer[0], mid in text.split("RelatesTo>")[1], text.split("XAddrs>")[1].split("<")[0]]

out["http"] = urllib.request.urlopen(f"http://{pre}.20/", timeout=5).read().decode()
out["ptr"] = {ip: socket.gethostbyaddr(pre + ip)[0] for ip in (".9", ".10")}
try:
    socket.gethostbyaddr(pre + ".20")
    out["ptr"][".20"] = "?"
except socket.herror:
    out["ptr"][".20"] = None
print(json.dumps(out))
"""


@pytest.mark.time_limit(90)
def test_home_lan_services_answer_plain_queries(lab, host):
    pre = lanlib.PREFIX
    lan = lanlib.home_lan(lab, host)
    names = [d.netns for d in lan.devices] + [lan.switch]
    try:
        r = host.run(["/usr/bin/python3", "-c", QUERIES, pre], timeout=60)
        assert r.returncode == 0, r.stderr
        got = json.loads(r.stdout)
        assert got["nbstat"] == [137, 3, [["FRONTDESK", 0x00], ["WORKGROUP", 0x00], ["FRONTDESK", 0x20]]]
        assert got["mdns_unicast"] == [5353, 1, "Porch-Cam.local"]
        assert got["mdns_multicast"] == [f"{pre}.20", "Porch-Cam.local"]
        assert got["onvif"] == [f"{pre}.20", True, f"http://{pre}.20/onvif/device_service"]
        assert got["http"] == lanlib.CAMERA_PAGE
        assert got["ptr"] == {".9": "printer.lan", ".10": "dhcp-10.lan", ".20": None}
        # Each device answers ARP with the MAC it was given.
        neigh = json.loads(host.run(["ip", "-4", "-j", "neigh", "show", "dev", "lan0"]).stdout)
        macs = {n["dst"]: n.get("lladdr") for n in neigh}
        for d in lanlib.HOME_DEVICES[1:]:
            assert macs[f"{pre}.{d.last}"] == d.mac
    finally:
        lan.close()
    left = netns.our_namespaces()
    assert not [n for n in names if n in left]
    assert "lan0" not in host.run(["ip", "-o", "link"]).stdout
