"""The UDP proxy under real WireGuard: two hosts, each with wireguard-go on an internal port behind its own
proxy (lumarest-proxy-run), ping each other over the overlay, plainly framed and cloaked. What crosses
the link between them is checked byte by byte where the framing makes a promise."""

import os
import struct
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "testing", "proxy-run"))

import wgpair  # noqa: E402

PUBLIC, INTERNAL = 51820, 51821
SNAP = 640  # enough for the WireGuard-data section of an Initial look-alike (offsets 600-605 and beyond)


@pytest.fixture
def tool():
    try:
        return wgpair.proxy_tool()
    except FileNotFoundError as e:
        pytest.fail(str(e))  # a missing tool is a broken build, not a reason to skip


def _udp_len(p):
    return p.length - 28  # IPv4 header without options, UDP header


def _plain_wg(payload):
    return len(payload) >= 4 and payload[0] in (1, 2, 3, 4) and payload[1:4] == b"\0\0\0"


def _setup(lab, tool, cloaked):
    a = lab.add_host("pxa")
    b = lab.add_host("pxb")
    lan = lab.link(a, b, subnet="192.168.79")
    wire = a.capture("lan1", snap=SNAP)
    pair = wgpair.Pair(a, b, lan, "10.79.0", "lwg0", proxied=True, cloaked=cloaked, public_port=PUBLIC,
                       wg_port=INTERNAL, tool=tool)
    return pair, wire


def _ping_both_ways(pair):
    for frm in (0, 1):
        r = pair.ping(frm)
        assert r.returncode == 0, f"ping from {pair.devices[frm].host.name}: {r.stdout}{r.stderr}"
    # A handshake really happened on both devices, through the proxies' loopback endpoints.
    for i in (0, 1):
        assert pair.devices[i].latest_handshake(pair.devices[1 - i].public) > 0
        shown = pair.devices[i].host.run(["wg", "show", "lwg0", "endpoints"]).stdout
        port = pair.proxies[i].local_port(pair.devices[1 - i].public)
        assert f"127.0.0.1:{port}" in shown, shown


def _stop_proxies(pair):
    # A clean stop on SIGTERM, with no sanitizer report on the way out.
    for px in pair.proxies:
        code = px.proc.stop()
        err = px.proc.stderr()
        assert code == 0 and "Sanitizer" not in err, f"exit {code}: {err[-3000:]}"


def _link_udp(wire, pair):
    seen = wire.stop()
    assert not [p for p in seen if p.proto == "icmp"], "the overlay ping leaked onto the link"
    udp = [p for p in seen if p.proto == "udp"]
    # Everything between the hosts goes proxy to proxy; WireGuard's own port is never on the wire.
    assert udp
    for p in udp:
        assert (p.sport, p.dport) == (PUBLIC, PUBLIC), p
        assert {p.src, p.dst} == set(pair.lan), p
    return udp


def test_plain_proxies_carry_wireguard_unchanged_both_ways(lab, tool):
    pair, wire = _setup(lab, tool, cloaked=False)
    _ping_both_ways(pair)
    udp = _link_udp(wire, pair)
    _stop_proxies(pair)
    kinds = {(p.direction, p.payload[0], _udp_len(p)) for p in udp if _plain_wg(p.payload)}
    assert len(kinds) and all(_plain_wg(p.payload) for p in udp), udp
    # The handshake crossed as WireGuard's own messages: an initiation out and a response in, or the
    # other way round, at their exact sizes.
    sizes = {(d, t, n) for d, t, n in kinds if t in (1, 2)}
    assert sizes in ({("out", 1, 148), ("in", 2, 92)}, {("in", 1, 148), ("out", 2, 92)}), sizes


def test_cloaked_proxies_hide_wireguard_and_carry_handshakes_in_initials(lab, tool):
    pair, wire = _setup(lab, tool, cloaked=True)
    _ping_both_ways(pair)
    udp = _link_udp(wire, pair)
    _stop_proxies(pair)

    bare = [p for p in udp if _plain_wg(p.payload)]
    assert not bare, f"plain WireGuard on a cloaked link: {bare}"

    long_headers = [p for p in udp if p.payload[0] & 0xC0 == 0xC0]
    short_headers = [p for p in udp if p.payload[0] & 0xC0 == 0x40]
    # Only QUIC look-alikes: Initials (long header, version 1, exactly 1200 bytes) and short headers.
    assert len(long_headers) + len(short_headers) == len(udp), udp
    for p in long_headers:
        assert _udp_len(p) == 1200 and p.payload[0] == 0xC0 and p.payload[1:5] == b"\0\0\0\1", p

    handshakes = []
    for p in long_headers:
        if p.payload[600:604] != b"LWGD":
            continue  # an identity Initial (a reply or an announcement), not carrying WireGuard
        (length,) = struct.unpack("!H", p.payload[604:606])
        masked = p.payload[606:610]
        assert not _plain_wg(masked), p
        # A masked initiation (148) or response (92) with 2..48 bytes of padding.
        assert 150 <= length <= 196 or 94 <= length <= 140, (p, length)
        handshakes.append((p.direction, 1 if length >= 150 else 2))
    # Both handshake messages crossed inside Initials, one in each direction.
    assert sorted(set(handshakes)) in ([("in", 2), ("out", 1)], [("in", 1), ("out", 2)]), handshakes

    # Every Initial names its sender: the "LPRB" identity block with the sending host's GUID.
    for p in long_headers:
        sender = wgpair.Pair.GUIDS[0 if p.direction == "out" else 1].replace("-", "")
        assert p.payload[100:104] == b"LPRB" and p.payload[124:156] == sender.encode(), p

    # Connection IDs stay consistent, as a QUIC connection's would: each side's first Initial gives its
    # source ID, which the other side then uses as destination in its Initials and short headers.
    first = {d: next(p for p in long_headers if p.direction == d) for d in ("out", "in")}
    for p in long_headers:
        other = "in" if p.direction == "out" else "out"
        if p.time > first[other].time:
            assert p.payload[6:14] == first[other].payload[15:23], p
    for p in short_headers:
        other = "in" if p.direction == "out" else "out"
        assert p.payload[1:9] == first[other].payload[15:23], p

    # The pings themselves: data messages behind short headers, 10 bytes longer than WireGuard's own.
    data = [p for p in short_headers if _udp_len(p) > 10 + 80]
    assert {p.direction for p in data} == {"in", "out"}, short_headers


def test_a_cloaked_side_and_a_plain_side_still_reach_each_other(lab, tool):
    # Each proxy frames by its own flag and accepts every framing, so peers that disagree still connect.
    pair, wire = _setup(lab, tool, cloaked=(True, False))
    _ping_both_ways(pair)
    udp = _link_udp(wire, pair)
    _stop_proxies(pair)
    sent = [p for p in udp if p.direction == "out"]
    got = [p for p in udp if p.direction == "in"]
    assert sent and all(p.payload[0] & 0xC0 in (0xC0, 0x40) for p in sent), sent
    assert any(p.payload[600:604] == b"LWGD" for p in sent), sent
    # The plain side answers Initials with identity Initials of its own, and sends WireGuard unchanged.
    assert got and all(_plain_wg(p.payload) or (p.payload[0] == 0xC0 and _udp_len(p) == 1200) for p in got), got
    assert {p.payload[0] for p in got if _plain_wg(p.payload)} >= {2, 4}, got
