"""Stand-ins for the programs the desktop program starts: the recorder (built as `launch-stub`)
installed under each tool's name in one folder, which goes first on PATH. Each launch is one JSON
line {"tool": name, "args": [...]} in the file named by LAUNCH_STUBS_LOG; `xdg-mime query default
x-scheme-handler/<scheme>` answers from LAUNCH_STUBS_HANDLERS ("http=firefox.desktop,...")."""

import json
import os
import time

TOOLS = ("xdg-open", "xdg-mime", "xfreerdp", "x-terminal-emulator", "xterm", "vlc", "filezilla")


def install(folder, bin_dir, tools=TOOLS):
    recorder = os.path.join(bin_dir, "launch-stub")
    if not os.access(recorder, os.X_OK):
        raise FileNotFoundError(f"the launch stand-in is not built at {recorder!r}")
    os.makedirs(folder, exist_ok=True)
    for tool in tools:
        os.symlink(recorder, os.path.join(folder, tool))
    return folder


def env(folder, log, handlers=None, base_path="/usr/bin:/bin"):
    return {"PATH": folder + ":" + base_path, "LAUNCH_STUBS_LOG": log,
            "LAUNCH_STUBS_HANDLERS": ",".join(f"{k}={v}" for k, v in (handlers or {}).items())}


def launches(log):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [json.loads(line) for line in f if line.strip()]


def wait_for(log, n, timeout=15.0):
    """The recorded launches once at least n have arrived (the stand-ins run on their own)."""
    deadline = time.monotonic() + timeout
    while True:
        got = launches(log)
        if len(got) >= n or time.monotonic() >= deadline:
            return got
        time.sleep(0.05)
