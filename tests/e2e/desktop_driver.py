"""Drives the desktop program in a window test: run it under Xvfb and a session bus of its own,
    xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- /usr/bin/python3 desktop_driver.py SCENARIO OUT
It prints one JSON object with what it saw; the pytest side asserts on it. Every wait has a
deadline; nothing sleeps a fixed time to let something happen."""
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BIN = os.environ["LUMAREST_BIN_DIR"]
TITLE = "The Lumarest Network"
STATUS_REFERENCE = os.path.join(ROOT, "cmd/lumarest-ui/testdata/status-window.png")
LOGIN_REFERENCE = os.path.join(ROOT, "cmd/lumarest-ui/testdata/login-window.png")
# Renderings differ by a few anti-aliased pixels between runs (the tests' tolerance too).
MAX_RMSE = 0.02


def wait_for(what, fn, timeout):
    end = time.monotonic() + timeout
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > end:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(0.05)


class Watcher:
    def __init__(self):
        self.p = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "testing/sni-watcher/sni-watcher.py")],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert json.loads(self.p.stdout.readline()) == {"ready": True}

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return json.loads(self.p.stdout.readline())

    def state(self):
        return self.ask("state")

    def close(self):
        self.p.stdin.close()
        self.p.wait(5)


def agent_script(authenticated, agent_word="Running"):
    state = {
        "Authenticated": authenticated, "AuthToken": "",
        "AppState": {"$kind": "AppState", "value": {"agent": agent_word, "tunnel": "Running"}},
        "Peers": {"$kind": "[]Peer", "value": []},
        "WgPeers": {"$kind": "map[string]DevicePeer", "value": {}},
        "Config": {"$kind": "Config", "value": {"Authenticated": authenticated}},
    }
    return {"methods": {
        "Daemon.GetAgentState": {"reply": state},
        "Daemon.GetLogLevel": {"reply": {"LogLevel": "debug"}},
        "Daemon.WaitForEvent": {"reply": {"Type": "timeout"}, "delay_ms": 1000},
    }}


DNS = "acct.lumarest.net"


def status_script():
    """The stand-in agent logged in, tunnel up, with three peers: direct, local (an EdgeNode) and
    relayed through a gateway, and a few recent alerts."""
    script = agent_script(True)
    state = script["methods"]["Daemon.GetAgentState"]["reply"]
    state["AppState"]["value"]["internet"] = "Online"
    state["Peers"]["value"] = [
        {"NodeID": "acct.ada.2", "Name": "office", "Description": "Office PC", "NodeType": "Client",
         "PrivateDNS": "office." + DNS, "SecureIP": "100.64.0.3", "PreviewPorts": "443, 8080"},
        {"NodeID": "acct.ada.3", "Name": "edge", "NodeType": "EdgeNode", "PrivateDNS": "edge." + DNS,
         "SecureIP": "100.64.0.4", "PreviewPorts": "22"},
        {"NodeID": "acct.ada.4", "Name": "far", "Description": "Far box", "NodeType": "Client",
         "PrivateDNS": "far." + DNS, "SecureIP": "100.64.0.5", "NetworkGateway": True},
    ]
    state["Config"]["value"]["Wireguard"] = {"PrivateDNS": "ada-laptop." + DNS,
                                             "Self": {"Description": "Ada laptop", "NodeType": "Client"}}
    # Direct, local, relayed; the window's cache (hidden) and the agent's live answer agree.
    states = {"$kind": "map[string]PeerState", "value": {
        f"acct.ada.{n}": {"NodeID": f"acct.ada.{n}", "ConnectMethod": method, "IsAlive": True}
        for n, method in ((2, 1), (3, 2), (4, 3))}}
    state["PeersStatus"] = states
    script["methods"].update({
        "Daemon.GetPeersStateMap": {"reply": {"PeerStateMap": states}},
        "Daemon.GetAlerts": {"reply": {"Alerts": {"$kind": "[]Alert", "value": []}, "RecentCount": 3}},
        "Daemon.VDevList": {"reply": {"Devices": []}},
    })
    return script


# Every stand-in agent started, ended when a scenario fails half-way (it holds the test's output open).
AGENTS = []


class Env:
    """program: lumarest-ui, or a window-test build of it (lumarest-ui-fixture serves the test page,
    lumarest-ui-probe the real front end; both copy the page console to standard output)."""

    def __init__(self, out, program="lumarest-ui"):
        self.root = os.path.join(out, "root")
        os.makedirs(self.root)
        for d in ("tmp", "run", "cache", "pipes", "bin", "Program Files", "ProgramData/Lumarest", "AppData", "Windows"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        os.chmod(os.path.join(self.root, "run"), 0o700)
        os.chmod(os.path.join(self.root, "pipes"), 0o755)
        self.env = dict(os.environ)
        self.env.update({
            "ProgramFiles": os.path.join(self.root, "Program Files"),
            "ProgramData": os.path.join(self.root, "ProgramData"),
            "LocalAppData": os.path.join(self.root, "AppData"),
            "SystemRoot": os.path.join(self.root, "Windows"),
            "TMPDIR": os.path.join(self.root, "tmp"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "run"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "LUMAREST_PIPE_DIR": os.path.join(self.root, "pipes"),
            "LUMAREST_APP_PIPE_DIR": os.path.join(self.root, "run"),
            "NO_AT_BRIDGE": "1",
        })
        self.env.pop("LUMAREST_UI_RESTART", None)
        self.exe = os.path.join(self.root, "bin", "lumarest-ui")
        shutil.copy2(os.path.join(BIN, program), self.exe)
        self.stdout = os.path.join(out, "ui-stdout.log")
        self.agent = None

    def start_agent(self, script):
        path = os.path.join(self.root, "agent.json")
        with open(path, "w") as f:
            json.dump(script, f)
        self.agent = subprocess.Popen([os.path.join(BIN, "lumarest-fake-agent"), "--script", path], env=self.env,
                                      stdout=subprocess.PIPE, text=True)
        AGENTS.append(self.agent)
        assert self.agent.stdout.readline().strip() == "ready"

    def stop_agent(self):
        if self.agent:
            self.agent.terminate()
            self.agent.wait(10)
            self.agent = None

    def ui(self, *args, **kw):
        env = dict(self.env)
        env.update(kw.pop("extra_env", {}))
        with open(self.stdout, "a") as f:
            return subprocess.Popen([self.exe, *args], env=env, stdout=f, stderr=subprocess.PIPE, text=True)

    def console(self):
        with open(self.stdout, errors="replace") as f:
            return f.read()

    def ui_log(self):
        try:
            with open(os.path.join(self.root, "tmp", "lumarest-ui.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def audit(self):
        try:
            with open(os.path.join(self.root, "tmp", "lumarest-upgrade-audit.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""


def visible_windows():
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$"], capture_output=True, text=True)
    return [w for w in r.stdout.split() if w]


def geometry(win):
    r = subprocess.run(["xdotool", "getwindowgeometry", "--shell", win], capture_output=True, text=True)
    g = dict(line.split("=", 1) for line in r.stdout.split() if "=" in line)
    return int(g["WIDTH"]), int(g["HEIGHT"])


def clipboard():
    import gi
    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk, Gtk
    return Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or ""


def capture(win, path):
    # A window just mapped may not be viewable yet: no capture, try again.
    if subprocess.run(["import", "-window", win, path], capture_output=True).returncode != 0:
        return 0
    r = subprocess.run(["identify", "-format", "%k", path], capture_output=True, text=True)  # colours used
    return int(r.stdout.strip() or "0")


def rmse(a, b):
    r = subprocess.run(["compare", "-metric", "RMSE", a, b, "null:"], capture_output=True, text=True)
    # "1234.5 (0.0188)": the normalised figure in brackets.
    return float(r.stderr.split("(")[1].split(")")[0])


def screenshot(win, out, like=None):
    """Two captures in a row that agree and are not one colour: the page has painted. With a reference
    picture `like`, until they also match it (a window shown after its page was built may keep its
    old paint a while); the last capture is returned either way, for the test to compare."""
    prev = os.path.join(out, "shot-a.png")
    cur = os.path.join(out, "shot-b.png")
    like = like if like and os.path.exists(like) else None

    def settled():
        colours = capture(win, cur)
        if colours > 8 and os.path.exists(prev) and rmse(prev, cur) == 0.0 and (like is None or rmse(cur, like) <= MAX_RMSE):
            return True
        shutil.copy(cur, prev)
        return False

    try:
        wait_for("two equal, painted captures", settled, 30)
    except TimeoutError:
        if like is None or not os.path.exists(cur):
            raise
    return cur


def exit_code(p, timeout):
    try:
        return p.wait(timeout)
    except subprocess.TimeoutExpired:
        return None


def scenario_logged_out(out):
    env = Env(out, "lumarest-ui-fixture")
    res = {}
    w = Watcher()
    ui = env.ui()
    win = wait_for("the window", lambda: (visible_windows() or [None])[0], 30)
    res["windows"] = len(visible_windows())
    res["size"] = wait_for("600x640", lambda: geometry(win) == (600, 640) and geometry(win), 10)
    wait_for("the tray item", lambda: w.state().get("menu") == ["Close Lumarest", "Quit Lumarest"], 15)
    res["stopped_title"] = wait_for("stopped title", lambda: w.state().get("title") == "Lumarest Network - Agent Stopped"
                                    and w.state()["title"], 15)
    res["menu"] = w.state()["menu"]
    res["page"] = wait_for("the page's results", lambda: "navigation:" in clipboard() and clipboard(), 30).split("\n")
    res["shot"] = screenshot(win, out)
    env.start_agent(agent_script(False))
    res["running_title"] = wait_for("running title", lambda: w.state().get("title") == "Lumarest Network - Agent Running"
                                    and w.state()["title"], 15)
    # Hide through the tray, then a second start: it exits 1 and the first shows its window.
    assert w.ask("click Close Lumarest") == {"clicked": True}
    wait_for("hidden", lambda: not visible_windows(), 10)
    # What starting the program costs here (a sanitizer build on a loaded machine): the 3 s of
    # lock retries come on top.
    t = time.monotonic()
    subprocess.run([env.exe, "build"], env=env.env, capture_output=True, check=True)
    res["start_seconds"] = time.monotonic() - t
    t0 = time.monotonic()
    second = env.ui()
    res["second_exit"] = exit_code(second, 10)
    res["second_seconds"] = time.monotonic() - t0
    t1 = time.monotonic()
    wait_for("shown again", visible_windows, 5)
    res["show_seconds"] = time.monotonic() - t1
    res["show_file_left"] = os.path.exists(os.path.join(env.root, "cache", "lumarest-ui.show"))
    res["windows_after"] = len(visible_windows())
    # Quit from the tray with the window shown: the shutdown runs and the process ends with 0.
    t2 = time.monotonic()
    assert w.ask("click Quit Lumarest") == {"clicked": True}
    res["quit_exit"] = exit_code(ui, 10)
    res["quit_seconds"] = time.monotonic() - t2
    res["log"] = env.ui_log()
    env.stop_agent()
    w.close()
    return res


def scenario_logged_in(out):
    env = Env(out)
    res = {}
    w = Watcher()
    env.start_agent(agent_script(True))
    # A show file left by a crashed start must not pop the window.
    with open(os.path.join(env.root, "cache", "lumarest-ui.show"), "w"):
        pass
    ui = env.ui()
    wait_for("the tray item", lambda: w.state().get("menu") == ["Open Lumarest", "Quit Lumarest"], 20)
    wait_for("the start-up pull", lambda: "Starting PollAgentState()" in env.ui_log() or
             w.state().get("title") == "Lumarest Network - Agent Running", 15)
    res["title"] = wait_for("running title", lambda: w.state().get("title") == "Lumarest Network - Agent Running"
                            and w.state()["title"], 15)
    res["stale_show_file"] = os.path.exists(os.path.join(env.root, "cache", "lumarest-ui.show"))
    res["windows_at_start"] = len(visible_windows())
    assert w.ask("click Open Lumarest") == {"clicked": True}
    wait_for("shown", visible_windows, 10)
    res["menu_after_open"] = w.state()["menu"]
    # A restarted instance that finds the lock taken writes no show file.
    second = env.ui(extra_env={"LUMAREST_UI_RESTART": "1"})
    res["restart_exit"] = exit_code(second, 10)
    res["restart_show_file"] = os.path.exists(os.path.join(env.root, "cache", "lumarest-ui.show"))
    t0 = time.monotonic()
    ui.send_signal(signal.SIGTERM)
    res["term_exit"] = exit_code(ui, 10)
    res["term_seconds"] = time.monotonic() - t0
    res["log"] = env.ui_log()
    env.stop_agent()
    w.close()
    return res


def lock_holder(env):
    """The pid of the process whose lumarest-ui.lock is held, from /proc/locks."""
    st = os.stat(os.path.join(env.root, "run", "lumarest-ui.lock"))
    with open("/proc/locks") as f:
        for line in f:
            parts = line.split()
            if len(parts) > 5 and parts[1] == "FLOCK" and parts[5].endswith(f":{st.st_ino}"):
                return int(parts[4])
    return None


def scenario_replace(out):
    env = Env(out)
    res = {}
    w = Watcher()
    env.start_agent(agent_script(False))
    with open(env.exe + ".old", "w") as f:
        f.write("old build")
    ui = env.ui()
    wait_for("the window", visible_windows, 30)
    old_pid = ui.pid
    wait_for("the old file removed", lambda: not os.path.exists(env.exe + ".old"), 10)
    # An upgrade's replacement: a new file moved over the running one.
    tmp = env.exe + ".new"
    shutil.copy2(os.path.join(BIN, "lumarest-ui"), tmp)
    os.rename(tmp, env.exe)
    res["old_exit"] = exit_code(ui, 90)
    new_pid = wait_for("a new lock holder", lambda: (lock_holder(env) or 0) not in (0, old_pid) and lock_holder(env), 30)
    res["new_is_other"] = new_pid != old_pid
    wait_for("the new window", visible_windows, 30)
    res["windows"] = len(visible_windows())
    res["audit"] = env.audit()
    res["log"] = env.ui_log()
    os.kill(new_pid, signal.SIGTERM)
    wait_for("the new one gone", lambda: lock_holder(env) is None, 10)
    env.stop_agent()
    w.close()
    return res


def probe_reports(console, kind):
    """What the window-test probe reported of one kind ("text", "eval", "csp"), in order."""
    out = []
    for line in console.splitlines():
        if line.startswith('{"probe"'):
            k, v = json.loads(line)["probe"]
            if k == kind:
                out.append(v)
    return out


def page_shown(env, win, out, what, *needles, like=None):
    """The window's size, the page's text once it holds every needle, a settled screenshot, and what
    the probe reported of eval and refusals."""
    res = {"size": wait_for("600x640", lambda: geometry(win) == (600, 640) and geometry(win), 10)}
    res["text"] = wait_for(what, lambda: next((t for t in probe_reports(env.console(), "text")
                                               if all(n in t for n in needles)), None), 30)
    res["shot"] = screenshot(win, out, like)
    res["eval"] = probe_reports(env.console(), "eval")
    res["csp"] = probe_reports(env.console(), "csp")
    return res


def terminate(env, ui, w, res):
    ui.send_signal(signal.SIGTERM)
    res["term_exit"] = exit_code(ui, 10)
    env.stop_agent()
    w.close()
    return res


def scenario_real_page(out):
    """The real front end, agent logged out: the login page."""
    env = Env(out, "lumarest-ui-probe")
    w = Watcher()
    env.start_agent(agent_script(False))
    ui = env.ui()
    win = wait_for("the window", lambda: (visible_windows() or [None])[0], 30)
    # The header paints before the form: two equal captures of the header alone are not the page.
    res = page_shown(env, win, out, "the login page's text", "Connect to Your Network", like=LOGIN_REFERENCE)
    return terminate(env, ui, w, res)


def scenario_status_page(out):
    """The real front end, agent logged in with peers: the window opened from the tray shows the
    status page."""
    env = Env(out, "lumarest-ui-probe")
    w = Watcher()
    env.start_agent(status_script())
    ui = env.ui()
    wait_for("the tray item", lambda: w.state().get("menu") == ["Open Lumarest", "Quit Lumarest"], 20)
    # The tray's title follows the first pull of the agent's state: the window exists by then.
    wait_for("running title", lambda: w.state().get("title") == "Lumarest Network - Agent Running", 15)
    assert w.ask("click Open Lumarest") == {"clicked": True}
    win = wait_for("the window", lambda: (visible_windows() or [None])[0], 15)
    res = page_shown(env, win, out, "the status page with its peers and alerts",
                     "Ada laptop", "Office PC", "Far box", "\n3\n", like=STATUS_REFERENCE)
    return terminate(env, ui, w, res)


if __name__ == "__main__":
    name, out = sys.argv[1], sys.argv[2]
    try:
        result = {"logged_out": scenario_logged_out, "logged_in": scenario_logged_in,
                  "replace": scenario_replace, "real_page": scenario_real_page,
                  "status_page": scenario_status_page}[name](out)
    except Exception as e:  # reported to the test, which prints the log
        result = {"error": f"{type(e).__name__}: {e}"}
    finally:
        for agent in AGENTS:
            if agent.poll() is None:
                agent.kill()
    print(json.dumps(result))
