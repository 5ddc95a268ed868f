"""The desktop program in a real window: Xvfb, a session bus of its own and the stand-in tray host,
with the stand-in agent. Each scenario runs in desktop_driver.py; these tests check what it saw."""
import json
import os
import shutil
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
REFERENCE = os.path.join(ROOT, "cmd/lumarest-ui/testdata/fixture-window.png")
LOGIN_REFERENCE = os.path.join(ROOT, "cmd/lumarest-ui/testdata/login-window.png")
STATUS_REFERENCE = os.path.join(ROOT, "cmd/lumarest-ui/testdata/status-window.png")
# Renderings differ by a few anti-aliased pixels between runs.
MAX_RMSE = 0.02


def bin_dir():
    d = os.environ.get("LUMAREST_BIN_DIR", "")
    if not d or not os.access(os.path.join(d, "lumarest-ui"), os.X_OK):
        pytest.fail(f"lumarest-ui is not built (LUMAREST_BIN_DIR={d!r})")
    return d


def run(scenario, tmp_path):
    bin_dir()
    for tool in ("xvfb-run", "dbus-run-session", "xdotool", "import", "compare"):
        if not shutil.which(tool):
            pytest.fail(f"{tool} is missing: run scripts/setup")
    cmd = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "dbus-run-session", "--",
           "/usr/bin/python3", os.path.join(HERE, "desktop_driver.py"), scenario, str(tmp_path)]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=240)
    lines = [l for l in p.stdout.splitlines() if l.startswith("{")]
    assert lines, f"driver printed nothing:\n{p.stdout}\n{p.stderr}"
    res = json.loads(lines[-1])
    assert "error" not in res, f"{res['error']}\n--- stderr\n{p.stderr[-4000:]}"
    return res


def page_compare(shot, reference=REFERENCE):
    r = subprocess.run(["compare", "-metric", "RMSE", shot, reference, "null:"], capture_output=True, text=True)
    return float(r.stderr.split("(")[1].split(")")[0])


def test_logged_out_window_tray_second_start_and_quit(tmp_path):
    r = run("logged_out", tmp_path)
    assert r["windows"] == 1
    assert r["size"] == [600, 640]
    assert r["menu"] == ["Close Lumarest", "Quit Lumarest"]
    assert r["stopped_title"] == "Lumarest Network - Agent Stopped"
    assert r["running_title"] == "Lumarest Network - Agent Running"
    assert r["page"] == [
        "shim: loaded",
        "inline script: refused",
        "eval: refused",
        "event before ready: delivered after ready",
        "call: resolved true",
        'failing call: rejected string "argument 1 must be a boolean"',
        'unknown call: rejected "unknown method: NoSuchMethod"',
        "new window: refused",
        "navigation: refused",
    ]
    assert page_compare(r["shot"]) <= MAX_RMSE, f"screenshot {r['shot']} differs from {REFERENCE}"
    assert r["second_exit"] == 1
    assert r["second_seconds"] < 3.5 + r["start_seconds"] + 0.5, r
    assert r["show_seconds"] < 1.5 + 0.5
    assert not r["show_file_left"]
    assert r["windows_after"] == 1
    assert r["quit_exit"] == 0 and r["quit_seconds"] < 2.5
    # The orderly shutdown ran, not the 2-second fallback.
    assert "exiting after 2 s" not in r["log"]


def test_real_front_end_shows_the_login_page_under_its_policy(tmp_path):
    """The compiled-in front end, agent logged out: the login page, painted as the reference shows it;
    the page's own policy refuses eval and refused nothing else (no inline script, no foreign load)."""
    r = run("real_page", tmp_path)
    assert r["size"] == [600, 640]
    assert "Connect to Your Network" in r["text"]
    assert r["eval"] == ["refused"]
    # The one refusal is the probe's own eval.
    assert r["csp"] == ["script-src eval"]
    assert page_compare(r["shot"], LOGIN_REFERENCE) <= MAX_RMSE, f"screenshot {r['shot']} differs from {LOGIN_REFERENCE}"
    assert r["term_exit"] == 0


def test_real_front_end_shows_the_status_page_with_the_agents_peers(tmp_path):
    """Logged in, the window opened from the tray: this device and each peer the agent lists, with the
    reach and alert count it reports, painted as the reference shows them."""
    r = run("status_page", tmp_path)
    assert r["size"] == [600, 640]
    lines = [l.strip() for l in r["text"].splitlines() if l.strip()]
    for shown in ("Ada laptop", "ada-laptop", "Office PC", "office", "edge", "Far box", "far", "3"):
        assert shown in lines, r["text"]
    assert "Tunnels are currently inactive." not in r["text"]
    assert r["csp"] == ["script-src eval"]
    assert page_compare(r["shot"], STATUS_REFERENCE) <= MAX_RMSE, f"screenshot {r['shot']} differs from {STATUS_REFERENCE}"
    assert r["term_exit"] == 0


def test_logged_in_starts_in_the_tray(tmp_path):
    r = run("logged_in", tmp_path)
    assert r["title"] == "Lumarest Network - Agent Running"
    assert r["windows_at_start"] == 0
    assert not r["stale_show_file"]
    assert r["menu_after_open"] == ["Close Lumarest", "Quit Lumarest"]
    assert r["restart_exit"] == 1
    assert not r["restart_show_file"]
    assert r["term_exit"] == 0 and r["term_seconds"] < 2.5


def test_replaced_binary_restarts_into_the_new_one(tmp_path):
    r = run("replace", tmp_path)
    assert r["old_exit"] == 0
    assert r["new_is_other"]
    assert r["windows"] == 1
    assert "binary changed, re-execing" in r["audit"]
    assert "spawned new process pid=" in r["audit"]
    assert r["audit"].count("selfwatch started") == 2
    assert "Already running" not in r["log"]


def test_chromium_loads_the_shim_and_refuses_eval(tmp_path):
    chromium = "/usr/lib/chromium/chromium"
    if not os.access(chromium, os.X_OK):
        pytest.fail("chromium is missing: run scripts/setup")
    src = os.path.join(ROOT, "cmd/lumarest-ui/testdata/fixture-page")
    page = tmp_path / "page"
    shutil.copytree(src, page)
    shutil.copy(os.path.join(ROOT, "cmd/lumarest-ui/app/shell/page-shim.js"), page / "page-shim.js")
    p = subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                        "--disable-background-networking", f"--user-data-dir={tmp_path / 'profile'}",
                        "--dump-dom", f"file://{page / 'index.html'}"], capture_output=True, text=True, timeout=120)
    assert 'data-done="shim: loaded|inline script: refused|eval: refused"' in p.stdout, p.stdout[-2000:]
