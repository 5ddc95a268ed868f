"""The host-network queries as the agent makes them inside a test host: the default gateway it stores
for itself, and the Internet check against the stand-in public addresses."""

import json
import os
import signal

import pytest

from testing.central.central import CONFIG
from testing.lab import netns

GUID = "5b1e2f3a-4c5d-4e6f-8a9b-0c1d2e3f4a5b"

REPLY = {
    "AccountID": "acct-hostnet",
    "Wireguard.Network": "10.78.0.0/16",
    "Wireguard.Self": {"NodeID": "n-self", "Name": "desk", "SecureIP": "10.78.0.2"},
}


def seed_config(host):
    os.makedirs(host.win.data_dir, exist_ok=True)
    with open(os.path.join(host.win.data_dir, "config.json"), "w") as f:
        json.dump({"Authenticated": True, "AuthToken": "tok-hostnet", "GUID": GUID,
                   "ConfigServer": "https://central.lumarest.test", "LogLevel": "debug"}, f)


def stored_gateway(host):
    try:
        with open(os.path.join(host.win.data_dir, "config.json")) as f:
            return ((json.load(f).get("Wireguard") or {}).get("Self") or {}).get("Gateway")
    except (OSError, ValueError):
        return None


def start_agent(host):
    pipes = os.path.join(host.dir, "pipes")
    os.makedirs(pipes, exist_ok=True)
    agent = host.agent(["run"], env={"LUMAREST_PIPE_DIR": pipes})
    log = os.path.join(host.win.data_dir, "lumarest.log")
    netns.wait_until(lambda: os.path.exists(log) or not agent.running(), 30, "the agent's start")
    if not agent.running() and "not built yet" in agent.stderr():
        pytest.skip("this build of the agent has no run command yet")
    return agent


@pytest.fixture
def tool():
    path = os.path.join(os.environ.get("LUMAREST_BIN_DIR", ""), "wg-device-tool")
    if not os.path.exists(path):
        pytest.fail(f"wg-device-tool is not built ({path!r})")
    return path


def ask(host, tool, what):
    r = host.run([tool, what], timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    (line,) = [l for l in r.stdout.splitlines() if l.startswith(what + " ")]
    return line.split(" ", 1)[1] if " " in line else ""


def test_the_default_gateway_is_the_namespace_default_route(host, tool):
    assert ask(host, tool, "gateway") == host.gateway_ip
    assert [c["args"] for c in host.win.calls("netsh.exe")][-1] == ["interface", "ipv4", "show", "route"]


def test_the_internet_check_follows_the_public_stand_ins(lab, host, tool):
    assert ask(host, tool, "internet") == "up"
    lab.set_internet(False)
    try:
        assert ask(host, tool, "internet") == "down"
    finally:
        lab.set_internet(True)
    assert ask(host, tool, "internet") == "up"


def test_the_stored_gateway_is_the_namespace_default_route(host, central):
    seed_config(host)
    central.on(CONFIG, REPLY)
    agent = start_agent(host)
    try:
        try:
            netns.wait_until(lambda: stored_gateway(host) == host.gateway_ip, 60, "Self.Gateway in config.json")
        except TimeoutError:
            raise AssertionError(f"Self.Gateway {stored_gateway(host)!r}; log:\n{host.agent_log()[-3000:]}")
        # The answer came from netsh's route table, the first source asked.
        assert any(c["args"][:4] == ["interface", "ipv4", "show", "route"] for c in host.win.calls("netsh.exe"))
    finally:
        agent.popen.send_signal(signal.SIGINT)
        agent.wait(30)


def test_without_internet_the_sync_waits_and_posts_nothing(lab, host, central):
    seed_config(host)
    central.on(CONFIG, REPLY)
    lab.set_internet(False)
    agent = start_agent(host)
    try:
        netns.wait_until(lambda: "sync - no Internet - waiting" in host.agent_log(), 60, "the no-Internet sync")
        assert "check - starting connectivity test" in host.agent_log()
        assert not central.requests(CONFIG)
        lab.set_internet(True)
        central.wait_for(CONFIG, 1, timeout=90)
        assert "check - success via 1.1.1.1:53 in " in host.agent_log()
    finally:
        agent.popen.send_signal(signal.SIGINT)
        agent.wait(30)
