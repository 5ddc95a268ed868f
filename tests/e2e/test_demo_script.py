"""The demo's own checks: scripts/demo refuses to start without root before it builds anything, and
testing/demo.py takes a relative --bin-dir as the caller meant it."""

import os
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_the_demo_script_asks_for_root_before_building(tmp_path):
    env = dict(os.environ, LUMAREST_BUILD_ROOT=str(tmp_path / "build"))
    r = subprocess.run(["/usr/sbin/runuser", "-u", "nobody", "--", "bash", os.path.join(REPO, "scripts", "demo")],
                       capture_output=True, text=True, timeout=30, env=env, cwd="/")
    assert r.returncode == 1, r.stdout + r.stderr
    assert "run as root" in r.stderr, r.stderr
    assert not (tmp_path / "build").exists()


@pytest.mark.needs_hosts
@pytest.mark.time_limit(300)
def test_the_demo_runs_with_a_relative_bin_dir(tmp_path):
    bin_dir = os.environ.get("LUMAREST_BIN_DIR", "")
    if not bin_dir:
        pytest.fail("LUMAREST_BIN_DIR not set")
    relative = os.path.relpath(bin_dir, str(tmp_path))
    r = subprocess.run(["/usr/bin/python3", os.path.join(REPO, "testing", "demo.py"), "--bin-dir", relative],
                       capture_output=True, text=True, timeout=280, cwd=str(tmp_path))
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert "Traceback" not in r.stderr
