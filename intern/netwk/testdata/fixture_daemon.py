"""Start and stop of a loopback test server as a daemon: `SCRIPT start DIR` forks the server, which
writes DIR/port once it listens; `SCRIPT stop DIR` ends it by the pid in DIR/pid."""

import os
import signal
import sys
import time


def run(serve, prepare=None):
    cmd, d = sys.argv[1], os.path.abspath(sys.argv[2])
    if cmd == "stop":
        try:
            with open(os.path.join(d, "pid")) as f:
                os.kill(int(f.read()), signal.SIGTERM)
        except (OSError, ValueError):
            pass
        return 0
    os.makedirs(d, exist_ok=True)
    for name in ("port", "pid"):
        if os.path.exists(os.path.join(d, name)):
            os.remove(os.path.join(d, name))
    if prepare:
        prepare(d)
    pid = os.fork()
    if pid == 0:
        os.setsid()
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        serve(d)
        os._exit(0)
    with open(os.path.join(d, "pid"), "w") as f:
        f.write(str(pid))
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if os.path.exists(os.path.join(d, "port")):
            return 0
        time.sleep(0.05)
    os.kill(pid, signal.SIGTERM)
    return 1
