"""Small helpers for the host's state folder: JSON files replaced atomically, one lock for all of them."""

import contextlib
import fcntl
import json
import os
import tempfile


def read_json(state_dir, name, default=None):
    try:
        with open(os.path.join(state_dir, name)) as f:
            return json.load(f)
    except FileNotFoundError:
        return default
    except json.JSONDecodeError:
        return default


def write_json(state_dir, name, value):
    fd, tmp = tempfile.mkstemp(dir=state_dir, prefix="." + name)
    with os.fdopen(fd, "w") as f:
        json.dump(value, f, indent=1)
    os.replace(tmp, os.path.join(state_dir, name))


@contextlib.contextmanager
def locked(state_dir):
    # Shims of concurrent tool calls and the test itself all change these files.
    with open(os.path.join(state_dir, ".lock"), "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def append_line(state_dir, name, obj):
    line = json.dumps(obj) + "\n"
    with open(os.path.join(state_dir, name), "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.write(line)
        f.flush()
        fcntl.flock(f, fcntl.LOCK_UN)
