"""The lab itself: what a host can reach, and that nothing runs outside a host."""

import subprocess

import pytest

from testing.central.central import PING
from testing.lab import netns

PROBE = """
import socket, sys
host, port, wait = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
try:
    socket.create_connection((host, port), wait).close()
    print("open")
except ConnectionRefusedError:
    print("refused")
except (socket.timeout, TimeoutError):
    print("timeout")
"""


def probe(host, ip, port, wait=1.0):
    return host.run(["/usr/bin/python3", "-c", PROBE, ip, str(port), str(wait)]).stdout.strip()


def test_public_stand_ins_answer_and_everything_else_is_dropped(lab, host):
    for ip in netns.PUBLIC_IPS:
        for port in (53, 443):
            assert probe(host, ip, port) == "open", (ip, port)
    assert probe(host, "9.9.9.9", 53, wait=0.5) == "timeout"
    lab.set_internet(False)
    assert probe(host, "1.1.1.1", 53) == "refused"
    assert probe(host, "8.8.8.8", 443) == "refused"
    lab.set_internet(True)
    assert probe(host, "8.8.8.8", 53) == "open"


def test_outbound_address_is_the_uplink(host):
    r = host.run(["/usr/bin/python3", "-c", "import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                  "s.connect(('8.8.8.8', 80)); print(s.getsockname()[0])"])
    assert r.stdout.strip() == host.uplink_ip


def test_host_trusts_the_test_ca_and_resolves_the_service_name(host, central):
    script = ("import json, urllib.request; "
              f"r = urllib.request.urlopen(urllib.request.Request('https://{netns.CENTRAL_NAME}{PING}', "
              "data=b'{\"type\": \"client\", \"guid\": \"g\"}', headers={'Content-Type': 'application/json'}), "
              "timeout=10); print(r.status, json.load(r)['service'])")
    r = host.run(["/usr/bin/python3", "-c", script])
    assert r.stdout.strip() == "200 lumarest-config", r.stderr
    (req,) = central.requests(PING)
    assert req.secure and req.remote == host.uplink_ip
    assert req.json == {"type": "client", "guid": "g"}
    # Outside the host the test CA is not trusted and the name is unknown.
    with open("/etc/hosts") as f:
        assert netns.CENTRAL_NAME not in f.read()


def test_each_host_has_its_own_namespaces(lab, host):
    other = lab.add_host("host2")
    assert host.run(["hostname"]).stdout.strip() == "host1"
    assert other.run(["hostname"]).stdout.strip() == "host2"
    mine = host.run(["readlink", "/proc/self/ns/net", "/proc/self/ns/mnt"]).stdout.split()
    theirs = other.run(["readlink", "/proc/self/ns/net", "/proc/self/ns/mnt"]).stdout.split()
    outside = [netns.netns_inode("self"), subprocess.run(["readlink", "/proc/self/ns/mnt"], capture_output=True,
                                                         text=True).stdout.strip()]
    assert mine[0] != theirs[0] and mine[1] != theirs[1]
    assert mine[0] != outside[0] and mine[1] != outside[1]
    # The host's binds stay inside it.
    assert "/run/wireguard" in host.run(["cat", "/proc/self/mounts"]).stdout
    with open("/proc/self/mounts") as f:
        assert "/run/wireguard" not in f.read()


def test_refuses_to_run_anything_when_the_host_is_not_isolated(host, agent_bin):
    real = host.anchor
    # Pretend the host's anchor were a process in the machine's own namespace.
    impostor = subprocess.Popen(["/bin/sleep", "30"])
    host.anchor = impostor
    try:
        with pytest.raises(RuntimeError, match="not in a network namespace of its own"):
            host.agent(["run"])
        with pytest.raises(RuntimeError, match="not in a network namespace of its own"):
            host.run([agent_bin, "help"])
    finally:
        host.anchor = real
        impostor.kill()
        impostor.wait()
    assert not [p for p in host.procs if p.argv[0] == agent_bin]
