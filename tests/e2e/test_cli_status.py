"""The network status screen against a stopped agent and against the scripted stand-in agent."""

import json
import os
import time

import pytest

TITLE_RE = r"^Lumarest Client Status v\S+  b\S+ *Account: .*$"


def fake_agent_bin(agent_bin):
    path = os.path.join(os.path.dirname(agent_bin), "lumarest-fake-agent")
    if not os.access(path, os.X_OK):
        pytest.fail(f"the stand-in agent is not built ({path})")
    return path


def heading(title_account):
    title, account = title_account
    return f"{title:<45}{account:>35}"


def state_line(agent, tunnels, internet):
    return f" {'Agent: ':>13}{agent:<13}{'Tunnels: ':>13}{tunnels:<13}{'Internet: ':>13}{internet:<13}"


def title():
    return "Lumarest Client Status v1.3.4  b261113.1125"


class FakeAgent:
    """The stand-in agent inside a host, serving a script on a pipe folder of the test's own."""

    def __init__(self, host, agent_bin, methods):
        self.host = host
        self.dir = os.path.join(host.dir, "pipes")
        os.makedirs(self.dir, exist_ok=True)
        self.env = {"LUMAREST_PIPE_DIR": self.dir}
        script = os.path.join(host.dir, "agent-script.json")
        with open(script, "w") as f:
            json.dump({"methods": methods}, f)
        self.log = os.path.join(host.dir, "agent-requests.jsonl")
        self.proc = host.spawn([fake_agent_bin(agent_bin), "--script", script, "--log", self.log], env=self.env,
                               tag="fake-agent")
        deadline = time.monotonic() + 10
        while "ready" not in self.proc.stdout():
            assert self.proc.running(), self.proc.stderr()
            assert time.monotonic() < deadline, "the stand-in agent did not start"
            time.sleep(0.05)

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line)["method"] for line in f if line.strip()]


def config_text(**fields):
    cfg = {"Username": "", "Authenticated": False, "ConfigServer": "https://api.lumarest.net", "NodeName": "laptop",
           "Wireguard": {"PrivateDNS": "laptop.alice.lumarest.net", "Self": {"SecureIP": "100.64.0.2"}}}
    cfg.update(fields)
    return json.dumps(cfg)


def agent_methods(cfg, tunnel="Running", all_traffic="", peers=None, states=None):
    return {
        "Daemon.GetAppState": {"reply": {"AppState": {"$kind": "AppState", "value": {
            "internet": "Online", "service": "Running", "agent": "Running", "tunnel": tunnel, "sync": "Running",
            "platform": "windows"}}}},
        "Daemon.GetConfig": {"reply": {"config": cfg}},
        "Daemon.GetAllTraffic": {"reply": {"State": all_traffic, "Gateway": "gw1"}},
        "Daemon.GetPeersStateMap": {"reply": {"PeerStateMap": {"$kind": "map[string]PeerState", "value": states or {}}}},
        "Daemon.GetCurrentPeers": {"reply": {"Peers": {"$kind": "[]Peer", "value": peers or []}}},
        "Daemon.Sync": {"reply": {}},
    }


def test_agent_down_shows_the_notice_and_this_device_only(host, agent_bin):
    r = host.run([agent_bin, "status"], env={"LUMAREST_PIPE_DIR": os.path.join(host.dir, "nopipes")})
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    lines = r.stdout.split("\n")
    assert lines[0] == heading((title(), "Account: not authenticated"))
    assert lines[1] == ""
    assert lines[2] == state_line("Stopped", "Stopped", "Online")
    assert lines[3] == ""
    assert lines[4] == "*** Lumarest Agent is not running"
    assert lines[5] == ""
    # Only this device's line follows (the default configuration has no name yet).
    assert lines[6].startswith(" (this device)") and lines[6].endswith("      -") and len(lines[6]) == 80
    assert lines[7:] == [""]


def test_no_words_and_find_show_the_same_screen(host, agent_bin):
    env = {"LUMAREST_PIPE_DIR": os.path.join(host.dir, "nopipes")}
    screens = [host.run([agent_bin] + args, env=env) for args in ([], ["find"], ["FIND"], ["stat"])]
    assert all(r.returncode == 0 for r in screens)
    assert len({r.stdout for r in screens}) == 1


def test_logged_out_agent_asks_for_a_login(host, agent_bin):
    agent = FakeAgent(host, agent_bin, agent_methods(config_text()))
    r = host.run([agent_bin], env=agent.env)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    assert lines[0] == heading((title(), "Account: not authenticated"))
    assert lines[2] == state_line("Running", "Running", "Online")
    assert lines[4] == "*** No account information provided"
    assert lines[5] == "    usage: lumarest login [username]"
    assert lines[6] == ""
    assert lines[7] == f"{'laptop (this device)':<32}{'laptop.alice.lumarest.net':>41}{'-':>7}"
    assert agent.requests() == ["Daemon.GetAppState", "Daemon.GetConfig", "Daemon.GetAllTraffic",
                                "Daemon.GetPeersStateMap", "Daemon.GetCurrentPeers"]


def test_update_notice_peers_and_routes(host, agent_bin):
    cfg = config_text(Username="alice@example.com", Authenticated=True, UpgradeAvailable=True,
                      UpgradeVersion="1.4.0", UpgradeBuild="270101.0900",
                      Routes={"enabled": True, "gateway": "gw1", "routes": [
                          {"dest": "0.0.0.0/0", "enabled": True},
                          {"dest": "10.1.0.0/16", "gateway": "gw2", "enabled": False}]})
    peers = [{"NodeID": "n1", "Name": "server1", "PrivateDNS": "server1.alice.lumarest.net",
              "SecureIP": "100.64.0.9"},
             {"NodeID": "n2", "Name": "phone", "PrivateDNS": "phone.alice.lumarest.net"}]
    states = {"n1": {"ConnectMethod": 1}}
    agent = FakeAgent(host, agent_bin, agent_methods(cfg, all_traffic="home", peers=peers, states=states))
    r = host.run([agent_bin, "status"], env=agent.env)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    assert lines[0] == heading((title(), "Account: alice@example.com"))
    in_container = os.path.exists("/.dockerenv")
    hint = "pull the new image" if in_container else "lumarest upgrade"
    assert lines[4] == f"*** Update available: v1.4.0 b270101.0900 ({hint})"
    assert lines[5] == ""
    assert lines[6] == f"{'laptop (this device)':<32}{'laptop.alice.lumarest.net':>41}{'-':>7}"
    assert lines[7] == f"{'server1':<32}{'server1.alice.lumarest.net':>41}{'ok':>7}"
    assert lines[8] == f"{'phone':<32}{'phone.alice.lumarest.net':>41}{'?':>7}"
    assert lines[9:] == ["", "Routes:",
                         f"{'0.0.0.0/0':<34} -> {'gw1':>35}{'paused':>7}",
                         f"{'10.1.0.0/16':<34} -> {'gw2':>35}{'-':>7}", ""]

    # A search word filters the device lines; the routes stay.
    r = host.run([agent_bin, "find", "server"], env=agent.env)
    lines = r.stdout.split("\n")
    assert [l for l in lines if "alice.lumarest.net" in l] == [f"{'server1':<32}{'server1.alice.lumarest.net':>41}{'ok':>7}"]
    assert "Routes:" in lines


def test_agent_that_does_not_answer_in_time_counts_as_stopped(host, agent_bin):
    methods = agent_methods(config_text())
    methods["Daemon.GetAppState"]["delay_ms"] = 7000
    agent = FakeAgent(host, agent_bin, methods)
    r = host.run([agent_bin, "status"], env=agent.env)
    assert r.returncode == 0, r.stderr
    assert "*** Lumarest Agent is not running" in r.stdout.split("\n")
    assert agent.requests() == ["Daemon.GetAppState"]
