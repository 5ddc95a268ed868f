"""Stops and restarts around the start-up sequence: a stop during the network wait ends the agent at
once and nothing of the start-up follows it; an "agent restart" run by the agent itself (a remote
command) brings the agent back, its child holding none of the agent's ports or files."""

import json
import os
import re
import signal
import time

import state as st
from testing.central.central import CONFIG
from testing.lab import netns

GUID = "7b2e3d4c-5f60-4b71-9d8e-0f1a2b3c4d5e"


def pipes_env(host):
    d = os.path.join(host.dir, "pipes")
    os.makedirs(d, exist_ok=True)
    return {"LUMAREST_PIPE_DIR": d}


def write_config(host, extra=None):
    os.makedirs(host.win.data_dir, exist_ok=True)
    cfg = {"LogLevel": "debug", "GUID": GUID}
    cfg.update(extra or {})
    with open(os.path.join(host.win.data_dir, "config.json"), "w") as f:
        json.dump(cfg, f)


def udp_51810(host):
    return [line for line in host.run(["/usr/bin/ss", "-Hluanp"]).stdout.splitlines() if ":51810 " in line]


def tcp_51820_pids(host):
    out = host.run(["/usr/bin/ss", "-Hltnp"]).stdout
    return {int(p) for line in out.splitlines() if ":51820 " in line for p in re.findall(r"pid=(\d+)", line)}


def without_default_route(host):
    """A host without a default route, in the kernel and in the tools' table."""
    host.run(["/usr/sbin/ip", "route", "del", "default"], check=True)
    st.write_json(host.win.state_dir, "routes.json",
                  [r for r in host.win.read_state("routes.json") if r["dest"] != "0.0.0.0"])


def test_a_stop_during_the_network_wait_ends_the_start_up(host, agent_bin):
    without_default_route(host)
    write_config(host)
    agent = host.agent(["run"], env=pipes_env(host))
    host.wait_for_log(r"waiting for network", timeout=30, proc=agent)
    # Three looks at the route table: some 2-3 s into the wait.
    netns.wait_until(lambda: host.agent_log().count("Waiting for network to start") >= 3, 20, "the network wait")

    agent.popen.send_signal(signal.SIGTERM)
    began = time.monotonic()
    code = agent.wait(30)
    took = time.monotonic() - began
    assert took < 5, f"the stop took {took:.1f}s"
    assert code == 0, agent.stderr()[-2000:]
    log = host.agent_log()
    assert "Lumarest Agent stopped" in log
    assert "Service ready" not in log and "Network not ready after" not in log, log[-3000:]
    assert udp_51810(host) == []
    assert not [p for p in netns._netns_pids(host.netns) if p != host.anchor.pid and netns._alive(p)]


RESTART_REPLY = {
    "AccountID": "acct-restart",
    "Wireguard.Network": "10.79.0.0/16",
    "Wireguard.Self": {"NodeID": "n-self", "Name": "desk", "SecureIP": "10.79.0.2"},
    "Commands": {"RemoteCLI": "agent restart"},
}
PLAIN_REPLY = {k: v for k, v in RESTART_REPLY.items() if k != "Commands"}


def test_an_agent_restart_from_a_remote_command_brings_the_agent_back(host, central, agent_bin):
    write_config(host, {"Authenticated": True, "AuthToken": "tok-restart",
                        "ConfigServer": "https://central.lumarest.test"})
    # Only the first reply asks for the restart.
    central.on(CONFIG, [RESTART_REPLY, PLAIN_REPLY])
    env = pipes_env(host)
    first = host.start_agent_service(env=env)
    host.wait_for_log(r"started: lumarest agent restart \(detached pid=\d+\)", timeout=60)
    try:
        netns.wait_until(lambda: host.agent_log().count("Service ready") >= 2, 60, "the restarted agent")
    except TimeoutError:
        raise AssertionError("\n".join(l for l in host.agent_log().splitlines() if "sync -" not in l and "internet -" not in l)[-6000:] + "\nSERVICE:" + host.service_output()[-2000:] + str(host.win.calls("sc.exe")))
    pid = host.win.service("Lumarest")["pid"]
    assert pid and pid != first and not netns._alive(first)
    netns.wait_until(lambda: tcp_51820_pids(host) == {pid}, 30, "the new agent on TCP 51820")
    log = host.agent_log()
    assert "another Lumarest agent is already running" not in log + host.service_output()
    assert "tok-restart" not in log
    r = host.run([agent_bin, "agent", "stop"], env=env, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
