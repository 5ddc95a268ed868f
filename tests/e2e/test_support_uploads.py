"""The doctor and the support uploads against a real agent: `doctor` prints its report, the agent
answers "Daemon.RunDoctor" from a run of its own executable, and `doctor send` and `log send` arrive at
the drop stand-in over https, named for the device, its build and the time, with no secret in them."""

import datetime
import gzip
import json
import os
import re

import pytest

from nodes import Node
from testing.central.central import CONFIG, DROP
from testing.lab import netns

DROP_BASE = "https://central.lumarest.test/drop/"
WEBHOOK_KEY = "whk-support-5c2e81"


@pytest.mark.time_limit(120)
def test_doctor_and_uploads_reach_the_drop_server(lab, central, agent_bin):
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
    host.win.registry_set("HKEY_LOCAL_MACHINE\\SOFTWARE\\Lumarest", "DropBaseURL", DROP_BASE)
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
