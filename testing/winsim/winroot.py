"""The simulated Windows root of one test host.

Layout under the root folder:
  Windows/System32/<tool>.exe      shims (see shim.py)
  Windows/System32/config/         (reserved for the registry hive files of a later platform layer)
  Program Files/Lumarest/          wireguard.exe and wg.exe shims; the agent's install folder
  ProgramData/Lumarest/            the agent's data folder
  Users/tester/AppData/Local       LocalAppData
  Temp/                            TEMP and TMP
  state/                           the host's state: everything the shims read and write

Files in state/:
  host.json        {"live": bool, "netns": name}; live shims also change the namespace with `ip`
  calls.jsonl      one JSON object per tool call: {"tool", "args", "time", "pid", "service"}
  scripts.json     scripted answers (first match wins), see WinRoot.script
  script-uses.json how often each scripted answer has been used
  routes.json      the IPv4 route table route.exe prints
  firewall.json    the firewall rules netsh.exe holds
  arp.json         the ARP table arp.exe prints when not live
  interfaces.json  {"<name>": {"index", "mtu", "up"}}: what "netsh interface ipv4 show interface NAME" shows
                   when not live (live: the namespace's interface)
  services.json    the simulated service table (scm.py), shared with sc.exe and net.exe
  registry.json    the registry store: {"KEY\\PATH": {"Value": {"type": "REG_SZ", "data": ...}}}
  services/        service and tunnel output logs
  run-wireguard/   bound on /run/wireguard inside the host: wireguard-go's control sockets
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import scm  # noqa: E402
import state as st  # noqa: E402

SYSTEM32_TOOLS = ["netsh.exe", "route.exe", "arp.exe", "ping.exe", "sc.exe", "net.exe", "w32tm.exe",
                  "powershell.exe", "cmd.exe"]
INSTALL_TOOLS = ["wireguard.exe", "wg.exe"]
# Windows keeps PowerShell in its own folder; the agent may use either path.
POWERSHELL_DIR = os.path.join("WindowsPowerShell", "v1.0")

_WRAPPER = """#!/usr/bin/python3
import sys
sys.path.insert(0, {here!r})
import shim
sys.exit(shim.main({tool!r}, {root!r}, sys.argv[1:]))
"""


class WinRoot:
    def __init__(self, root, live=False, netns="", machine_netns=()):
        self.root = os.path.abspath(root)
        self.live = live
        self.netns = netns
        # The namespaces the service manager must never start anything in.
        self.machine_netns = list(machine_netns) or [os.readlink("/proc/self/ns/net")]

    # Folders as the environment names them.
    @property
    def system_root(self):
        return os.path.join(self.root, "Windows")

    @property
    def system32(self):
        return os.path.join(self.system_root, "System32")

    @property
    def program_files(self):
        return os.path.join(self.root, "Program Files")

    @property
    def program_data(self):
        return os.path.join(self.root, "ProgramData")

    @property
    def local_app_data(self):
        return os.path.join(self.root, "Users", "tester", "AppData", "Local")

    @property
    def temp(self):
        return os.path.join(self.root, "Temp")

    @property
    def install_dir(self):
        return os.path.join(self.program_files, "Lumarest")

    @property
    def data_dir(self):
        return os.path.join(self.program_data, "Lumarest")

    @property
    def state_dir(self):
        return os.path.join(self.root, "state")

    @property
    def wireguard_run_dir(self):
        return os.path.join(self.state_dir, "run-wireguard")

    def env(self, with_system_root=True):
        """The variables the agent computes its folders from, plus what the shims need."""
        e = {
            "ProgramFiles": self.program_files,
            "ProgramData": self.program_data,
            "LocalAppData": self.local_app_data,
            "TEMP": self.temp,
            "TMP": self.temp,
            "WINSIM_ROOT": self.root,
        }
        if with_system_root:
            e["SystemRoot"] = self.system_root
        return e

    def create(self):
        for d in (self.system32, os.path.join(self.system32, "config"),
                  os.path.join(self.system32, POWERSHELL_DIR), self.install_dir, self.data_dir,
                  self.local_app_data, self.temp, self.state_dir, os.path.join(self.state_dir, "services"),
                  self.wireguard_run_dir):
            os.makedirs(d, exist_ok=True)
        for tool in SYSTEM32_TOOLS:
            self._write_wrapper(os.path.join(self.system32, tool), tool)
        self._write_wrapper(os.path.join(self.system32, POWERSHELL_DIR, "powershell.exe"), "powershell.exe")
        for tool in INSTALL_TOOLS:
            self._write_wrapper(os.path.join(self.install_dir, tool), tool)
        st.write_json(self.state_dir, "host.json", {"live": self.live, "netns": self.netns,
                                                  "machine_netns": self.machine_netns})
        for name, empty in (("scripts.json", []), ("script-uses.json", {}), ("routes.json", []),
                            ("firewall.json", []), ("arp.json", []), ("services.json", scm.default_table()),
                            ("registry.json", {})):
            if not os.path.exists(os.path.join(self.state_dir, name)):
                st.write_json(self.state_dir, name, empty)
        open(os.path.join(self.state_dir, "calls.jsonl"), "a").close()
        return self

    def _write_wrapper(self, path, tool):
        with open(path, "w") as f:
            f.write(_WRAPPER.format(here=HERE, tool=tool, root=self.root))
        os.chmod(path, 0o755)

    def tool_path(self, tool):
        if tool in INSTALL_TOOLS:
            return os.path.join(self.install_dir, tool)
        return os.path.join(self.system32, tool)

    # ---- observing
    def calls(self, tool=None):
        out = []
        with open(os.path.join(self.state_dir, "calls.jsonl")) as f:
            for line in f:
                line = line.strip()
                if line:
                    c = json.loads(line)
                    if tool is None or c["tool"].lower() == tool.lower():
                        out.append(c)
        return out

    def files(self):
        """The files under the install and data folders: relative path -> size in bytes."""
        out = {}
        for base in (self.install_dir, self.data_dir):
            for dirpath, _, names in os.walk(base):
                for n in names:
                    p = os.path.join(dirpath, n)
                    out[os.path.relpath(p, self.root)] = os.path.getsize(p)
        return dict(sorted(out.items()))

    def read_state(self, name):
        return st.read_json(self.state_dir, name)

    # ---- scripting
    def script(self, tool, args=None, prefix=None, contains=None, stdout="", stderr="", exit=0, delay=0.0,
               times=None):
        """Scripts the answer to a call of tool. args: the exact argument list; prefix: the list starts
        with these; contains: this text occurs in the blank-joined arguments; none of them: every call.
        times: how often the answer is given before the rule is used up (None: always). Rules added
        earlier win."""
        rule = {"tool": tool.lower(), "stdout": stdout, "stderr": stderr, "exit": int(exit),
                "delay": float(delay)}
        if args is not None:
            rule["args"] = list(args)
        if prefix is not None:
            rule["prefix"] = list(prefix)
        if contains is not None:
            rule["contains"] = contains
        if times is not None:
            rule["times"] = int(times)
        with st.locked(self.state_dir):
            rules = st.read_json(self.state_dir, "scripts.json")
            rule["id"] = len(rules)
            rules.append(rule)
            st.write_json(self.state_dir, "scripts.json", rules)
        return rule["id"]

    # ---- registry
    def registry_set(self, key, value, data, kind="REG_SZ"):
        with st.locked(self.state_dir):
            reg = st.read_json(self.state_dir, "registry.json")
            k = _find_key(reg, key) or key
            reg.setdefault(k, {})[value] = {"type": kind, "data": data}
            st.write_json(self.state_dir, "registry.json", reg)

    def registry_get(self, key, value):
        reg = st.read_json(self.state_dir, "registry.json")
        k = _find_key(reg, key)
        if k is None:
            return None
        for name, v in reg[k].items():
            if name.lower() == value.lower():
                return v
        return None

    # ---- services
    def services(self):
        return scm.ServiceManager(self.state_dir).list()

    def service(self, name):
        return scm.ServiceManager(self.state_dir).query(name)


def _find_key(reg, key):
    for k in reg:
        if k.lower() == key.lower():
            return k
    return None


USAGE = """usage: winroot.py create ROOT [--live]
       winroot.py script ROOT RULE   (RULE: JSON object with "tool" and the keywords of WinRoot.script)
"""


def main(argv):
    """Command line for tests written in other languages (the C++ component test)."""
    if len(argv) >= 2 and argv[0] == "create":
        WinRoot(argv[1], live="--live" in argv[2:]).create()
        return 0
    if len(argv) == 3 and argv[0] == "script":
        rule = json.loads(argv[2])
        print(WinRoot(argv[1]).script(**rule))
        return 0
    sys.stderr.write(USAGE)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
