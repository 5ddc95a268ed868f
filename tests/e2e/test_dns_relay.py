"""The DNS relay on a test host's overlay address: an all-traffic client gets UDP and TCP answers through the
host's upstream (a stand-in on the host's loopback); a host that is not one of its clients gets none; a
port 53 already held gives one warning and no relay."""

import json
import os
import signal

import pytest

from testing.lab import netns

RELAY_IP = "10.79.0.1"
ANSWER = "192.0.2.99"

UPSTREAM = """
import socket, struct, threading

def answer(q):
    # The question back, one A record for it.
    end = 12
    while q[end] != 0:
        end += q[end] + 1
    end += 5
    return q[:2] + b"\\x81\\x80" + q[4:6] + b"\\x00\\x01\\x00\\x00\\x00\\x00" + q[12:end] + \\
        b"\\xc0\\x0c\\x00\\x01\\x00\\x01\\x00\\x00\\x00\\x3c\\x00\\x04" + socket.inet_aton("%s")

def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 5300))
    while True:
        q, addr = s.recvfrom(4096)
        s.sendto(answer(q), addr)

def tcp():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 5300))
    s.listen(8)
    while True:
        c, _ = s.accept()
        n = struct.unpack("!H", c.recv(2))[0]
        q = b""
        while len(q) < n:
            q += c.recv(n - len(q))
        a = answer(q)
        c.sendall(struct.pack("!H", len(a)) + a)
        c.close()

threading.Thread(target=udp, daemon=True).start()
tcp()
""" % ANSWER

QUERY = """
import socket, struct, sys
proto, server = sys.argv[1], sys.argv[2]
q = b"\\x12\\x34\\x01\\x00\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00" + b"\\x04test\\x03lan\\x00" + b"\\x00\\x01\\x00\\x01"
try:
    if proto == "udp":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(3)
        s.sendto(q, (server, 53))
        a = s.recv(4096)
    else:
        s = socket.create_connection((server, 53), timeout=3)
        s.sendall(struct.pack("!H", len(q)) + q)
        n = struct.unpack("!H", s.recv(2))[0]
        a = b""
        while len(a) < n:
            a += s.recv(n - len(a))
    print(socket.inet_ntoa(a[-4:]) if a[:2] == q[:2] else "mismatch")
except (socket.timeout, ConnectionError, OSError) as e:
    print("no answer: %s" % e)
"""


@pytest.fixture
def tool():
    d = os.environ.get("LUMAREST_BIN_DIR", "")
    path = os.path.join(d, "lumarest-dnsrelay-run")
    if not d or not os.access(path, os.X_OK):
        pytest.fail(f"lumarest-dnsrelay-run is not built (LUMAREST_BIN_DIR={d!r})")
    return path


def _ok(r, what):
    assert r.returncode == 0, f"{what}: {r.stdout}{r.stderr}"
    return r


def _query(host, proto):
    return host.run(["python3", "-c", QUERY, proto, RELAY_IP], timeout=15).stdout.strip()


def _relay(host, tool, log, allow):
    proc = host.spawn([tool, "--address", RELAY_IP, "--upstream", "127.0.0.1:5300", "--log", log,
                       *sum((["--allow", a] for a in allow), [])], tag="dnsrelay-run")

    def report():
        out = proc.stdout()
        if "\n" in out:
            return out.split("\n", 1)[0]
        if not proc.running():
            raise RuntimeError(f"lumarest-dnsrelay-run ended: {proc.stderr()}")
        return None
    return proc, json.loads(netns.wait_until(report, 15, "the relay runner"))["running"]


def _stop(proc):
    if proc.running():
        proc.popen.send_signal(signal.SIGTERM)
        proc.wait(15)


@pytest.mark.time_limit(120)
def test_the_relay_answers_its_clients_only_and_warns_once_when_the_port_is_held(lab, tool):
    relay, client, stranger = lab.add_host("dnr"), lab.add_host("dnc"), lab.add_host("dns")
    client_ip, relay_a = lab.link(client, relay, subnet="198.51.100")
    stranger_ip, relay_b = lab.link(stranger, relay, subnet="192.0.2")
    _ok(relay.run(["ip", "address", "add", f"{RELAY_IP}/32", "dev", "lo"]), "overlay address")
    for host, via in ((client, relay_a), (stranger, relay_b)):
        _ok(host.run(["ip", "route", "add", f"{RELAY_IP}/32", "via", via]), "route to the relay")
    relay.spawn(["python3", "-c", UPSTREAM], tag="upstream")
    netns.wait_until(lambda: ":5300 " in relay.run(["ss", "-H", "-ltn"]).stdout, 10, "the upstream stand-in")

    log = os.path.join(relay.dir, "relay.log")
    proc, running = _relay(relay, tool, log, [client_ip])
    try:
        assert running is True
        assert _query(client, "udp") == ANSWER
        assert _query(client, "tcp") == ANSWER
        # An open forwarder on the overlay is what the client check prevents.
        assert _query(stranger, "udp").startswith("no answer")
        assert _query(stranger, "tcp") != ANSWER
    finally:
        _stop(proc)

    # Port 53 held by someone else: the relay does not start and says so once.
    # Holds the port until the test kills it.
    holder = relay.spawn(["python3", "-c", f"import signal, socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                           f"s.bind(('{RELAY_IP}', 53))\nsignal.pause()"], tag="holder")
    netns.wait_until(lambda: f"{RELAY_IP}:53 " in relay.run(["ss", "-H", "-lun"]).stdout, 10, "the held port")
    held_log = os.path.join(relay.dir, "held.log")
    proc, running = _relay(relay, tool, held_log, [client_ip])
    try:
        assert running is False
        with open(held_log) as f:
            text = f.read()
        assert text.count(f"DNS relay cannot listen on {RELAY_IP}:53") == 1, text
    finally:
        _stop(proc)
        holder.popen.kill()
