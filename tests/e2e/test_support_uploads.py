"""The doctor and the support uploads. Against a real agent: `doctor` prints its report, the agent
answers "Daemon.RunDoctor" from a run of its own executable, and `doctor send` and `log send` arrive at
the drop stand-in over https, named for the device, its build and the time, with no secret in them.
In a bare simulated host, first without an agent, then with the stand-in agent: the file rows, the
MTU warning, and the relay, NAT and TLS rows from the agent's replies. One lab for the module."""

import datetime
import gzip
import json
import os
import re

import pytest

from nodes import Node
from test_cli_status import FakeAgent
from testing.central.central import CONFIG, DROP
from testing.lab import netns

DROP_BASE = "https://central.lumarest.test/drop/"
WEBHOOK_KEY = "whk-support-5c2e81"


@pytest.fixture(scope="module")
def mlab(tmp_path_factory, test_ca):
    with netns.Lab(str(tmp_path_factory.mktemp("support") / "lab"), ca=test_ca) as lb:
        lb.central = lb.start_central()
        yield lb


@pytest.mark.time_limit(120)
def test_doctor_and_uploads_reach_the_drop_server(mlab, agent_bin):
    lab, central = mlab, mlab.central
    host = lab.add_host("desk")
    node = Node(host, "desk", "3f0c2d1e-9b8a-4c7d-8e6f-5a4b3c2d1e0f", "10.77.0.2")
    node.seed()
    # Secrets the uploads must never carry: the token, the private key, a webhook's key.
    cfg_path = os.path.join(host.win.data_dir, "config.json")
    with open(cfg_path) as f:
        cfg = json.load(f)
    cfg["Alerts"] = {"Webhooks": [{"URL": "https://hooks.example.test/a", "APIKey": WEBHOOK_KEY}]}
    with open(cfg_path, "w") as f:
        json.dump(cfg, f)
    central.on(CONFIG, node.reply("acct-support", "10.77.0.0/16", [], []))
    host.win.registry_set("HKEY_LOCAL_MACHINE\\SOFTWARE\\Corbelwick", "DropBaseURL", DROP_BASE)
    env = {"LUMAREST_PIPE_DIR": node.pipes}

    def cli(*words, timeout=90):
        return host.run([agent_bin] + list(words), env=env, timeout=timeout)

    node.start()
    try:
        central.wait_for(CONFIG, 1, timeout=60)
        # The synced configuration names the node.
        netns.wait_until(lambda: json.load(open(cfg_path)).get("NodeID") == node.node_id, 30, "the synced NodeID")
        netns.wait_until(lambda: node.call("Daemon.GetAppState").returncode == 0, 30, "the agent's pipe")

        doctor = cli("doctor")
        assert doctor.returncode == 0, doctor.stderr
        assert "System Prerequisites Doctor" in doctor.stdout.splitlines()[0], doctor.stdout
        assert "    WireGuard driver: OK (wireguard-nt)\n" in doctor.stdout, doctor.stdout
        assert re.search(r"\n     WireGuard tools: OK \(v[0-9.]+\)\n", doctor.stdout), doctor.stdout

        # The agent runs its own executable for the report.
        reply = node.call("Daemon.RunDoctor", wait=40)
        assert reply.returncode == 0, reply.stderr
        report = json.loads(reply.stdout)["Report"]
        assert "System Prerequisites Doctor" in report and "    WireGuard driver: OK (wireguard-nt)\n" in report, report

        before = datetime.datetime.now(datetime.timezone.utc)
        sent = cli("doctor", "send")
        assert sent.returncode == 0, sent.stderr
        lines = sent.stdout.splitlines()
        assert lines[0] == "Running lumarest doctor..."
        m = re.fullmatch(r"Sending the doctor report \((\d+) KB gzipped\) as (\S+)", lines[1])
        assert m, sent.stdout
        name = m.group(2)
        # Node, build (the configuration's, else this program's build number), the time in UTC.
        stamps = {t.strftime("%y%m%d.%H%M") for t in (before, datetime.datetime.now(datetime.timezone.utc))}
        nm = re.fullmatch(rf"{node.node_id}-([A-Za-z0-9._-]+)-(\d{{6}}\.\d{{4}})\.doctor\.txt\.gz", name)
        assert nm and nm.group(2) in stamps, name
        build = nm.group(1)
        put = central.requests(DROP)[-1]
        assert lines[2] == f"Drop server: received {name} ({len(put.body)} bytes)", sent.stdout
        assert put.method == "PUT" and put.secure and put.headers["Content-Type"] == "application/gzip"
        assert put.headers["User-Agent"].startswith("Lumarest-Client/") and "Authorization" not in put.headers
        body = gzip.decompress(put.body).decode()
        assert "System Prerequisites Doctor" in body and "WireGuard driver" in body, body

        log_sent = cli("log", "send", "40")
        assert log_sent.returncode == 0, log_sent.stderr
        m = re.fullmatch(r"Sending (\d+) lines \(\d+ KB gzipped\) as (\S+)\nDrop server: received (\S+) \(\d+ bytes\)\n",
                         log_sent.stdout)
        assert m and m.group(2) == m.group(3) and m.group(2).endswith(".log.gz"), log_sent.stdout
        assert m.group(2).startswith(f"{node.node_id}-{build}-"), log_sent.stdout
        uploaded = gzip.decompress(central.requests(DROP)[-1].body).decode()
        up_lines = uploaded.splitlines()
        assert len(up_lines) == int(m.group(1)) and 0 < len(up_lines) <= 40, uploaded
        log_now = host.agent_log()
        assert all(line in log_now for line in up_lines), uploaded

        assert cli("log", "send", "abc").stderr.startswith('Error: log send: expected a line count, got "abc"\n')
        assert len(central.drops()) == 2

        private = cfg["Wireguard"]["PrivateKey"]
        for upload_name, data in central.drops():
            text = data.decode(errors="replace")
            for secret in (f"tok-{node.name}", private, WEBHOOK_KEY):
                assert secret not in text, (upload_name, secret)
    finally:
        node.stop()


def _rows(text):
    return {line.split(": ", 1)[0].strip(): line.split(": ", 1)[1] for line in text.splitlines() if line[:20].strip()
            and len(line) > 22 and line[20:22] == ": "}


@pytest.mark.time_limit(90)
def test_doctor_rows_in_a_bare_host_without_and_with_a_stand_in_agent(mlab, agent_bin):
    host = mlab.add_host("bare")
    for tool in ("wireguard.exe", "wg.exe"):
        os.remove(os.path.join(host.win.install_dir, tool))
    with open(os.path.join(host.win.install_dir, "WinDivert.dll"), "w") as f:
        f.write("x")
    os.makedirs(host.win.data_dir, exist_ok=True)
    with open(os.path.join(host.win.data_dir, "config.json"), "w") as f:
        json.dump({"NodeID": "n-bare", "Wireguard": {"MTU": 1500}}, f)
    host.win.script("netsh.exe", args=["interface", "ipv4", "show", "interface", "lwg0"],
                    stdout="Interface lwg0 Parameters\n----\nLink MTU                           : 1420 bytes\n")

    down = host.run([agent_bin, "doctor"], env={"LUMAREST_PIPE_DIR": os.path.join(host.dir, "nopipes")})
    assert down.returncode == 0, down.stderr
    rows = _rows(down.stdout)
    assert rows["WireGuard driver"] == "MISSING" and rows["WireGuard tools"] == "MISSING", down.stdout
    assert rows["Firewall"] == "INCOMPLETE (WinDivert)", down.stdout
    assert rows["Tunnel MTU"] == "1420 on lwg0, config asks 1280 (config)", down.stdout
    assert not {"Relay host", "NAT port", "TLS fallback"} & set(rows), down.stdout
    assert down.stdout.count("  - Install WireGuard from ") == 2, down.stdout
    assert ("  - Tunnel MTU on lwg0 is 1420, config asks for 1280 - restart the tunnel or run: lumarest mtu 1500\n"
            in down.stdout), down.stdout
    assert down.stdout.endswith("\n\n") and "All required dependencies installed!" not in down.stdout

    # Down for 75 s: shown to the nearest minute.
    failing = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=75)).isoformat()
    agent = FakeAgent(host, agent_bin, {
        "Daemon.GetRelayStatus": {"reply": {"Relays": json.dumps([
            {"name": "relay-b", "endpoint": "198.51.100.7:4000", "ok": False, "failingSince": failing}])}},
        "Daemon.GetTLSTunnel": {"reply": {"Mode": "auto", "RelayHost": False, "Serving": False, "Endpoint": "",
                                          "Legs": "hub   hub-1: connected, leg on UDP (wss://hub.test/tls)"}},
        "Daemon.GetLocalEndpoint": {"reply": {"PublicPort": 51820, "Observed": "198.51.100.4:51820", "Pinned": False}},
    })
    up = host.run([agent_bin, "doctor"], env=agent.env)
    assert up.returncode == 0, up.stderr
    rows = _rows(up.stdout)
    assert rows["Relay host"] == "UNREACHABLE (relay-b at 198.51.100.7:4000, no answer for 1m0s)", up.stdout
    assert rows["NAT port"] == "kept (51820)", up.stdout
    assert rows["TLS fallback"] == "auto" and rows["TLS leg"] == "hub hub-1: connected, leg on UDP (wss://hub.test/tls)"
    assert "  - This device cannot reach the relay host relay-b at 198.51.100.7:4000, so devices it\n" in up.stdout
    assert agent.requests() == ["Daemon.GetRelayStatus", "Daemon.GetTLSTunnel", "Daemon.GetLocalEndpoint",
                                "Daemon.GetTLSTunnel"]
