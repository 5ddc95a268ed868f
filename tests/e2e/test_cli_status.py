"""The network status screen against a stopped agent, against the scripted stand-in agent, and against
the real agent with its tunnel up."""

import base64
import json
import os
import signal
import subprocess
import time

import pytest

from testing.central.central import CONFIG
from testing.lab import netns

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


# ---- the real agent, its tunnel up on real wireguard-go, a real hub on the far side of a link

def _wg_key():
    return subprocess.run(["/usr/bin/wg", "genkey"], check=True, capture_output=True, text=True).stdout.strip()


def _wg_pub(private):
    return subprocess.run(["/usr/bin/wg", "pubkey"], input=private, check=True, capture_output=True,
                          text=True).stdout.strip()


def _start_hub(hub, private, agent_public, agent_ip):
    """Plain wireguard-go on the hub host, knowing the agent as its one peer."""
    proc = hub.spawn(["/usr/bin/wireguard-go", "-f", "lwg0"], tag="hub-wg")
    netns.wait_until(lambda: os.path.exists(os.path.join(hub.win.wireguard_run_dir, "lwg0.sock")), 10,
                     "the hub's WireGuard device")
    key_file = os.path.join(hub.dir, "hub.key")
    with open(key_file, "w") as f:
        f.write(private + "\n")
    for argv in (["wg", "set", "lwg0", "private-key", key_file, "listen-port", "51820",
                  "peer", agent_public, "allowed-ips", f"{agent_ip}/32"],
                 ["ip", "address", "add", "10.77.0.1/16", "dev", "lwg0"],
                 ["ip", "link", "set", "lwg0", "up"]):
        r = hub.run(argv)
        assert r.returncode == 0, f"{argv}: {r.stdout}{r.stderr}"
    return proc


def _rpc(host, pipes, method):
    tool = os.path.join(os.environ.get("LUMAREST_BIN_DIR", ""), "lumarest-rpc-call")
    if not os.access(tool, os.X_OK):
        pytest.fail(f"the test client is not built ({tool})")
    r = host.run([tool, method], env={"LUMAREST_PIPE_DIR": pipes}, timeout=30)
    assert r.returncode == 0, f"{method}: {r.stderr}"
    return r.stdout


@pytest.mark.time_limit(180)
def test_real_agent_after_a_sync_lists_its_peers_and_keeps_its_secrets(lab, agent_bin):
    host = lab.add_host("desk")
    hub = lab.add_host("hub")
    _, hub_ip = lab.link(host, hub, subnet="192.168.77")
    central = lab.start_central()

    agent_private, hub_private = _wg_key(), _wg_key()
    agent_public, hub_public = _wg_pub(agent_private), _wg_pub(hub_private)
    peer_a, peer_b = _wg_pub(_wg_key()), _wg_pub(_wg_key())
    token = "tok-status-e2e-5d1c"
    os.makedirs(host.win.data_dir, exist_ok=True)
    with open(os.path.join(host.win.data_dir, "config.json"), "w") as f:
        json.dump({"Authenticated": True, "AuthToken": token, "Username": "alice@example.test",
                   "GUID": "7d2f5a10-3c4b-4e8f-9a21-6b5c4d3e2f10", "ConfigServer": "https://central.lumarest.test",
                   "Wireguard": {"PrivateKey": agent_private, "PublicKey": agent_public}}, f)
    central.on(CONFIG, {
        "AccountID": "acct-status",
        "Wireguard.Network": "10.77.0.0/16",
        "Wireguard.Self": {"NodeID": "n-self", "Name": "desk", "SecureIP": "10.77.0.2",
                           "PrivateDNS": "desk.alice.lumarest.test"},
        "Wireguard.Servers": [{"Name": "hub-1", "NodeID": "h1", "Endpoint": f"{hub_ip}:51820",
                               "PublicKey": hub_public, "AllowedIPs": "10.77.0.1/32"}],
        "Wireguard.Peers": [
            {"NodeID": "n-a", "Name": "laptop", "PublicKey": peer_a, "SecureIP": "10.77.0.3",
             "PrivateDNS": "laptop.alice.lumarest.test", "Endpoint": "192.0.2.3:51820"},
            {"NodeID": "n-b", "Name": "nas", "Description": "Storage", "PublicKey": peer_b, "SecureIP": "10.77.0.4",
             "PrivateDNS": "nas.alice.lumarest.test", "Endpoint": "192.0.2.4:51820"},
        ],
    })
    _start_hub(hub, hub_private, agent_public, "10.77.0.2")

    pipes = os.path.join(host.dir, "pipes")
    os.makedirs(pipes, exist_ok=True)
    agent = host.agent(["run"], env={"LUMAREST_PIPE_DIR": pipes})
    try:
        central.wait_for(CONFIG, 1, timeout=60)

        # The sync brought the tunnel up and put the hub on it (the peers join the device once the
        # connection check has placed them); the hub answers the agent's handshake.
        def hub_handshake():
            r = host.run(["wg", "show", "lwg0", "latest-handshakes"])
            times = dict(line.split() for line in r.stdout.splitlines() if line.strip()) if r.returncode == 0 else {}
            return int(times.get(hub_public, "0")) > 0
        netns.wait_until(hub_handshake, 60, "a handshake between the agent and the hub")

        status = host.run([agent_bin, "status"], env={"LUMAREST_PIPE_DIR": pipes}, timeout=60)
        assert status.returncode == 0, status.stderr
        assert status.stderr == ""
        lines = status.stdout.split("\n")
        # The stand-in service is no production server: the account carries the " (alt)" suffix.
        assert lines[0] == heading((title(), "Account: alice@example.test (alt)"))
        assert lines[2] == state_line("Running", "Running", "Online"), status.stdout
        rows = [l for l in lines if ".alice.lumarest.test" in l]
        # This device is up (tunnel running, a hub configured); the peers follow in the agent's order with
        # their connection labels: nothing has tested them yet.
        assert rows == [f"{'desk (this device)':<32}{'desk.alice.lumarest.test':>41}{'ok':>7}",
                        f"{'laptop':<32}{'laptop.alice.lumarest.test':>41}{'?':>7}",
                        f"{'Storage':<32}{'nas.alice.lumarest.test':>41}{'?':>7}"], status.stdout

        # The whole state through the test client: the hub and both peers, from the live device too, and
        # no secret in any form.
        text = _rpc(host, pipes, "Daemon.GetAgentState")
        private_hex = base64.b64decode(agent_private).hex()
        for secret in (agent_private, private_hex, token):
            assert secret not in text
        state = json.loads(text)
        assert state["AuthToken"] == ""
        assert not state["Config"].get("AuthToken")
        assert not state["Config"]["Wireguard"].get("PrivateKey")
        assert [s["Name"] for s in state["Config"]["Wireguard"]["Servers"]] == ["hub-1"]
        assert [p["NodeID"] for p in state["Peers"]] == ["n-a", "n-b"]
        assert hub_public in state["WgPeers"]
        assert set(state["WgPeers"]) <= {hub_public, peer_a, peer_b}
        for key, p in state["WgPeers"].items():
            assert p["PublicKey"] == key
            assert not p.get("PresharedKey")
        hub_peer = state["WgPeers"][hub_public]
        assert hub_peer["Endpoint"], hub_peer
        assert hub_peer["AllowedIPs"] == ["10.77.0.1/32"], hub_peer
        assert hub_peer["ReceiveBytes"] > 0, hub_peer
        assert hub_peer["LastHandshakeTime"] and not str(hub_peer["LastHandshakeTime"]).startswith("0001-"), hub_peer
        assert set(state["PeersStatus"]) >= {"n-a", "n-b"}
        # Everything config.json holds that is secret stayed there.
        with open(os.path.join(host.win.data_dir, "config.json")) as f:
            stored = json.load(f)
        assert stored["AuthToken"] == token and stored["Wireguard"]["PrivateKey"] == agent_private

        info_text = _rpc(host, pipes, "Daemon.GetWireGuardInfo")
        assert agent_private not in info_text and private_hex not in info_text
        info = json.loads(info_text)
        assert info["Success"] is True
        [device] = info["Devices"]
        assert (device["Name"], device["Type"], device["PublicKey"]) == ("lwg0", "userspace", agent_public)
        assert hub_public in [p["PublicKey"] for p in device["Peers"]]
        for secret in (agent_private, token):
            assert secret not in host.agent_log()

        # The sync may still move WireGuard's port: the answer agrees with the device once it settles.
        def endpoint_matches():
            endpoint = json.loads(_rpc(host, pipes, "Daemon.GetLocalEndpoint"))
            assert endpoint["Error"] == "", endpoint
            port = host.run(["wg", "show", "lwg0", "listen-port"]).stdout.strip()
            return endpoint["Endpoint"].endswith(":" + port)
        netns.wait_until(endpoint_matches, 30, "the local endpoint on WireGuard's port")
    finally:
        agent.popen.send_signal(signal.SIGINT)
        agent.wait(30)
