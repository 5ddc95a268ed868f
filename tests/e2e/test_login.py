"""Login, enrolment by invitation and the server's commands, against the real agent in a test host and
the stand-in central service: what the service receives, and what lands in config.json."""

import json
import os
import signal

import pytest

from testing.central.central import CONFIG, LOGIN, TERMINATE
from testing.lab import netns

GUID = "3f2c6a1e-8b7d-4c55-9a10-2b3c4d5e6f70"
SERVER = "https://central.lumarest.test"


def write_config(host, **fields):
    os.makedirs(host.win.data_dir, exist_ok=True)
    cfg = {"GUID": GUID, "GUIDStored": True, "ConfigServer": SERVER, "LogLevel": "debug"}
    cfg.update(fields)
    with open(os.path.join(host.win.data_dir, "config.json"), "w") as f:
        json.dump(cfg, f)
    host.win.registry_set("HKEY_LOCAL_MACHINE\\SOFTWARE\\Corbelwick", "GUID", GUID)


def read_config(host):
    with open(os.path.join(host.win.data_dir, "config.json")) as f:
        return json.load(f)


class Agent:
    """The agent running in a host, with a request client on its pipe folder."""

    def __init__(self, host, agent_bin, env=None):
        self.host = host
        self.pipes = os.path.join(host.dir, "pipes")
        os.makedirs(self.pipes, exist_ok=True)
        self.rpc_bin = os.path.join(os.path.dirname(agent_bin), "lumarest-rpc-call")
        if not os.access(self.rpc_bin, os.X_OK):
            pytest.fail(f"the request client is not built ({self.rpc_bin})")
        self.proc = host.agent(["run"], env=dict(env or {}, LUMAREST_PIPE_DIR=self.pipes))
        netns.wait_until(lambda: self.call("Daemon.Version", check=False)[0] == 0, 60, "the agent's request server")

    def call(self, method, args=None, check=True):
        argv = [self.rpc_bin, "--timeout", "20", method] + ([json.dumps(args)] if args is not None else [])
        r = self.host.run(argv, env={"LUMAREST_PIPE_DIR": self.pipes}, timeout=60)
        if check:
            assert r.returncode == 0, f"{method}: {r.stderr}"
            return json.loads(r.stdout)
        return r.returncode, r.stdout, r.stderr

    def stop(self):
        self.proc.popen.send_signal(signal.SIGINT)
        self.proc.wait(30)


@pytest.fixture
def agent_factory(host, agent_bin):
    started = []

    def start(env=None):
        a = Agent(host, agent_bin, env)
        started.append(a)
        return a
    yield start
    for a in started:
        if a.proc.running():
            a.stop()


def test_a_login_stores_the_token_and_a_download_follows_at_once(host, central, agent_factory):
    write_config(host, Authenticated=False)
    central.on(LOGIN, {"Username": "alice", "AuthToken": "t1"})
    agent = agent_factory()
    assert central.requests(CONFIG) == [], "a device that is not logged in does not sync"

    reply = agent.call("Daemon.LoginCentral", {"Username": "Alice", "Password": "pw"})
    login = central.requests(LOGIN)
    assert len(login) == 1
    assert login[0].method == "POST" and login[0].secure
    assert login[0].json == {"Password": "pw", "Username": "Alice"}
    assert reply["Authenticated"] is True
    assert reply["Username"] == "alice"
    assert reply["AuthToken"] == "", "the token never leaves the agent"
    assert read_config(host)["Authenticated"] is True
    # The login's sync request: the download follows without waiting for the interval.
    req = central.wait_for(CONFIG, 1, timeout=10)[0]
    assert req.json["AuthToken"] == "t1"
    assert req.path == f"/api/client/get/config/{GUID}"

    outcome = agent.call("Daemon.LoginOutcome")
    assert set(outcome) >= {"SyncedAt", "LogoutReason", "LoginNote", "LoginNewDevice"}
    log = host.agent_log()
    for secret in ('"pw"', " pw", '"t1"', " t1", "=t1"):
        assert secret not in log, secret


def test_refused_login_and_server_failure(host, central, agent_factory):
    write_config(host, Authenticated=False)
    agent = agent_factory()
    central.on(LOGIN, {"Error": "bad password"})
    assert agent.call("Daemon.LoginCentral", {"Username": "a", "Password": "x"})["Authenticated"] is False
    central.on(LOGIN, {"Error": "", "Username": "a", "AuthToken": ""})
    rc, _, err = agent.call("Daemon.LoginCentral", {"Username": "a", "Password": "x"}, check=False)
    assert rc == 1 and "login failed" in err
    from testing.central.central import Reply
    central.on(LOGIN, Reply(status=503))
    rc, _, err = agent.call("Daemon.LoginCentral", {"Username": "a", "Password": "x"}, check=False)
    assert rc == 1 and "server returned status 503" in err
    assert read_config(host)["Authenticated"] is False


def test_an_invitation_in_the_environment_enrols_the_device(host, central, agent_factory):
    write_config(host, Authenticated=False)
    central.on(LOGIN, {"Username": "inv@example.test", "AuthToken": "t-inv", "Nodename": "desk-7"})
    agent_factory(env={"LUMAREST_INVITE": " code-1 "})
    req = central.wait_for(LOGIN, 1, timeout=30)[0]
    assert req.json == {"GUID": GUID, "Invite": "code-1"}
    central.wait_for(CONFIG, 1, timeout=15)
    cfg = read_config(host)
    assert cfg["Authenticated"] is True and cfg["InviteName"] == "desk-7"


def test_terminate_and_logout_commands(host, central, agent_factory):
    write_config(host, Authenticated=True, AuthToken="tok-e2e", Username="bob")
    central.on(CONFIG, [{"Error": "expired", "Commands": {"logout": True}}])
    agent = agent_factory()
    central.wait_for(CONFIG, 1, timeout=30)
    netns.wait_until(lambda: read_config(host).get("LogoutReason") == "expired", 15, "the logout in config.json")
    cfg = read_config(host)
    assert cfg["Authenticated"] is False
    assert cfg["Username"] == "bob", "a logout keeps the stored credentials"

    # Logged in again, the next reply terminates the membership.
    central.on(CONFIG, {"Commands": {"Terminate": True}})
    central.on(LOGIN, {"Username": "bob", "AuthToken": "tok-2"})
    agent.call("Daemon.LoginCentral", {"Username": "bob", "Password": "pw"})
    ack = central.wait_for(TERMINATE, 1, timeout=30)[0]
    assert ack.json == {"Username": "bob", "AuthToken": "tok-2", "GUID": GUID}
    assert "Authorization" not in ack.headers
    netns.wait_until(lambda: read_config(host).get("AuthToken", "x") == "", 15, "the termination in config.json")
    assert read_config(host)["Authenticated"] is False


def test_a_new_registry_identity_makes_a_new_device(host, central, agent_factory):
    write_config(host, Authenticated=True, AuthToken="tok-e2e", Username="bob", AccountID="acct-1",
                 Wireguard={"PublicKey": "old-public", "PrivateKey": "b2xkLXByaXZhdGUtb2xkLXByaXZhdGUtb2xkLXByaXY="})
    new_guid = "9d1c2b3a-4e5f-4a6b-8c7d-0e1f2a3b4c5d"
    host.win.registry_set("HKEY_LOCAL_MACHINE\\SOFTWARE\\Corbelwick", "GUID", new_guid.upper())
    data = host.win.data_dir
    for name in ("peer-state.json", "alerts.json", "host-cache.json"):
        with open(os.path.join(data, name), "w") as f:
            f.write("{}\n")
    agent_factory()
    req = central.wait_for(CONFIG, 1, timeout=60)[0]
    assert req.path == f"/api/client/get/config/{new_guid}"
    assert req.json["AuthToken"] == "tok-e2e"
    assert req.json["PublicKey"] not in ("", "old-public")
    cfg = read_config(host)
    assert cfg["GUID"] == new_guid and cfg["GUIDStored"] is True
    assert cfg["ConfigServer"] == SERVER and cfg["Username"] == "bob"
    assert not os.path.exists(os.path.join(data, "alerts.json"))
    assert os.path.exists(os.path.join(data, "host-cache.json"))
    assert os.path.exists(os.path.join(data, "lumarest.log")), "the live log stays"


def test_a_proposed_config_server_is_adopted_only_after_its_ping(host, central, agent_factory):
    from testing.central.central import PING
    write_config(host, Authenticated=True, AuthToken="tok-e2e", Username="bob")
    proposed = SERVER + ":443"
    state = {"propose": False}
    central.on(CONFIG, lambda req: {"ConfigServer": proposed if state["propose"] else "ftp://h"})
    central.on(PING, [{"status": "ok", "service": "x"}, {"status": "ok", "service": "lumarest-config"}])
    agent_factory()
    central.wait_for(CONFIG, 1, timeout=30)
    host.wait_for_log(r"ConfigServer validation failed: ConfigServer must use http or https scheme, got: ftp", 15)
    assert central.requests(PING) == [], "an ftp address is refused without any request"
    assert read_config(host)["ConfigServer"] == SERVER

    # Later replies propose a server whose first ping names another service, then the right one.
    state["propose"] = True
    ping = central.wait_for(PING, 1, timeout=60)[0]
    assert ping.json == {"type": "client", "guid": GUID}
    host.wait_for_log(r"ConfigServer validation failed: invalid service identifier: x", 15)
    central.wait_for(PING, 2, timeout=60)
    netns.wait_until(lambda: read_config(host)["ConfigServer"] == proposed, 15, "the adopted server in config.json")


def test_an_unreadable_config_is_kept_aside_at_start(host, central, agent_factory):
    os.makedirs(host.win.data_dir, exist_ok=True)
    path = os.path.join(host.win.data_dir, "config.json")
    with open(path, "w") as f:
        f.write('{"GUID": "broken')
    agent_factory()
    host.wait_for_log(r"could not be read; kept it as .*config\.json\.corrupt and saved the defaults", 30)
    with open(path + ".corrupt") as f:
        assert f.read() == '{"GUID": "broken'
    cfg = read_config(host)
    assert cfg["Authenticated"] is False and cfg["GUIDStored"] is True
