"""Test hosts: a network namespace and a private mount namespace each, with a simulated Windows root.

A Lab is one small Internet: a sink namespace that holds the stand-in public addresses (1.1.1.1 and
8.8.8.8 with listeners on TCP 53 and 443) and the stand-in central service (10.99.0.1, named
central.lumarest.test), and drops everything else (no forwarding, no routes out). Each Host has an
uplink veth into the sink (10.99.<i>.2/24, default route via 10.99.<i>.1); Lab.link joins two hosts by
a veth pair of their own. A host has its own host name (its name). Inside a host, /run/wireguard, /etc/hosts and /etc/ssl/certs are bound to the
host's own files, so every wireguard-go has its own socket folder and the test CA is trusted.

Nothing here ever runs the agent in the machine's own namespace: Host.spawn refuses unless the host's
anchor process sits in another network namespace, and every process is started through nsenter into it.
Cleanup stops processes by pid (the ones started, then any still inside the namespace), then removes
the namespaces; it runs on every way out of the fixtures.
"""

import ctypes
import itertools
import os
import re
import shutil
import signal
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
for p in (os.path.join(REPO, "testing", "winsim"), REPO):
    if p not in sys.path:
        sys.path.insert(0, p)

from testing.central.central import Central  # noqa: E402
from testing.lab.loop import LoopThread, TcpSink, listening_socket  # noqa: E402
from winroot import WinRoot  # noqa: E402
import state as st  # noqa: E402

IP = "/usr/sbin/ip"
NSENTER = "/usr/bin/nsenter"
UNSHARE = "/usr/bin/unshare"
PREFIX = "lmrt"
CENTRAL_IP = "10.99.0.1"
CENTRAL_NAME = "central.lumarest.test"
PUBLIC_IPS = ("1.1.1.1", "8.8.8.8")
BASE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

_counter = itertools.count(1)
_PR_SET_CHILD_SUBREAPER = 36


def sh(*argv, check=True, timeout=30, **kw):
    return subprocess.run(list(argv), check=check, capture_output=True, text=True, timeout=timeout, **kw)


def ip_batch(netns, commands):
    """Runs several ip commands in one namespace with one process (our own names: no blanks in them)."""
    r = subprocess.run([IP, "-n", netns, "-batch", "-"], input="\n".join(commands) + "\n", capture_output=True, text=True,
                       timeout=30)
    if r.returncode != 0:
        raise RuntimeError(f"ip -batch failed: {r.stderr.strip()}")


def missing_prerequisites():
    """Why test hosts cannot be made here, or None."""
    if os.geteuid() != 0:
        return "test hosts need root (network namespaces)"
    if not os.path.exists("/dev/net/tun"):
        return "/dev/net/tun is missing"
    for tool in (IP, NSENTER, UNSHARE):
        if not os.path.exists(tool):
            return f"{tool} is missing"
    name = f"{PREFIX}{os.getpid()}probe"
    r = subprocess.run([IP, "netns", "add", name], capture_output=True, text=True)
    if r.returncode != 0:
        return f"network namespaces are not available: {r.stderr.strip()}"
    subprocess.run([IP, "netns", "del", name], capture_output=True)
    return None


def become_subreaper():
    # Services and tunnels are started detached; as their reaper we can collect them at cleanup.
    ctypes.CDLL(None).prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def netns_inode(pid="self"):
    return os.readlink(f"/proc/{pid}/ns/net")


def machine_netns():
    """The network namespaces that count as the machine's own: ours, and pid 1's where we may read it."""
    out = {netns_inode("self")}
    try:
        out.add(netns_inode(1))
    except OSError:
        pass
    return out


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (FileNotFoundError, IndexError):
        return False


def _netns_pids(netns):
    r = subprocess.run([IP, "netns", "pids", netns], capture_output=True, text=True)
    return [int(x) for x in r.stdout.split()] if r.returncode == 0 else []


def stop_pids(pids, grace=3.0):
    """SIGTERM, then SIGKILL after grace seconds; waits until they are gone."""
    pids = [p for p in pids if _alive(p)]
    for p in pids:
        try:
            os.kill(p, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + grace
    while any(_alive(p) for p in pids) and time.monotonic() < deadline:
        reap_orphans()
        time.sleep(0.05)
    for p in pids:
        if _alive(p):
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass
    deadline = time.monotonic() + 5
    while any(_alive(p) for p in pids) and time.monotonic() < deadline:
        reap_orphans()
        time.sleep(0.02)


_tracked = set()  # pids of Popen objects that wait for themselves


def reap_orphans():
    """Collects exited children that no Popen object owns (detached services reparented to us)."""
    me = str(os.getpid())
    for d in os.listdir("/proc"):
        if not d.isdigit() or int(d) in _tracked:
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, IndexError, ProcessLookupError):
            continue
        if fields[0] == "Z" and fields[1] == me:
            try:
                os.waitpid(int(d), os.WNOHANG)
            except ChildProcessError:
                pass


def sweep_stale():
    """Removes namespaces left by an earlier run whose test process is gone."""
    r = subprocess.run([IP, "netns", "list"], capture_output=True, text=True)
    for line in r.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        m = re.match(rf"^{PREFIX}(\d+)x", name)
        if not m or _alive(int(m.group(1))):
            continue
        stop_pids(_netns_pids(name), grace=1)
        subprocess.run([IP, "netns", "del", name], capture_output=True)


def our_namespaces():
    r = subprocess.run([IP, "netns", "list"], capture_output=True, text=True)
    return [ln.split()[0] for ln in r.stdout.splitlines()
            if ln.split() and ln.split()[0].startswith(f"{PREFIX}{os.getpid()}x")]


def wait_until(fn, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(0.05)


class Proc:
    """A process started inside a host; output goes to files in the host's folder."""

    def __init__(self, popen, out_path, err_path, argv):
        self.popen = popen
        self.pid = popen.pid
        self.out_path = out_path
        self.err_path = err_path
        self.argv = argv

    def stdout(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def wait(self, timeout=30):
        try:
            return self.popen.wait(timeout)
        finally:
            if self.popen.returncode is not None:
                _tracked.discard(self.pid)

    def running(self):
        return self.popen.poll() is None

    def stop(self, sig=signal.SIGTERM, grace=5.0):
        if self.popen.poll() is None:
            self.popen.send_signal(sig)
            try:
                self.popen.wait(grace)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait(5)
        _tracked.discard(self.pid)
        return self.popen.returncode


class Host:
    def __init__(self, lab, name, index, live=True):
        self.lab = lab
        self.name = name
        self.index = index
        self.netns = f"{lab.id}-{name}"
        self.dir = os.path.join(lab.workdir, name)
        self.win = WinRoot(os.path.join(self.dir, "root"), live=live, netns=self.netns,
                           machine_netns=sorted(machine_netns()))
        self.uplink_ip = f"10.99.{index}.2"
        self.gateway_ip = f"10.99.{index}.1"
        self.anchor = None
        self.procs = []
        self.captures = []
        self._seq = itertools.count(1)

    # ---- set-up
    def create(self):
        os.makedirs(self.dir, exist_ok=True)
        self.win.create()
        sh(IP, "netns", "add", self.netns)
        sh(IP, "link", "add", "eth0", "netns", self.netns, "type", "veth", "peer", "name", f"up{self.index}",
           "netns", self.lab.sink)
        ip_batch(self.netns, [
            "link set lo up",
            f"address add {self.uplink_ip}/24 dev eth0",
            "link set eth0 up",
            f"route add default via {self.gateway_ip}",
        ])
        ip_batch(self.lab.sink, [
            f"address add {self.gateway_ip}/24 dev up{self.index}",
            f"link set up{self.index} up",
        ])
        self._seed_routes()
        etc = os.path.join(self.dir, "etc")
        os.makedirs(etc, exist_ok=True)
        with open(os.path.join(etc, "hosts"), "w") as f:
            f.write(f"127.0.0.1\tlocalhost\n::1\tlocalhost\n{CENTRAL_IP}\t{CENTRAL_NAME}\n"
                    f"127.0.1.1\t{self.name}\n")
        binds = [(self.win.wireguard_run_dir, "/run/wireguard"), (os.path.join(etc, "hosts"), "/etc/hosts")]
        if self.lab.ca is not None:
            binds.append((self.lab.ca.trust_folder(os.path.join(etc, "ssl-certs")), "/etc/ssl/certs"))
        os.makedirs("/run/wireguard", exist_ok=True)  # the mount point; stays empty outside the hosts
        self.anchor = subprocess.Popen([IP, "netns", "exec", self.netns, UNSHARE, "--mount", "--uts",
                                        "--propagation", "private", "sleep", "infinity"],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        _tracked.add(self.anchor.pid)
        wait_until(self._anchor_ready, 10, f"the namespaces of host {self.name}")
        for src, dst in binds:
            sh(NSENTER, "-t", str(self.anchor.pid), "-m", "--", "mount", "--bind", src, dst)
        # Its own host name too: the agent reports it to the central service.
        sh(NSENTER, "-t", str(self.anchor.pid), "-u", "--", "hostname", self.name)
        return self

    def _anchor_ready(self):
        try:
            with open(f"/proc/{self.anchor.pid}/comm") as f:
                comm = f.read().strip()
            return comm == "sleep" and os.readlink(f"/proc/{self.anchor.pid}/ns/mnt") != \
                os.readlink("/proc/self/ns/mnt")
        except OSError:
            return False

    def _seed_routes(self):
        st.write_json(self.win.state_dir, "routes.json", [
            {"dest": "0.0.0.0", "mask": "0.0.0.0", "gateway": self.gateway_ip, "metric": "25",
             "ifaddr": self.uplink_ip, "if": "eth0"},
            {"dest": f"10.99.{self.index}.0", "mask": "255.255.255.0", "gateway": "On-link", "metric": "281",
             "ifaddr": self.uplink_ip, "if": "eth0"},
        ])

    # ---- running things inside
    def _check_isolated(self):
        if self.anchor is None or self.anchor.poll() is not None:
            raise RuntimeError(f"host {self.name} is not running")
        inode = netns_inode(self.anchor.pid)
        if inode in machine_netns():
            raise RuntimeError(f"host {self.name} is not in a network namespace of its own; refusing to run")

    def _prefix(self):
        return [NSENTER, "-t", str(self.anchor.pid), "-n", "-m", "-u", "--"]

    def base_env(self, extra=None, with_system_root=True):
        env = {"PATH": BASE_PATH, "HOME": self.dir, "LANG": "C.UTF-8"}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        env.update(self.win.env(with_system_root=with_system_root))
        env.update(extra or {})
        return {k: v for k, v in env.items() if v is not None}

    def run(self, argv, env=None, timeout=30, input=None, check=False):
        """Runs a command to completion inside the host; returns a CompletedProcess with text output."""
        self._check_isolated()
        return subprocess.run(self._prefix() + list(argv), env=self.base_env(env), input=input,
                              capture_output=True, text=True, timeout=timeout, check=check, cwd=self.dir)

    def spawn(self, argv, env=None, tag=None, with_system_root=True):
        self._check_isolated()
        n = next(self._seq)
        tag = tag or os.path.basename(argv[0])
        out = os.path.join(self.dir, f"{tag}-{n}.out")
        err = os.path.join(self.dir, f"{tag}-{n}.err")
        with open(out, "wb") as fo, open(err, "wb") as fe:
            p = subprocess.Popen(self._prefix() + list(argv), env=self.base_env(env, with_system_root),
                                 stdin=subprocess.DEVNULL, stdout=fo, stderr=fe, cwd=self.dir)
        _tracked.add(p.pid)
        proc = Proc(p, out, err, list(argv))
        self.procs.append(proc)
        return proc

    def run_tool(self, tool, args, env=None, timeout=30):
        """Calls a simulated tool inside the host, as the agent would."""
        return self.run([self.win.tool_path(tool)] + list(args), env=env, timeout=timeout)

    # ---- the agent
    def agent(self, args, env=None, with_system_root=True):
        """Starts the real agent binary inside the host (never anywhere else)."""
        binary = self.lab.agent_binary()
        return self.spawn([binary] + list(args), env=env, tag="lumarest", with_system_root=with_system_root)

    def start_agent_service(self, env=None, name="Lumarest"):
        """Installs the agent binary in the simulated service table and starts it with sc.exe, as the
        service control manager would (LUMAREST_SCM_SERVICE set). env reaches the service through sc.exe.
        Returns the service's pid."""
        binary = self.lab.agent_binary()
        if name not in self.win.services():
            r = self.run_tool("sc.exe", ["create", name, "binPath=", f'"{binary}"', "start=", "auto",
                                         "DisplayName=", "Lumarest WireGuard Agent"], env=env)
            if r.returncode != 0:
                raise RuntimeError(f"sc create failed: {r.stdout}{r.stderr}")
        r = self.run_tool("sc.exe", ["start", name], env=env)
        if r.returncode != 0:
            raise RuntimeError(f"sc start failed: {r.stdout}{r.stderr}")
        return self.win.service(name)["pid"]

    def service_output(self, name="Lumarest"):
        path = os.path.join(self.win.state_dir, "services", f"{name}.log")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def agent_log(self):
        path = os.path.join(self.win.data_dir, "lumarest.log")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def wait_for_log(self, pattern, timeout=15.0, proc=None):
        """Waits for a line matching the regex in the agent's log file (or in proc's output)."""
        rx = re.compile(pattern)

        def found():
            text = self.agent_log() + (proc.stdout() + proc.stderr() if proc else "")
            return rx.search(text)
        return wait_until(found, timeout, f"log line /{pattern}/ on {self.name}")

    def wait_for_file(self, path, timeout=15.0):
        return wait_until(lambda: os.path.exists(path), timeout, f"file {path}")

    def capture(self, ifname, snap=64):
        """Records the IPv4 packets that cross one of the host's interfaces until stopped (the first snap
        bytes of each transport payload)."""
        from testing.lab.capture import Capture
        self._check_isolated()
        cap = Capture(self.netns, ifname, snap)
        self.captures.append(cap)
        return cap

    # ---- clean-up
    def close(self):
        for c in self.captures:
            try:
                c.stop()
            except Exception:  # keep cleaning up
                pass
        for p in self.procs:
            try:
                p.stop(grace=3)
            except Exception:  # keep cleaning up
                pass
        if self.anchor is not None:
            # Whatever is still inside the namespace: services, tunnels, children of the agent.
            stop_pids([p for p in _netns_pids(self.netns) if p != self.anchor.pid])
            self.anchor.kill()
            self.anchor.wait(5)
            _tracked.discard(self.anchor.pid)
            self.anchor = None
        reap_orphans()
        subprocess.run([IP, "netns", "del", self.netns], capture_output=True)


class Lab:
    def __init__(self, workdir, ca=None, binary_dir=None):
        self.id = f"{PREFIX}{os.getpid()}x{next(_counter)}"
        self.sink = f"{self.id}-net"
        self.workdir = workdir
        self.ca = ca
        self.binary_dir = binary_dir
        self.hosts = []
        self.loop = None
        self.sink_listeners = None
        self.centrals = []
        self._links = 0

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def start(self):
        become_subreaper()
        os.makedirs(self.workdir, exist_ok=True)
        try:
            sh(IP, "netns", "add", self.sink)
            sh(IP, "-n", self.sink, "link", "set", "lo", "up")
            for addr in PUBLIC_IPS + (CENTRAL_IP,):
                sh(IP, "-n", self.sink, "address", "add", f"{addr}/32", "dev", "lo")
            sh(IP, "netns", "exec", self.sink, "sysctl", "-q", "-w", "net.ipv4.ip_forward=0")
            self.loop = LoopThread()
            self.sink_listeners = TcpSink(self.loop)
            self.set_internet(True)
        except BaseException:
            self.close()
            raise
        return self

    def set_internet(self, up):
        """Up: 1.1.1.1 and 8.8.8.8 accept on TCP 53 and 443. Down: connections are refused."""
        self.sink_listeners.close()
        if up:
            for ip in PUBLIC_IPS:
                for port in (53, 443):
                    self.sink_listeners.listen(self.sink, ip, port)

    def add_host(self, name, live=True):
        h = Host(self, name, len(self.hosts) + 1, live=live)
        self.hosts.append(h)
        h.create()
        return h

    def link(self, a, b, subnet="192.168.50"):
        """Joins two hosts by a veth pair: a gets <subnet>.1/24, b <subnet>.2/24. Returns the names."""
        self._links += 1
        name = f"lan{self._links}"
        sh(IP, "link", "add", name, "netns", a.netns, "type", "veth", "peer", "name", name, "netns", b.netns)
        sh(IP, "-n", a.netns, "address", "add", f"{subnet}.1/24", "dev", name)
        sh(IP, "-n", b.netns, "address", "add", f"{subnet}.2/24", "dev", name)
        sh(IP, "-n", a.netns, "link", "set", name, "up")
        sh(IP, "-n", b.netns, "link", "set", name, "up")
        return f"{subnet}.1", f"{subnet}.2"

    def start_central(self, http_port=80, https_port=443):
        """The stand-in central service on 10.99.0.1 (http and, with a CA, https)."""
        c = Central()
        socks = [(listening_socket(self.sink, CENTRAL_IP, http_port), None)]
        if self.ca is not None and https_port:
            socks.append((listening_socket(self.sink, CENTRAL_IP, https_port), self.ca.server_context()))
        c.serve(self.loop, socks)
        self.centrals.append(c)
        return c

    def agent_binary(self):
        d = self.binary_dir or os.environ.get("LUMAREST_BIN_DIR", "")
        path = os.path.join(d, "lumarest") if d else ""
        if not path or not os.access(path, os.X_OK):
            raise FileNotFoundError(f"the lumarest binary is not at {path!r} (set LUMAREST_BIN_DIR)")
        return path

    def close(self):
        errors = []
        for h in reversed(self.hosts):
            try:
                h.close()
            except Exception as e:  # keep cleaning up
                errors.append(e)
        self.hosts.clear()
        for c in self.centrals:
            try:
                c.close()
            except Exception as e:
                errors.append(e)
        self.centrals.clear()
        if self.sink_listeners is not None:
            try:
                self.sink_listeners.close()
            except Exception as e:
                errors.append(e)
        if self.loop is not None:
            self.loop.close()
            self.loop = None
        stop_pids(_netns_pids(self.sink))
        subprocess.run([IP, "netns", "del", self.sink], capture_output=True)
        reap_orphans()
        if errors:
            raise errors[0]


def remove_tree(path):
    shutil.rmtree(path, ignore_errors=True)
