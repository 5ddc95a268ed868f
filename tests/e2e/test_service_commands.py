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
