"""The agent as a service: the instance check, the start-up and shutdown sequences in the console, and the
service verbs against the simulated service control manager."""

import json
import os
import re
import signal
import time

from testing.lab import netns

REFUSAL = ("another Lumarest agent is already running (port 51820 in use) - "
           "stop it with 'lumarest agent stop'")
ENV_KEY = r"HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
EVENT_KEY = r"HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\Application\Lumarest"

LISTENER = """
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind((sys.argv[1], 51820))
s.listen(1)
print("listening", flush=True)
time.sleep(300)
"""


def pipes_env(host):
    d = os.path.join(host.dir, "pipes")
    os.makedirs(d, exist_ok=True)
    return {"LUMAREST_PIPE_DIR": d}


def debug_config(host):
    os.makedirs(host.win.data_dir, exist_ok=True)
    with open(os.path.join(host.win.data_dir, "config.json"), "w") as f:
        json.dump({"LogLevel": "debug"}, f)


def texts(log):
    """The text part of every log line, in order."""
    out = []
    for line in log.splitlines():
        m = re.match(r"^\S+ \[[PFEWIDT]\] [a-z-]+ - (.*)$", line)
        if m:
            out.append(m.group(1))
    return out


def in_order(lines, wanted):
    """Index of each wanted text (a prefix) in lines, each after the one before; fails naming the first miss."""
    at = -1
    for w in wanted:
        nxt = next((i for i in range(at + 1, len(lines)) if lines[i].startswith(w)), None)
        assert nxt is not None, f"{w!r} not found after line {at} in:\n" + "\n".join(lines)
        at = nxt
    return at


def listening(host):
    return host.run(["/usr/bin/ss", "-Hltnux"]).stdout


def test_a_listener_on_port_51820_refuses_the_start(host, agent_bin):
    for address in ("0.0.0.0", "127.0.0.1"):
        other = host.spawn(["/usr/bin/python3", "-c", LISTENER, address], tag="listener")
        netns.wait_until(lambda: "listening" in other.stdout(), 10, "the other listener")
        r = host.run([agent_bin, "run"], env=pipes_env(host), timeout=30)
        assert r.returncode != 0, r.stdout + r.stderr
        assert f"Error: {REFUSAL}" in r.stderr, r.stderr
        assert "Service ready" not in host.agent_log()
        other.stop()


def test_console_run_starts_in_order_and_an_interrupt_shuts_down_in_order(host, agent_bin):
    debug_config(host)
    # A machine path whose variables Windows would never expand.
    host.win.registry_set(ENV_KEY, "Path", r"%SystemRoot%\system32;C:\Tools", "REG_SZ")
    env = pipes_env(host)
    agent = host.agent(["run"], env=env)
    host.wait_for_log(r"Service ready", timeout=30, proc=agent)
    sock = os.path.join(env["LUMAREST_PIPE_DIR"], "lumarest-agent")
    netns.wait_until(lambda: os.path.exists(sock), 10, "the agent's pipe")
    assert sock in listening(host)

    in_order(texts(host.agent_log()), [
        "Lumarest Client v",
        "logging to ",
        "running in console",
        "machine Path was REG_SZ with unexpanded %variables%; rewrote it as REG_EXPAND_SZ, effective after a reboot",
        "System limits check not required on Windows",
        "waiting for network",
        "WireGuard: wireguard-nt (kernel)",
        "Service ready",
    ])
    assert host.win.registry_get(ENV_KEY, "Path")["type"] == "REG_EXPAND_SZ"

    agent.popen.send_signal(signal.SIGINT)
    assert agent.wait(30) == 0, agent.stderr()[-2000:]
    lines = texts(host.agent_log())
    in_order(lines, [
        "Stop() called for Lumarest service",
        "shutdown - system - executing graceful shutdown",
        "RPC server shutdown complete",
        "shutdown - agent - stopped",
        "Lumarest Agent stopped",
    ])
    assert "shutdown - system - received signal interrupt" in lines
    assert "Shutting down gracefully" in lines
    assert not os.path.exists(sock)
    assert listening(host).strip() == "", listening(host)


def test_service_verbs_drive_the_simulated_service_manager(host, agent_bin):
    debug_config(host)
    env = pipes_env(host)

    r = host.run([agent_bin, "install"], env=env, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == ("Installing Lumarest Agent...\nLumarest daemon status is Running\n"
                        "Installation complete.\n"), r.stdout
    svc = host.win.service("Lumarest")
    assert svc["display"] == "Lumarest WireGuard Agent" and svc["start"] == "auto"
    assert svc["binPath"] == f'"{os.path.realpath(agent_bin)}"'
    assert host.win.registry_get(EVENT_KEY, "EventMessageFile")["data"] == r"%SystemRoot%\System32\EventCreate.exe"
    host.wait_for_log(r"Service ready", timeout=30)
    assert "running as service" in texts(host.agent_log())
    assert host.run([agent_bin, "agent", "status"], env=env).stdout == "Agent: Running\n"
    assert "RUNNING" in host.run_tool("sc.exe", ["query", "Lumarest"]).stdout
    first = host.win.service("Lumarest")["pid"]

    r = host.run([agent_bin, "start"], env=env)
    assert r.returncode == 1 and "Error: agent is already running" in r.stderr, r.stdout + r.stderr

    r = host.run([agent_bin, "restart"], env=env, timeout=60)
    assert r.returncode == 0 and r.stdout == "Restarting agent...\nAgent: Running\n", r.stdout + r.stderr
    pid = host.win.service("Lumarest")["pid"]
    assert pid != first and not netns._alive(first)
    netns.wait_until(lambda: texts(host.agent_log()).count("Service ready") == 2, 30, "the restarted service")

    r = host.run([agent_bin, "stop"], env=env, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == "Stopping agent...\nAgent: Stopped\n"
    assert not netns._alive(pid)
    in_order(texts(host.agent_log()), ["Stop() called for Lumarest service", "Lumarest Agent stopped"])

    # Stopping what is stopped fails, and says so.
    r = host.run([agent_bin, "stop"], env=env, timeout=60)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "Error: agent is not running\n" in r.stderr, r.stderr

    r = host.run([agent_bin, "uninstall"], env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == "Uninstalling Lumarest Agent...\nUninstall complete.\n", r.stdout
    assert "Lumarest" not in host.win.services()
    assert host.win.registry_get(EVENT_KEY, "EventMessageFile") is None
    assert "FAILED 1060" in host.run_tool("sc.exe", ["query", "Lumarest"]).stdout