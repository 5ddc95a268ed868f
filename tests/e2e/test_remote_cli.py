"""A command line sent by the central service in a configuration reply: the allowed command runs as
a detached child of the agent's own executable, its output appended to the agent's log; a refused
one only leaves its rejection line."""

import json
import os
import re
import signal

from testing.central.central import CONFIG
from testing.lab import netns

GUID = "5a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d"

REPLY = {
    "AccountID": "acct-remote",
    "Wireguard.Network": "10.78.0.0/16",
    "Wireguard.Self": {"NodeID": "n-self", "Name": "desk", "SecureIP": "10.78.0.2"},
    "Commands": {"RemoteCLI": "mtu 1400,agent stop"},
}


def test_an_allowed_remote_command_runs_detached_with_its_output_in_the_log(host, central, agent_bin):
    os.makedirs(host.win.data_dir, exist_ok=True)
    with open(os.path.join(host.win.data_dir, "config.json"), "w") as f:
        json.dump({"Authenticated": True, "AuthToken": "tok-remote", "GUID": GUID,
                   "ConfigServer": "https://central.lumarest.test", "LogLevel": "debug"}, f)
    central.on(CONFIG, REPLY)
    pipes = os.path.join(host.dir, "pipes")
    os.makedirs(pipes, exist_ok=True)
    agent = host.agent(["run"], env={"LUMAREST_PIPE_DIR": pipes})
    try:
        central.wait_for(CONFIG, 1, timeout=60)
        host.wait_for_log(r"received 2 command\(s\) from server", timeout=30)
        host.wait_for_log(r"rejected agent command \(only restart allowed\): agent stop", timeout=30)
        host.wait_for_log(r"started: lumarest mtu 1400 \(detached pid=\d+\)", timeout=30)
        # The child is this build's own command line: its answer lands in the agent's log file.
        host.wait_for_log(r"Tunnel MTU: 1400 \(config\)|setting mtu: ", timeout=30)
        log = host.agent_log()
        assert not re.search(r"started: lumarest agent stop", log)
        assert "tok-remote" not in log
    finally:
        agent.popen.send_signal(signal.SIGINT)
        agent.wait(30)
