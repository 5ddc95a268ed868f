"""The everyday commands against real agents under real wireguard-go: a plain WireGuard hub and agents A
(installed and run as a service) and B (in the console), a LAN host on A's side. On A: about, the ID and
probe tables, the WireGuard table, the tunnel switch, a logout and a login typed at a pseudo-terminal's
prompts, a virtual device for the LAN host, a new identity, a reset and the uninstall."""

import json
import os
import pty
import select
import time

import pytest

from nodes import Node, hub_server, start_hub
from testing.central.central import CONFIG, LOGIN, VDEV_ALLOCATE
from testing.lab import netns
from testing.lab import wgkeys

pytestmark = pytest.mark.needs_hosts

NET = "10.68"
ACCOUNT = "acct-every"
HUB_GUID = "0e0e0e0e-0000-4000-8000-0000000000e0"
HUB_ID_PORT = 8089
REG_KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corbelwick"

HUB_ID_SERVER = """
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.end_headers(); self.wfile.write(b"hub")
    def log_message(self, *a):
        pass
http.server.HTTPServer((sys.argv[1], int(sys.argv[2])), H).serve_forever()
"""


class Everyday:
    def __init__(self, lab, central):
        self.lab, self.central = lab, central
        hub_host, a_host, b_host = lab.add_host("evhub"), lab.add_host("eva"), lab.add_host("evb")
        self.cam_host = lab.add_host("evcam")
        lan_a, lan_b = lab.link(a_host, b_host, subnet="198.51.100")
        _, hub_a = lab.link(a_host, hub_host, subnet="203.0.113")
        _, hub_b = lab.link(b_host, hub_host, subnet="192.0.2")
        self.a_lan_ip, self.cam_ip = lab.link(a_host, self.cam_host, subnet="192.168.83")
        self.hub_host = hub_host
        self.a = Node(a_host, "alpha", "1e1e1e1e-0000-4000-8000-00000000000a", f"{NET}.0.2", f"{lan_a}:51820")
        self.b = Node(b_host, "bravo", "2e2e2e2e-0000-4000-8000-00000000000b", f"{NET}.0.3", f"{lan_b}:51820")
        self.b_endpoint = f"{lan_b}:51820"
        hub_private, self.hub_public = wgkeys.keypair()
        self.hub_endpoints = {"alpha": f"{hub_a}:51820", "bravo": f"{hub_b}:51820"}
        self.central.on(CONFIG, self._reply)
        self.central.on(LOGIN, {"Error": "", "Username": "alice", "AuthToken": "tok-alice-2"})
        start_hub(hub_host, hub_private, (self.a, self.b), NET)
        hub_host.spawn(["/usr/bin/python3", "-c", HUB_ID_SERVER, f"{NET}.0.1", str(HUB_ID_PORT)], tag="hub-id")

    def _reply(self, req):
        guid = req.path.rsplit("/", 1)[-1]
        me, other = (self.b, self.a) if guid == self.b.guid else (self.a, self.b)
        # The hub carries the whole overlay; it is listed online with its ID port.
        hub = hub_server(HUB_GUID, self.hub_public, NET, self.hub_endpoints[me.name], f"{NET}.0.0/16")
        hub.update({"HostIDPort": HUB_ID_PORT, "ConnectedHub": _now(), "PrivateDNS": f"hub.{ACCOUNT}.lumarest.test"})
        r = me.reply(ACCOUNT, f"{NET}.0.0/16", [hub], [other])
        r["Wireguard.Peers"][0]["PrivateDNS"] = f"{other.name}.{ACCOUNT}.lumarest.test"
        return r

    def env(self):
        # The Linux build's temporary folder is TMPDIR's: the host's own, never the machine's.
        return {"LUMAREST_PIPE_DIR": self.a.pipes, "TMPDIR": self.a.host.win.temp}

    def cli(self, *words, timeout=60):
        return self.a.host.run([self.lab.agent_binary()] + list(words), env=self.env(), timeout=timeout)

    def a_syncs(self):
        return [r for r in self.central.requests(CONFIG) if r.path.endswith("/" + self.a.guid)]

    def close(self):
        self.b.stop()
        if "Lumarest" in self.a.host.win.services():
            self.cli("uninstall", timeout=90)


def _now():
    from nodes import now
    return now()


def _pty_run(host, argv, env, answers, timeout=60):
    """Runs argv in the host on a pseudo-terminal; answers: (prompt, line) pairs typed as each prompt shows.
    Returns (exit code, everything the terminal showed)."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execve(argv[0], argv, env)
        finally:
            os._exit(127)
    shown = b""
    pending = list(answers)
    answered_at = 0  # a prompt counts only when shown after the last answer
    deadline = time.monotonic() + timeout
    status = None
    try:
        while time.monotonic() < deadline:
            if pending and pending[0][0].encode() in shown[answered_at:]:
                os.write(fd, pending.pop(0)[1].encode() + b"\r")
                answered_at = len(shown)
            ready, _, _ = select.select([fd], [], [], 0.2)
            if fd in ready:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:  # the child ended and closed its side
                    break
                if not chunk:
                    break
                shown += chunk
        done, status = os.waitpid(pid, 0 if time.monotonic() < deadline else os.WNOHANG)
        if done == 0:
            os.kill(pid, 9)
            _, status = os.waitpid(pid, 0)
            raise AssertionError(f"{argv} still running after {timeout}s; shown: {shown!r}")
    finally:
        os.close(fd)
    return os.waitstatus_to_exitcode(status), shown.decode(errors="replace")


def _pty_login(ev, answers):
    host = ev.a.host
    argv = host._prefix() + [ev.lab.agent_binary(), "login"]
    return _pty_run(host, argv, host.base_env(ev.env()), answers)


@pytest.fixture(scope="module")
def ev(tmp_path_factory, test_ca):
    with netns.Lab(str(tmp_path_factory.mktemp("every") / "lab"), ca=test_ca) as lab:
        setup = Everyday(lab, lab.start_central())
        try:
            yield setup
        finally:
            setup.close()


@pytest.mark.time_limit(300)
def test_everyday_commands_on_a_service_agent_beside_a_hub_and_a_peer(ev):
    a, b = ev.a, ev.b
    for n in (a, b):
        n.seed()
    b.start()
    r = ev.cli("install", timeout=90)
    assert r.returncode == 0 and r.stdout.endswith("Installation complete.\n"), r.stdout + r.stderr

    def hub_handshake(n):
        out = n.host.run(["wg", "show", "lwg0", "latest-handshakes"]).stdout
        times = dict(line.split() for line in out.splitlines() if line.strip())
        return int(times.get(ev.hub_public, "0")) > 0
    for n in (a, b):
        netns.wait_until(lambda: hub_handshake(n), 60, f"{n.name}'s handshake with the hub")

    about = ev.cli("about")
    assert about.returncode == 0 and "         Tunnel: up\n" in about.stdout, about.stdout + about.stderr

    def id_table():
        out = ev.cli("id").stdout
        rows = {ln.split()[0]: ln for ln in out.splitlines()[1:] if ln.strip()}
        hub = rows.get(f"hub.{ACCOUNT}.lumarest.test", "")
        peer = rows.get(f"bravo.{ACCOUNT}.lumarest.test", "")
        return ("alive" in hub and "alive" in peer) and out
    netns.wait_until(id_table, 60, f"hub and bravo alive in the ID table: {ev.cli('id').stdout}")

    def idp_ok():
        out = ev.cli("idp").stdout
        row = next((ln for ln in out.splitlines() if ln.strip().startswith(f"bravo.{ACCOUNT}")), "")
        return " ok " in f" {row} " and out
    netns.wait_until(idp_ok, 60, f"bravo probed ok: {ev.cli('idp').stdout}")

    wg = ev.cli("wg").stdout
    row = next(ln for ln in wg.splitlines() if ln.strip().startswith(f"bravo.{ACCOUNT}"))
    assert ev.b_endpoint.split(":")[0] in row and "lo:" in row, wg

    # The tunnel switched off: the device lists refuse; switched on again.
    r = ev.cli("tunnels", "stop")
    assert r.returncode == 0, r.stdout + r.stderr
    netns.wait_until(lambda: ev.cli("devices").returncode != 0, 30, "devices refused with the tunnel down")
    r = ev.cli("tunnels", "up", timeout=60)
    assert r.returncode == 0 and "Running" in r.stdout, r.stdout + r.stderr

    # Logout, then a login typed at the prompts: the password never shows.
    r = ev.cli("logout")
    assert r.returncode == 0, r.stdout + r.stderr
    before = len(ev.central.requests(LOGIN))
    code, shown = _pty_login(ev, [("Username:", "bob"), ("Password:", "")])
    assert (code, "login failed..." in shown) == (0, True), shown
    assert len(ev.central.requests(LOGIN)) == before, "an empty password sends nothing"
    code, shown = _pty_login(ev, [("Username:", "Alice"), ("Password:", "s3cret-pw")])
    assert code == 0 and "alice is authenticated" in shown, shown
    assert "s3cret-pw" not in shown, shown
    [login] = ev.central.requests(LOGIN)[before:]
    assert login.json == {"Username": "alice", "Password": "s3cret-pw"}, login.json

    # A virtual device for the LAN host on A's side.
    r = ev.cli("vdev", "add", ev.cam_ip, "cam1", timeout=60)
    assert r.returncode == 0 and r.stdout.startswith("Virtual device created:\n"), r.stdout + r.stderr
    assert f"  TargetIP: {ev.cam_ip}\n" in r.stdout
    [alloc] = ev.central.requests(VDEV_ALLOCATE)
    assert alloc.json["Name"] == "cam1" and alloc.json["GUID"] == a.guid, alloc.json

    # A new identity: the restarted service registers under it.
    mark = len(a.host.agent_log())
    r = ev.cli("identity", "new", "yes", timeout=90)
    assert r.returncode == 0, r.stdout + r.stderr
    if os.path.exists("/.dockerenv"):
        # These test hosts share the machine's files: in a container the command leaves the restart to us.
        assert r.stdout == "This device has a new identity. Restart the container to use it.\n", r.stdout
        r = ev.cli("restart", timeout=90)
        assert r.returncode == 0, r.stdout + r.stderr
    else:
        assert r.stdout.startswith("This device now has a new identity. It stays logged in.\n"), r.stdout
    new_guid = a.host.win.registry_get(REG_KEY, "GUID")["data"]
    assert new_guid != a.guid
    netns.wait_until(lambda: any(q.path.endswith("/" + new_guid) for q in ev.central.requests(CONFIG)), 60,
                     "a sync under the new identity")
    # A stop during the first sync's connection tests can outlast the service manager's 15 s wait (noted
    # for the agent): the reset comes once that sync is through. The agent also restarts itself when the
    # new identity brings a new address, so the sync that counts is one after its last start, and a sync
    # that completed before the restart must not count.
    def settled():
        log = a.host.agent_log()[mark:]
        last_start = log.rfind("startup - Lumarest Client v")
        if last_start < 0:
            return False
        since = log[last_start:]
        return "sync - complete - " in since and "restarting the agent" not in since

    netns.wait_until(settled, 90, "the first sync after the last restart complete")

    # The reset empties the data folder and takes this product's temporary files (by a case-sensitive
    # name), then starts the service again.
    data, temp = a.host.win.data_dir, a.host.win.temp
    with open(os.path.join(data, "notes.txt"), "w") as f:
        f.write("x\n")
    for name in ("LumarestInstaller.exe", "lumarest-upgrade.tmp"):
        with open(os.path.join(temp, name), "w") as f:
            f.write("x\n")
    r = ev.cli("reset", "yes", timeout=90)
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"Cleaning temporary files in: {temp}\n  Removed temp file: lumarest-upgrade.tmp\n" in r.stdout, r.stdout
    assert "\nReset complete:\n" in r.stdout and "Lumarest has been reset to default configuration" in r.stdout
    left = os.listdir(temp)
    assert "LumarestInstaller.exe" in left and not [n for n in left if n.startswith("lumarest")], left
    assert not os.path.exists(os.path.join(data, "notes.txt"))
    cfg_path = os.path.join(data, "config.json")
    if os.path.exists(cfg_path):
        with open(cfg_path) as f:
            assert json.load(f).get("AuthToken", "") == ""

    r = ev.cli("uninstall", timeout=90)
    assert r.returncode == 0 and r.stdout.endswith("Uninstall complete.\n"), r.stdout + r.stderr
    assert "Lumarest" not in a.host.win.services()
