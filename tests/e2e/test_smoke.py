"""The agent binary in a test host: start-up messages, and the host gone afterwards whatever happened."""

import os
import re
import time

import pytest

from testing.lab import netns

STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d"


@pytest.mark.parametrize("unset, message", [
    ("SystemRoot", "System32 environment variable is not set"),
    ("ProgramFiles", "ProgramFiles environment variable is not set"),
    ("ProgramData", "ProgramData environment variable is not set"),
    ("LocalAppData", "LocalAppData environment variable is not set"),
])
def test_missing_folder_variable_stops_the_program(host, agent_bin, unset, message):
    r = host.run([agent_bin, "help"], env={unset: None})
    assert r.returncode == 1
    assert re.fullmatch(rf"{STAMP} {message}\n", r.stderr), r.stderr
    assert r.stdout == ""


def test_empty_variable_counts_as_unset(host, agent_bin):
    r = host.run([agent_bin, "help"], env={"SystemRoot": ""})
    assert r.returncode == 1
    assert "System32 environment variable is not set" in r.stderr


def test_unknown_command_prints_error_and_usage_hint(host, agent_bin):
    r = host.run([agent_bin, "no-such-command"])
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert lines[0].startswith("Error: ") and "no-such-command" in lines[0], r.stderr
    assert "Run 'lumarest help' for usage." in lines


def test_run_creates_the_config_in_the_simulated_data_folder(host, central, agent_bin):
    agent = host.agent(["run"], env={"LUMAREST_SERVER": f"http://{netns.CENTRAL_NAME}"})
    config = os.path.join(host.win.data_dir, "config.json")
    netns.wait_until(lambda: os.path.exists(config) or not agent.running(), 20, "config.json or the agent's end")
    assert os.path.exists(config), f"no {config}; stderr: {agent.stderr()[-2000:]}"
    assert agent.running(), agent.stderr()[-2000:]


CONSOLE_LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[[PFEWIDT]?\] ", re.M)


@pytest.mark.parametrize("args", [["agent", "stop"], ["stop"], ["agent", "restart"]])
def test_a_service_verb_without_a_service_says_so_and_logs_nothing(host, agent_bin, args):
    # No agent is installed in a fresh host: the verb ends on the service's status word.
    r = host.run([agent_bin] + args)
    assert not CONSOLE_LOG_LINE.search(r.stdout + r.stderr), r.stdout + r.stderr
    assert r.stdout.endswith("Agent: Unknown\n"), r
    assert r.returncode == 0, r


@pytest.mark.needs_hosts
def test_host_and_its_processes_are_gone_after_a_failing_test(tmp_path, test_ca):
    seen = {}
    with pytest.raises(RuntimeError, match="the test failed"):
        with netns.Lab(str(tmp_path / "lab"), ca=test_ca) as lab:
            h = lab.add_host("doomed")
            sleeper = h.spawn(["/bin/sleep", "300"])
            # A detached service as well: started through the simulated service manager.
            script = os.path.join(h.dir, "svc.sh")
            with open(script, "w") as f:
                f.write("#!/bin/sh\nexec /bin/sleep 300\n")
            os.chmod(script, 0o755)
            assert h.run_tool("sc.exe", ["create", "Doomed", "binPath=", script]).returncode == 0
            assert h.run_tool("sc.exe", ["start", "Doomed"]).returncode == 0
            seen["pids"] = [sleeper.pid, h.win.service("Doomed")["pid"], h.anchor.pid]
            seen["names"] = [h.netns, lab.sink]
            assert all(netns._alive(p) for p in seen["pids"])
            raise RuntimeError("the test failed")
    assert not any(netns._alive(p) for p in seen["pids"]), seen
    listed = netns.sh(netns.IP, "netns", "list").stdout
    assert not any(n in listed for n in seen["names"]), listed
    with open("/proc/self/mounts") as f:
        assert str(tmp_path) not in f.read()


LOG_LINE = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[[PFEWIDT]\] [a-z]+ - .+$"


def test_agent_started_by_the_service_manager_takes_the_service_role(host, agent_bin):
    # The same binary without arguments is the command line (the status screen, agent down);
    # started as a service it logs instead.
    direct = host.run([agent_bin])
    assert direct.returncode == 0 and "Lumarest Agent is not running" in direct.stdout, direct

    host.start_agent_service()
    line = host.wait_for_log(r"(?m)" + LOG_LINE.replace("[a-z]+", "daemon", 1))
    assert re.match(LOG_LINE, line.group(0))
    assert "Run 'lumarest help'" not in host.service_output()
    assert [c for c in host.win.calls("sc.exe") if c["args"][:1] == ["start"]]
