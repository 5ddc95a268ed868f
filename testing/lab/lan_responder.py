"""The services of one stand-in LAN device, run inside the device's own network namespace.

    lan_responder.py --ip 192.168.77.20 [--nbstat NAME] [--mdns NAME.local] [--onvif] [--http TEXT]
                     [--dns IP=NAME ...]

--nbstat  answers NetBIOS node status requests on UDP 137 with NAME (as a workstation would list it)
--mdns    answers PTR questions for this device's reverse name on UDP 5353: unicast questions to the
          asker, multicast ones (from port 5353) to 224.0.0.251 unless the unicast-response bit is set
--onvif   answers WS-Discovery Probes sent to 239.255.255.250:3702 with a ProbeMatch for this device
--http    serves TEXT as the page of TCP port 80
--dns     a DNS server on UDP 53 that answers PTR questions for the given addresses, NXDOMAIN otherwise

Prints "ready" once every socket is bound, then serves until SIGTERM. One thread; every read is bounded.
"""

import argparse
import re
import selectors
import signal
import socket
import struct
import sys

MDNS_GROUP = "224.0.0.251"
WSD_GROUP = "239.255.255.250"
MAX_DATAGRAM = 4096
MAX_REQUEST = 8192


def reverse_name(ip):
    return ".".join(reversed(ip.split("."))) + ".in-addr.arpa"


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\x00"


def read_question(msg):
    """(name in lower case, qtype, qclass, offset past the question) of the first question, or None."""
    if len(msg) < 12 or struct.unpack(">H", msg[4:6])[0] < 1:
        return None
    labels, off = [], 12
    while off < len(msg) and msg[off] != 0:
        n = msg[off]
        if n >= 64 or off + 1 + n > len(msg) or len(labels) > 127:
            return None
        labels.append(msg[off + 1:off + 1 + n].decode("ascii", "replace"))
        off += 1 + n
    if off + 5 > len(msg):
        return None
    qtype, qclass = struct.unpack(">HH", msg[off + 1:off + 5])
    return ".".join(labels).lower(), qtype, qclass, off + 5


def nbstat_answer(request, name, mac):
    """RFC 1002 node status response listing NAME<00>, WORKGROUP<00> (group) and NAME<20>."""
    if len(request) < 50 or request[46:48] != b"\x00\x21":
        return None
    entries = [(name, 0x00, 0x0400), ("WORKGROUP", 0x00, 0x8400), (name, 0x20, 0x0400)]
    body = bytes([len(entries)])
    for n, suffix, flags in entries:
        body += n.upper().encode()[:15].ljust(15, b" ") + bytes([suffix]) + struct.pack(">H", flags)
    body += bytes.fromhex(mac.replace(":", "")) + bytes(40)  # unit id and the statistics
    header = request[0:2] + struct.pack(">HHHHH", 0x8400, 0, 1, 0, 0)
    rr = request[12:46] + struct.pack(">HHIH", 0x0021, 0x0001, 0, len(body))
    return header + rr + body


def ptr_answer(query, names, authoritative=False, cache_flush=False):
    """A response that repeats the question and answers PTR questions for names (reverse name to
    target); None for anything else, or an NXDOMAIN when authoritative."""
    q = read_question(query)
    if q is None:
        return None
    qname, qtype, _, end = q
    target = names.get(qname) if qtype == 12 else None
    flags = 0x8400
    if authoritative:
        flags |= (struct.unpack(">H", query[2:4])[0] & 0x0100) | 0x0080  # RD echoed, RA
    if target is None:
        if not authoritative:
            return None
        return query[0:2] + struct.pack(">HHHHH", flags | 3, 1, 0, 0, 0) + query[12:end]
    rdata = encode_name(target)
    klass = 0x8001 if cache_flush else 0x0001
    answer = b"\xc0\x0c" + struct.pack(">HHIH", 12, klass, 120, len(rdata)) + rdata
    return query[0:2] + struct.pack(">HHHHH", flags, 1, 1, 0, 0) + query[12:end] + answer


PROBE_ID = re.compile(rb"<(?:\w+:)?MessageID>\s*([^<\s]+)\s*</(?:\w+:)?MessageID>")


def probe_match(probe, ip):
    if b"Probe" not in probe or b"ProbeMatch" in probe:
        return None
    m = PROBE_ID.search(probe)
    if not m:
        return None
    relates = m.group(1).decode("ascii", "replace")
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
            "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
            "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
            "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
            "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><SOAP-ENV:Header>"
            "<wsa:MessageID>urn:uuid:6b1d9a3e-0000-4000-8000-" + ip.replace(".", "").rjust(12, "0") +
            "</wsa:MessageID><wsa:RelatesTo>" + relates + "</wsa:RelatesTo>"
            "<wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>"
            "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>"
            "</SOAP-ENV:Header><SOAP-ENV:Body><d:ProbeMatches><d:ProbeMatch>"
            "<wsa:EndpointReference><wsa:Address>urn:uuid:6b1d9a3e-0000-4000-8000-000000000001</wsa:Address>"
            "</wsa:EndpointReference><d:Types>dn:NetworkVideoTransmitter</d:Types>"
            "<d:Scopes>onvif://www.onvif.org/type/video_encoder</d:Scopes>"
            "<d:XAddrs>http://" + ip + "/onvif/device_service</d:XAddrs>"
            "<d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body>"
            "</SOAP-ENV:Envelope>").encode()


def _udp(port, group=None, ip=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    if group:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton(ip))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ip))
    s.setblocking(False)
    return s


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--ip", required=True)
    p.add_argument("--mac", default="00:00:00:00:00:00")
    p.add_argument("--nbstat")
    p.add_argument("--mdns")
    p.add_argument("--onvif", action="store_true")
    p.add_argument("--http")
    p.add_argument("--dns", action="append", default=[])
    a = p.parse_args(argv)

    sel = selectors.DefaultSelector()
    own = {reverse_name(a.ip): a.mdns} if a.mdns else {}
    zone = {reverse_name(k): v for k, v in (d.split("=", 1) for d in a.dns)}

    def on_nbstat(s):
        data, peer = s.recvfrom(MAX_DATAGRAM)
        reply = nbstat_answer(data, a.nbstat, a.mac)
        if reply:
            s.sendto(reply, peer)

    def on_mdns(s):
        data, peer = s.recvfrom(MAX_DATAGRAM)
        q = read_question(data)
        if q is None or (len(data) > 2 and data[2] & 0x80):
            return
        legacy = peer[1] != 5353
        unicast_bit = bool(q[2] & 0x8000)
        reply = ptr_answer(data if legacy else b"\x00\x00" + data[2:], own,
                           cache_flush=not legacy)
        if reply:
            s.sendto(reply, peer if legacy or unicast_bit else (MDNS_GROUP, 5353))

    def on_onvif(s):
        data, peer = s.recvfrom(MAX_DATAGRAM)
        reply = probe_match(data, a.ip)
        if reply:
            s.sendto(reply, peer)

    def on_dns(s):
        data, peer = s.recvfrom(MAX_DATAGRAM)
        reply = ptr_answer(data, zone, authoritative=True)
        if reply:
            s.sendto(reply, peer)

    page = None
    if a.http is not None:
        body = a.http.encode()
        page = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + str(len(body)).encode() +
                b"\r\nConnection: close\r\n\r\n" + body)
    buffers = {}

    def on_conn(c):
        try:
            data = c.recv(MAX_REQUEST)
        except OSError:
            data = b""
        if data:
            buffers[c] = buffers.get(c, b"") + data
            if b"\r\n\r\n" not in buffers[c] and len(buffers[c]) < MAX_REQUEST:
                return
            try:
                c.setblocking(True)
                c.settimeout(2)
                c.sendall(page)
            except OSError:
                pass
        sel.unregister(c)
        buffers.pop(c, None)
        c.close()

    def on_accept(s):
        try:
            c, _ = s.accept()
        except OSError:
            return
        if len(buffers) >= 64:
            c.close()
            return
        c.setblocking(False)
        buffers[c] = b""
        sel.register(c, selectors.EVENT_READ, on_conn)

    if a.nbstat:
        sel.register(_udp(137), selectors.EVENT_READ, on_nbstat)
    if a.mdns:
        sel.register(_udp(5353, MDNS_GROUP, a.ip), selectors.EVENT_READ, on_mdns)
    if a.onvif:
        sel.register(_udp(3702, WSD_GROUP, a.ip), selectors.EVENT_READ, on_onvif)
    if a.dns:
        sel.register(_udp(53), selectors.EVENT_READ, on_dns)
    if page is not None:
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        t.bind(("0.0.0.0", 80))
        t.listen(64)
        t.setblocking(False)
        sel.register(t, selectors.EVENT_READ, on_accept)

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    print("ready", flush=True)
    while not stopping:
        for key, _ in sel.select(0.5):
            try:
                key.data(key.fileobj)
            except (BlockingIOError, InterruptedError):
                pass
            except OSError as e:
                print(f"responder: {e}", file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
