"""One sync against the stand-in central service: what the agent posts, and how the reply lands in
config.json and peer-state.json."""

import json
import os
import signal

from testing.central.central import CONFIG
from testing.lab import netns

GUID = "3f2c6a1e-8b7d-4c55-9a10-2b3c4d5e6f70"

REPLY = {
    "AccountID": "acct-e2e",
    "Wireguard.Network": "10.77.0.0/16",
    "Wireguard.Self": {"NodeID": "n-self", "Name": "desk", "SecureIP": "10.77.0.2"},
    "Wireguard.Servers": [{"Name": "hub-1", "NodeID": "h1", "Endpoint": "10.99.0.1:51820",
                           "PublicKey": "aHViLWtleS1odWIta2V5LWh1Yi1rZXktaHViLWtleS0=",
                           "AllowedIPs": "10.77.0.1/32"}],
    "Wireguard.Peers": [
        {"NodeID": "n-a", "Name": "laptop", "PublicKey": "cGVlci1hLXBlZXItYS1wZWVyLWEtcGVlci1hLXBlZXI=",
         "SecureIP": "10.77.0.3", "Endpoint": "10.99.0.1:51821"},
        {"NodeID": "n-b", "Name": "nas", "PublicKey": "cGVlci1iLXBlZXItYi1wZWVyLWItcGVlci1iLXBlZXI=",
         "SecureIP": "10.77.0.4", "Endpoint": "10.99.0.1:51822"},
    ],
}


def seed_config(host):
    os.makedirs(host.win.data_dir, exist_ok=True)
    with open(os.path.join(host.win.data_dir, "config.json"), "w") as f:
        json.dump({"Authenticated": True, "AuthToken": "tok-e2e", "GUID": GUID,
                   "ConfigServer": "https://central.lumarest.test", "LogLevel": "debug"}, f)


def test_a_sync_posts_the_device_facts_and_lands_the_reply(host, central, agent_bin):
    seed_config(host)
    central.on(CONFIG, REPLY)
    pipes = os.path.join(host.dir, "pipes")
    os.makedirs(pipes, exist_ok=True)
    agent = host.agent(["run"], env={"LUMAREST_PIPE_DIR": pipes})
    try:
        req = central.wait_for(CONFIG, 1, timeout=60)[0]
        assert req.method == "POST"
        assert req.path == f"/api/client/get/config/{GUID}"
        assert req.secure
        # The credentials travel in the body; there is no Authorization header.
        assert "Authorization" not in req.headers
        assert req.headers.get("Content-Type") == "application/json, charset=UTF-8"
        assert req.headers.get("Accept-Encoding") == "gzip"
        body = req.json
        assert body["AuthToken"] == "tok-e2e"
        assert body["Platform"] == "windows amd64"
        assert body["Version"] == "1.3.4"
        assert body["Build"] == "261113.1125"
        assert body["NodeType"] == "Client"
        assert body["Capabilities"] == "cloak,probe,peerid,ports,coprobe"

        data = host.win.data_dir

        def landed():
            try:
                with open(os.path.join(data, "config.json")) as f:
                    cfg = json.load(f)
                if len(cfg.get("Wireguard", {}).get("Peers") or []) != 2:
                    return False
                # The store is written on its own task, after config.json: wait for both nodes.
                with open(os.path.join(data, "peer-state.json")) as f:
                    return set(json.load(f).get("Peers") or {}) == {"n-a", "n-b"}
            except (OSError, ValueError):
                return False
        netns.wait_until(landed, 30, "the reply in config.json and both nodes in peer-state.json")

        with open(os.path.join(data, "config.json")) as f:
            text = f.read()
        assert not text.endswith("\n")
        cfg = json.loads(text)
        assert cfg["AccountID"] == "acct-e2e"
        hub = cfg["Wireguard"]["Servers"][0]
        assert hub["Name"] == "hub-1" and hub["HostIDPort"] == 51820
        peers = {p["NodeID"]: p for p in cfg["Wireguard"]["Peers"]}
        assert set(peers) == {"n-a", "n-b"}
        for p in peers.values():
            assert p["PersistentKeepalive"] == "25"
            assert p["HostIDPort"] == 51820
        with open(os.path.join(data, "peer-state.json")) as f:
            states = f.read()
        assert states.endswith("\n")
        assert set(json.loads(states)["Peers"]) == {"n-a", "n-b"}
        # The status screen asks the running agent and shows the device record the sync landed.
        status = host.run([agent_bin, "status"], env={"LUMAREST_PIPE_DIR": pipes}, timeout=60)
        assert status.returncode == 0, status.stderr
        assert "Agent: Running" in status.stdout, status.stdout
        assert "desk (this device)" in status.stdout, status.stdout
        # Nothing secret in the log.
        assert "tok-e2e" not in host.agent_log()
    finally:
        agent.popen.send_signal(signal.SIGINT)
        agent.wait(30)
