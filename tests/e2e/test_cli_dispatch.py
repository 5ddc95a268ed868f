"""The command line's dispatch as a user sees it: unknown and ambiguous words, the usage text and
its exit status. The agent binary runs only inside a test host."""

import os

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GOLDEN = os.path.join(REPO, "cmd", "lumarest", "screens", "testdata", "usage.txt")


def test_unknown_command(host, agent_bin):
    r = host.run([agent_bin, "xyz"])
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == "Error: unknown command: xyz\nRun 'lumarest help' for usage.\n"


def test_ambiguous_prefix_names_the_candidates(host, agent_bin):
    r = host.run([agent_bin, "st"])
    assert r.returncode == 1
    first = r.stderr.splitlines()[0]
    prefix = "Error: ambiguous command 'st': could be "
    assert first.startswith(prefix), r.stderr
    assert sorted(first[len(prefix):].split(", ")) == ["start", "status", "stop"]
    assert r.stderr.splitlines()[1] == "Run 'lumarest help' for usage."


def test_commands_of_later_issues_fail_plainly(host, agent_bin):
    r = host.run([agent_bin, "vers"])
    assert r.returncode == 1 and "ambiguous command 'vers'" in r.stderr
    # Every command is built now: a unique prefix reaches its command, never the not-built answer.
    r = host.run([agent_bin, "logu"])
    assert "not built yet" not in r.stdout + r.stderr


def test_help_prints_the_usage_text_on_stderr_with_status_2(host, agent_bin):
    with open(GOLDEN, encoding="utf-8") as f:
        golden = f.read()
    for word in ("help", "?", "HELP"):
        r = host.run([agent_bin, word])
        assert r.returncode == 2, word
        assert r.stdout == "", word
        assert r.stderr == golden, word


def test_elevated_command_refused_without_elevation_before_any_request(host, agent_bin):
    # The stand-in agent answers "Daemon.Sync"; a caller that is not elevated never gets that far.
    from test_cli_status import FakeAgent, agent_methods, config_text
    agent = FakeAgent(host, agent_bin, agent_methods(config_text()))
    unprivileged = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
    r = host.run(unprivileged + [agent_bin, "syn"], env=agent.env)
    assert r.returncode == 1
    assert r.stderr == "Error: 'sync' requires elevation (Administrator)\nRun 'lumarest help' for usage.\n"
    assert r.stdout == ""
    assert agent.requests() == []
    # Elevated, the word reaches its row (the sync command itself is not in this build).
    r = host.run([agent_bin, "syn"], env=agent.env)
    assert r.returncode == 1
    assert "requires elevation" not in r.stderr


def test_service_verbs_are_rows_of_the_table(host, agent_bin):
    # "agent" with a prefix, through its row, to the service program's status.
    r = host.run([agent_bin, "agen", "status"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("Agent: "), r.stdout
