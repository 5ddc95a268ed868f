"""Peer alerts: a peer that the agent announced online and that the hub and the agent lost an hour ago
is reported offline once, after the first-sync grace, to every webhook that wants its device type."""

import json
import os
import signal
import time

import pytest

from testing.central.central import CONFIG
from testing.central.webhooks import Receiver
from testing.lab import netns
from testing.lab import wgkeys

GUID = "5a5a5a5a-1111-4222-8333-444455556666"
PEER = "n-p.acct"
KEY = "e2e-webhook-key"
TOKEN_PATH = "/hooks/e2e-path-token"
GRACE = 120


def _hub_time(t):
    return time.strftime("%Y-%m-%d %H:%M:%S +0000 UTC", time.gmtime(t))


def _rfc3339(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def _syncs(host):
    return sum(1 for line in host.agent_log().splitlines() if "sync - complete - " in line)


@pytest.mark.time_limit(330)
def test_a_lost_peer_is_reported_offline_once(lab, central):
    host = lab.add_host("alrt")
    receiver = Receiver().serve_in_lab(lab)
    https_url, http_url = receiver.urls[1], receiver.urls[0]
    _, public = wgkeys.keypair()
    private, _ = wgkeys.keypair()
    hour_ago = time.time() - 3600
    central.on(CONFIG, {
        "AccountID": "acct-alerts",
        "SyncInterval": 30,
        "Wireguard.Network": "10.77.0.0/16",
        "Wireguard.Self": {"NodeID": "n-self.acct", "Name": "desk", "SecureIP": "10.77.0.2"},
        "Wireguard.Servers": [{"Name": "hub-1", "NodeID": "h1", "Endpoint": "10.99.0.1:51820",
                               "PublicKey": "aHViLWtleS1odWIta2V5LWh1Yi1rZXktaHViLWtleS0=",
                               "SecureIP": "10.77.0.1", "AllowedIPs": "10.77.0.1/32"}],
        "Wireguard.Peers": [{"NodeID": PEER, "Name": "papa", "NodeType": "Client", "PublicKey": public,
                             "SecureIP": "10.77.0.9", "Endpoint": "10.99.0.1:51829",
                             "ConnectedHub": _hub_time(hour_ago)}],
    })

    data = host.win.data_dir
    os.makedirs(data, exist_ok=True)
    pipes = os.path.join(host.dir, "pipes")
    os.makedirs(pipes, exist_ok=True)
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"Authenticated": True, "AuthToken": "tok-alerts", "GUID": GUID,
                   "ConfigServer": "https://central.lumarest.test", "LogLevel": "debug",
                   "Wireguard": {"PrivateKey": private, "ListenPort": "51820"},
                   "Alerts": {"Enabled": True, "Webhooks": [
                       {"URL": https_url + TOKEN_PATH, "Types": "Client", "APIKey": KEY},
                       {"URL": http_url + "/plain", "Types": "client, Server", "APIKey": ""},
                       # A key would cross the network in the clear: never posted.
                       {"URL": http_url + "/keyed", "Types": "Client", "APIKey": KEY},
                       {"URL": http_url + "/servers", "Types": "Server", "APIKey": ""},
                   ]}}, f)
    seeded = time.time()
    with open(os.path.join(data, "peer-state.json"), "w") as f:
        json.dump({"Peers": {PEER: {"NodeID": PEER, "GUID": "99999999-8888-4777-8666-555544443333",
                                    "IsAlive": True, "IsAlivePrev": True, "FirstSync": _rfc3339(seeded),
                                    "LastContact": _rfc3339(hour_ago), "ConnectMethod": 1}}}, f)

    agent = host.agent(["run"], env={"LUMAREST_PIPE_DIR": pipes})
    try:
        posts = receiver.wait_for(2, timeout=GRACE + 120)
        for p in posts:
            assert p.time >= seeded + GRACE - 1, "not before the grace after the first sync"
            assert p.json["Event"] == 2
            assert p.json["Short"] == "n-p disconnected"
            assert p.json["Message"] == "desk lost contact with n-p"
            assert p.json["SourceID"] == "n-self.acct"
            assert p.json["RemoteID"] == PEER and p.json["RemoteName"] == "n-p"
            assert p.headers.get("Content-Type") == "application/json"
            assert p.headers.get("User-Agent", "").startswith("Lumarest-Client/")
            assert p.body.startswith(b'{\n "_id": ')
        by_path = {p.path: p for p in posts}
        assert set(by_path) == {TOKEN_PATH, "/plain"}
        assert by_path[TOKEN_PATH].secure and by_path[TOKEN_PATH].headers.get("X-API-KEY") == KEY
        assert "X-API-KEY" not in by_path["/plain"].headers

        # Two more syncs: no further post, one alert in the store.
        seen = _syncs(host)
        netns.wait_until(lambda: _syncs(host) >= seen + 2, 120, "two more syncs")
        assert len(receiver.requests()) == 2
        with open(os.path.join(data, "alerts.json")) as f:
            alerts = [a for a in json.load(f)["Alerts"] if a["RemoteID"] == PEER]
        assert [a["Event"] for a in alerts] == [2]
        with open(os.path.join(data, "peer-state.json")) as f:
            state = json.load(f)["Peers"][PEER]
        assert state["IsAlivePrev"] is False and state["IsAlive"] is False

        log = host.agent_log()
        assert "peerstate - n-p.acct went offline" in log
        assert "webhook http://central.lumarest.test: an API key needs an https URL" in log
        assert KEY not in log and "e2e-path-token" not in log
    finally:
        agent.popen.send_signal(signal.SIGINT)
        agent.wait(30)
        receiver.close()
