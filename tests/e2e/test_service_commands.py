"""The service commands of the command line on a test host: an enrolled agent installed and started as a
service, then uninstalled while it runs."""

import json
import os

import pytest

from nodes import Node
from testing.central.central import CONFIG
from testing.lab import netns

NETWORK = "10.79.0.0/16"
HUB_KEY = "aHViLWtleS1odWIta2V5LWh1Yi1rZXktaHViLWtleS0="


def firewall_rules(host):
    path = os.path.join(host.win.state_dir, "firewall.json")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [r.get("name", "") for r in json.load(f) or []]


def texts_of(log):
    return [ln.split(" - ", 1)[1] for ln in log.splitlines() if " - " in ln]


def tunnel_up(host):
    return "lwg0" in host.run(["ip", "-br", "link"]).stdout


@pytest.mark.time_limit(180)
def test_uninstall_of_a_running_service_leaves_no_agent_tunnel_or_rule(lab, central, agent_bin):
    host = lab.add_host("svcu")
    node = Node(host, "alpha", "a3333333-3333-4333-8333-333333333333", "10.79.0.2", None, log_level="debug")
    servers = [{"Name": "hub-1", "NodeID": "h1", "Endpoint": "10.99.0.1:51820", "PublicKey": HUB_KEY,
                "SecureIP": "10.79.0.1", "AllowedIPs": "10.79.0.1/32"}]
    central.on(CONFIG, lambda req: node.reply("acct-u", NETWORK, servers, []))
    node.seed()
    env = {"LUMAREST_PIPE_DIR": node.pipes}

    r = host.run([agent_bin, "install"], env=env, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.startswith("Installing Lumarest Agent...\n"), r.stdout
    assert r.stdout.endswith("Lumarest daemon status is Running\nInstallation complete.\n"), r.stdout
    pid = host.win.service("Lumarest")["pid"]
    netns.wait_until(lambda: tunnel_up(host), 60, "the agent's tunnel")
    netns.wait_until(lambda: any(n.startswith("Lumarest") for n in firewall_rules(host)), 60,
                     "the agent's firewall rules")
    assert host.run([agent_bin, "agent", "on"], env=env).stderr.startswith("Error: agent is already running\n")

    # A second install reinstalls the running service.
    r = host.run([agent_bin, "install"], env=env, timeout=90)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == ("Reinstalling Lumarest Agent...\nLumarest Agent reinstalled successfully.\n"
                        "Lumarest daemon status is Running\n"), r.stdout
    assert not netns._alive(pid)
    pid = host.win.service("Lumarest")["pid"]
    netns.wait_until(lambda: tunnel_up(host), 60, "the reinstalled agent's tunnel")

    r = host.run([agent_bin, "uninstall"], env=env, timeout=90)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == "Uninstalling Lumarest Agent...\nStopping Lumarest Agent\nUninstall complete.\n", r.stdout
    assert not netns._alive(pid)
    assert "Lumarest" not in host.win.services()
    assert not tunnel_up(host)
    assert not [n for n in firewall_rules(host) if n.startswith("Lumarest")], firewall_rules(host)
    # The data folder stays.
    assert os.path.exists(os.path.join(host.win.data_dir, "config.json"))

    # Nothing is left for the commands to find.
    assert host.run([agent_bin, "agent"], env=env).stdout == "Agent: Not Installed\n"
    r = host.run([agent_bin, "stop"], env=env)
    assert r.returncode == 0 and r.stdout == "Stopping agent...\nAgent: Unknown\n", r.stdout + r.stderr
    assert "Lumarest Agent is not running" in host.run([agent_bin, "status"], env=env).stdout
    r = host.run([agent_bin, "uninstall"], env=env)
    assert r.returncode == 0 and r.stdout.endswith("Uninstall complete.\n"), r.stdout + r.stderr


@pytest.mark.time_limit(150)
def test_run_exit_ends_after_the_first_sync_and_leaves_the_tunnel_up(lab, central, agent_bin):
    host = lab.add_host("svcx")
    node = Node(host, "alpha", "a4444444-4444-4444-8444-444444444444", "10.79.0.2", None, log_level="debug")
    servers = [{"Name": "hub-1", "NodeID": "h1", "Endpoint": "10.99.0.1:51820", "PublicKey": HUB_KEY,
                "SecureIP": "10.79.0.1", "AllowedIPs": "10.79.0.1/32"}]
    central.on(CONFIG, lambda req: node.reply("acct-x", NETWORK, servers, []))
    node.seed()
    env = {"LUMAREST_PIPE_DIR": node.pipes}

    # The command itself ends: no interrupt is sent.
    r = host.run([agent_bin, "run", "exit"], env=env, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    # The console shows the agent's log between the command's two lines.
    lines = r.stdout.splitlines()
    assert lines[0] == "Running in exit mode - will exit after initial sync (leaving WireGuard running)", r.stdout
    assert lines[-1] == "Agent exited - WireGuard tunnel remains active", r.stdout
    log = host.agent_log()
    assert "exit mode - first sync complete, the agent ends and leaves the WireGuard tunnel up" in log
    assert "shutdown - WireGuard tunnel left running" in log
    assert "Lumarest Agent stopped" in log
    assert len(central.requests(CONFIG)) >= 1

    # The tunnel, its firewall rules and its peers stay, on the configured port and the hub's own
    # endpoint: nothing of the agent's process is needed to carry it.
    assert tunnel_up(host)
    assert [n for n in firewall_rules(host) if n.startswith("Lumarest")], firewall_rules(host)
    assert host.run(["wg", "show", "lwg0", "listen-port"]).stdout.strip() == "51820"
    assert host.run(["wg", "show", "lwg0", "endpoints"]).stdout.split() == [HUB_KEY, "10.99.0.1:51820"]
    routes = host.run(["ip", "-4", "route"]).stdout
    assert "10.79.0.0/16 dev lwg0" in routes, routes
    assert not os.path.exists(os.path.join(node.pipes, "lumarest-agent"))
    # The log's last line is the agent's: nothing of it ran on after the stop.
    assert texts_of(host.agent_log())[-1] == "Lumarest Agent stopped", host.agent_log()[-2000:]
