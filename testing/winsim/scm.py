"""The simulated service control manager of one test host.

The table lives in state/services.json:
  {"<name>": {"name", "display", "binPath", "start": "auto|demand|disabled", "pid": int|null,
              "stopping": bool, "exitCode": int}}
A service runs while its pid is alive; a "builtin" one (RemoteAccess) runs no program and counts as
running from its start until its stop. Processes it starts carry LUMAREST_SCM_SERVICE=<name>, which is
how the agent knows the service manager started it.
"""

import os
import shlex
import signal
import subprocess
import sys
import time

import state as st

STOPPED, START_PENDING, STOP_PENDING, RUNNING = 1, 2, 3, 4
STATE_NAMES = {STOPPED: "STOPPED", START_PENDING: "START_PENDING", STOP_PENDING: "STOP_PENDING",
               RUNNING: "RUNNING"}


class ScmError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


ERR_NOT_EXIST = 1060
ERR_EXISTS = 1073
ERR_NOT_ACTIVE = 1062
ERR_ALREADY_RUNNING = 1056
ERR_DISABLED = 1058

# Services of the system itself: they run no program here, a start only marks them running.
BUILTIN_SERVICES = {
    "RemoteAccess": {"name": "RemoteAccess", "display": "Routing and Remote Access", "binPath": "",
                     "start": "demand", "pid": None, "stopping": False, "exitCode": 0, "builtin": True},
}


def default_table():
    """The table a new host starts with."""
    return {k: dict(v) for k, v in BUILTIN_SERVICES.items()}


def pid_alive(pid):
    if not pid:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0] not in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def in_machine_netns(state_dir):
    """True unless this process sits in a network namespace other than the machine's own (as the host
    recorded it at creation, and pid 1's where it is readable)."""
    host = st.read_json(state_dir, "host.json", {}) or {}
    forbidden = set(host.get("machine_netns") or [])
    try:
        forbidden.add(os.readlink("/proc/1/ns/net"))
    except OSError:
        pass
    try:
        mine = os.readlink("/proc/self/ns/net")
    except OSError:
        return True
    return not forbidden or mine in forbidden


def parse_bin_path(bin_path):
    # Windows command lines quote paths with blanks; backslashes are kept as they are.
    return shlex.split(bin_path.replace("\\", "\\\\"))


class ServiceManager:
    def __init__(self, state_dir):
        self.state_dir = state_dir

    def _load(self):
        return st.read_json(self.state_dir, "services.json", {}) or {}

    def _save(self, table):
        st.write_json(self.state_dir, "services.json", table)

    def _find(self, table, name):
        for k in table:
            if k.lower() == name.lower():
                return k
        raise ScmError(ERR_NOT_EXIST, "The specified service does not exist as an installed service.")

    def state_of(self, svc):
        if svc.get("simulated"):
            return RUNNING  # a tunnel on a host without a namespace: recorded, nothing runs
        if pid_alive(svc.get("pid")):
            return STOP_PENDING if svc.get("stopping") else RUNNING
        if svc.get("starting"):
            return START_PENDING
        return STOPPED

    def list(self):
        table = self._load()
        return {k: dict(v, state=STATE_NAMES[self.state_of(v)]) for k, v in table.items()}

    def query(self, name):
        table = self._load()
        k = self._find(table, name)
        svc = table[k]
        return dict(svc, state=STATE_NAMES[self.state_of(svc)], stateCode=self.state_of(svc))

    def create(self, name, bin_path, display="", start="demand"):
        with st.locked(self.state_dir):
            table = self._load()
            if any(k.lower() == name.lower() for k in table):
                raise ScmError(ERR_EXISTS, "The specified service already exists.")
            table[name] = {"name": name, "display": display or name, "binPath": bin_path, "start": start,
                           "pid": None, "stopping": False, "exitCode": 0}
            self._save(table)

    def config(self, name, **changes):
        with st.locked(self.state_dir):
            table = self._load()
            k = self._find(table, name)
            for key, v in changes.items():
                if v is not None:
                    table[k][key] = v
            self._save(table)

    def delete(self, name):
        with st.locked(self.state_dir):
            table = self._load()
            k = self._find(table, name)
            del table[k]
            self._save(table)

    def register_running(self, name, pid, bin_path="", display=""):
        """Adds or updates a service whose process someone else started (the WireGuard tunnel); without
        a pid the service is only simulated and counts as running until stopped."""
        with st.locked(self.state_dir):
            table = self._load()
            table[name] = {"name": name, "display": display or name, "binPath": bin_path, "start": "demand",
                           "pid": pid, "stopping": False, "exitCode": 0, "simulated": pid is None}
            self._save(table)

    def start(self, name, extra_args=()):
        with st.locked(self.state_dir):
            table = self._load()
            k = self._find(table, name)
            svc = table[k]
            if svc.get("builtin"):
                if self.state_of(svc) != STOPPED:
                    raise ScmError(ERR_ALREADY_RUNNING, "An instance of the service is already running.")
                if svc.get("start") == "disabled":
                    raise ScmError(ERR_DISABLED, "The service cannot be started, either because it is disabled or "
                                                 "because it has no enabled devices associated with it.")
                svc["simulated"] = True
                self._save(table)
                return None
        if in_machine_netns(self.state_dir):
            # Everything this manager starts is the agent or its tunnel: never on the machine's own network.
            raise ScmError(1058, "refusing to start a service in the machine's own network namespace")
        with st.locked(self.state_dir):
            table = self._load()
            k = self._find(table, name)
            svc = table[k]
            if self.state_of(svc) != STOPPED:
                raise ScmError(ERR_ALREADY_RUNNING, "An instance of the service is already running.")
            if svc.get("start") == "disabled":
                raise ScmError(1058, "The service cannot be started, either because it is disabled or "
                                     "because it has no enabled devices associated with it.")
            argv = parse_bin_path(svc["binPath"]) + list(extra_args)
            if not argv or not os.access(argv[0], os.X_OK):
                raise ScmError(2, "The system cannot find the file specified.")
            svc["pid"] = None
            svc["stopping"] = False
            svc["starting"] = True
            self._save(table)
        env = dict(os.environ, LUMAREST_SCM_SERVICE=k)
        log_path = os.path.join(self.state_dir, "services", f"{k}.log")
        os.makedirs(os.path.dirname(log_path), exist_ok=True)
        # A detached supervisor runs the service and records how it ended.
        with open(log_path, "ab") as log, open(os.devnull, "rb") as null:
            subprocess.Popen([sys.executable, os.path.realpath(__file__), "supervise", self.state_dir, k] + argv,
                             stdin=null, stdout=log, stderr=log, env=env, start_new_session=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            svc = self._load().get(k, {})
            if svc.get("pid") or not svc.get("starting", False):
                break
            time.sleep(0.02)
        svc = self._load().get(k, {})
        if not svc.get("pid"):
            raise ScmError(1053, "The service did not respond to the start or control request in a timely fashion.")
        return svc["pid"]

    def _supervise(self, name, argv):
        try:
            p = subprocess.Popen(argv, env=os.environ)
        except OSError as e:
            sys.stderr.write(f"scm: cannot start {argv[0]}: {e}\n")
            self._finish(name, None, 2)
            return 2
        with st.locked(self.state_dir):
            table = self._load()
            if name in table:
                table[name].update(pid=p.pid, starting=False)
                self._save(table)
        code = p.wait()
        self._finish(name, p.pid, code if code >= 0 else 128 - code)
        return 0

    def _finish(self, name, pid, code):
        with st.locked(self.state_dir):
            table = self._load()
            if name in table and table[name].get("pid") in (pid, None):
                table[name].update(starting=False, stopping=False, exitCode=code)
                self._save(table)

    def stop(self, name, wait=0.0):
        """Asks the service to stop (SIGTERM). With wait, waits that long and then kills it."""
        with st.locked(self.state_dir):
            table = self._load()
            k = self._find(table, name)
            svc = table[k]
            if self.state_of(svc) == STOPPED:
                raise ScmError(ERR_NOT_ACTIVE, "The service has not been started.")
            if svc.get("simulated"):
                svc["simulated"] = False
                self._save(table)
                return None
            svc["stopping"] = True
            self._save(table)
            pid = svc["pid"]
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        if wait > 0:
            deadline = time.monotonic() + wait
            while pid_alive(pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            if pid_alive(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                while pid_alive(pid) and time.monotonic() < deadline + 2:
                    time.sleep(0.05)
        return pid


if __name__ == "__main__":
    # scm.py supervise STATE_DIR NAME ARGV...: the detached parent of one service process.
    if len(sys.argv) >= 5 and sys.argv[1] == "supervise":
        sys.exit(ServiceManager(sys.argv[2])._supervise(sys.argv[3], sys.argv[4:]))
    sys.exit(2)
