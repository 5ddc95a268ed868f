"""Who serves the agent's pipe: the command line sends nothing to a server that is not root."""

import json
import os
import shutil
import tempfile
import time

import pytest

from test_cli_status import agent_methods, config_text, fake_agent_bin, state_line

UNPRIVILEGED = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]


def start_stand_in(host, agent_bin, pipes, as_user):
    """The scripted stand-in agent on the pipe folder, run as root or as uid 65534 (folder and log its own)."""
    os.makedirs(pipes, exist_ok=True)
    script = os.path.join(pipes, "agent-script.json")
    with open(script, "w") as f:
        json.dump({"methods": agent_methods(config_text())}, f)
    log = os.path.join(pipes, "agent-requests.jsonl")
    if as_user:
        for path in (pipes, script):
            os.chown(path, 65534, 65534)
    argv = (UNPRIVILEGED if as_user else []) + [fake_agent_bin(agent_bin), "--script", script, "--log", log]
    proc = host.spawn(argv, env={"LUMAREST_PIPE_DIR": pipes}, tag="stand-in")
    deadline = time.monotonic() + 10
    while "ready" not in proc.stdout():
        assert proc.running(), proc.stderr()
        assert time.monotonic() < deadline, "the stand-in agent did not start"
        time.sleep(0.05)
    return log


def requests(log):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [json.loads(line)["method"] for line in f if line.strip()]


@pytest.fixture
def open_dir():
    """A folder every user can reach (the host's own folder may be closed to uid 65534)."""
    d = tempfile.mkdtemp(prefix="lumarest-pipe-identity-")
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def test_a_squatting_server_of_an_ordinary_user_gets_no_request(host, agent_bin, open_dir):
    pipes = os.path.join(open_dir, "squatted")
    log = start_stand_in(host, agent_bin, pipes, as_user=True)
    r = host.run([agent_bin, "status"], env={"LUMAREST_PIPE_DIR": pipes})
    assert r.returncode == 0, r.stderr
    # The screen of an agent that does not answer, and not a byte reached the squatter.
    assert state_line("Stopped", "Stopped", "Online") in r.stdout.split("\n"), r.stdout
    assert requests(log) == []


def test_the_same_server_run_as_root_is_used(host, agent_bin):
    pipes = os.path.join(host.dir, "served")
    log = start_stand_in(host, agent_bin, pipes, as_user=False)
    r = host.run([agent_bin, "status"], env={"LUMAREST_PIPE_DIR": pipes})
    assert r.returncode == 0, r.stderr
    assert state_line("Running", "Running", "Online") in r.stdout.split("\n"), r.stdout
    assert "Daemon.GetAppState" in requests(log)
