"""One dispatcher for every simulated Windows tool.

Each call is recorded in state/calls.jsonl first. A scripted answer (scripts.json) wins; otherwise the
tool answers in the real tool's output form from the host's state. In live mode (host.json "live") the
address, route and tunnel changes are also applied to the network namespace the shim runs in.
"""

import fnmatch
import ipaddress
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.realpath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import scm  # noqa: E402
import state as st  # noqa: E402

IP = "/usr/sbin/ip"
WG = "/usr/bin/wg"
WIREGUARD_GO = "/usr/bin/wireguard-go"
PING = "/usr/bin/ping"


class Ctx:
    def __init__(self, tool, root, args):
        self.tool = tool
        self.root = root
        self.args = args
        self.state_dir = os.path.join(root, "state")
        host = st.read_json(self.state_dir, "host.json", {}) or {}
        self.live = bool(host.get("live"))
        self.out = []
        self.err = []

    def print(self, text=""):
        self.out.append(text + "\n")

    def eprint(self, text=""):
        self.err.append(text + "\n")

    def run_live(self, argv):
        """Applies a change to the namespace; a failure is reported on stderr and by the result."""
        r = subprocess.run(argv, capture_output=True, text=True)
        if r.returncode != 0:
            self.eprint(f"winsim: {' '.join(argv)}: {r.stderr.strip()}")
        return r.returncode == 0


def main(tool, root, args):
    ctx = Ctx(tool.lower(), root, list(args))
    st.append_line(ctx.state_dir, "calls.jsonl", {
        "tool": ctx.tool, "args": ctx.args, "time": time.time(), "pid": os.getpid(),
        "service": os.environ.get("LUMAREST_SCM_SERVICE", "")})
    rule = _scripted(ctx)
    if rule is not None:
        if rule.get("delay"):
            time.sleep(rule["delay"])
        sys.stdout.write(rule.get("stdout", ""))
        sys.stderr.write(rule.get("stderr", ""))
        sys.stdout.flush()
        return int(rule.get("exit", 0))
    handler = TOOLS.get(ctx.tool, lambda c: 0)
    try:
        code = handler(ctx)
    except scm.ScmError as e:
        ctx.eprint(str(e))
        code = 1
    sys.stdout.write("".join(ctx.out))
    sys.stderr.write("".join(ctx.err))
    sys.stdout.flush()
    return code


def _scripted(ctx):
    with st.locked(ctx.state_dir):
        rules = st.read_json(ctx.state_dir, "scripts.json", []) or []
        uses = st.read_json(ctx.state_dir, "script-uses.json", {}) or {}
        joined = " ".join(ctx.args)
        for r in rules:
            if r["tool"] != ctx.tool:
                continue
            if "args" in r and r["args"] != ctx.args:
                continue
            if "prefix" in r and ctx.args[:len(r["prefix"])] != r["prefix"]:
                continue
            if "contains" in r and r["contains"] not in joined:
                continue
            used = uses.get(str(r["id"]), 0)
            if "times" in r and used >= r["times"]:
                continue
            uses[str(r["id"])] = used + 1
            st.write_json(ctx.state_dir, "script-uses.json", uses)
            return r
    return None


def _kv(args):
    """netsh's key=value arguments, keys in lower case; a value may hold blanks and '='."""
    out = {}
    for a in args:
        if "=" in a:
            k, v = a.split("=", 1)
            out[k.strip().lower()] = v
    return out


# ---------------------------------------------------------------- netsh.exe
FW_FIELDS = [("name", "Rule Name"), ("enable", "Enabled"), ("dir", "Direction"), ("profile", "Profiles"),
             ("localip", "LocalIP"), ("remoteip", "RemoteIP"), ("protocol", "Protocol"),
             ("localport", "LocalPort"), ("remoteport", "RemotePort"), ("program", "Program"),
             ("action", "Action")]


def _fw_matches(rule, sel):
    for k, v in sel.items():
        if k == "name" and v.lower() == "all":
            continue
        if rule.get(k, "").lower() != v.lower():
            return False
    return True


def _netsh_firewall(ctx, verb, rest):
    sel = _kv(rest)
    with st.locked(ctx.state_dir):
        rules = st.read_json(ctx.state_dir, "firewall.json", []) or []
        if verb == "add":
            if "name" not in sel:
                ctx.print("A specified value is not valid.")
                return 1
            sel.setdefault("enable", "yes")
            rules.append(sel)
            st.write_json(ctx.state_dir, "firewall.json", rules)
            ctx.print("Ok.")
            ctx.print()
            return 0
        matched = [r for r in rules if _fw_matches(r, sel)]
        if verb == "delete":
            if not matched:
                ctx.print()
                ctx.print("No rules match the specified criteria.")
                ctx.print()
                return 1
            rules = [r for r in rules if not _fw_matches(r, sel)]
            st.write_json(ctx.state_dir, "firewall.json", rules)
            ctx.print()
            ctx.print(f"Deleted {len(matched)} rule(s).")
            ctx.print("Ok.")
            ctx.print()
            return 0
        if verb == "set":
            # netsh advfirewall firewall set rule name=X new enable=yes
            if "new" in rest:
                i = rest.index("new")
                sel = _kv(rest[:i])
                new = _kv(rest[i + 1:])
                matched = [r for r in rules if _fw_matches(r, sel)]
                for r in matched:
                    r.update(new)
                st.write_json(ctx.state_dir, "firewall.json", rules)
            if not matched:
                ctx.print()
                ctx.print("No rules match the specified criteria.")
                ctx.print()
                return 1
            ctx.print()
            ctx.print(f"Updated {len(matched)} rule(s).")
            ctx.print("Ok.")
            ctx.print()
            return 0
        if verb == "show":
            if not matched:
                ctx.print()
                ctx.print("No rules match the specified criteria.")
                ctx.print()
                return 1
            for r in matched:
                ctx.print()
                for key, label in FW_FIELDS:
                    if key == "name":
                        ctx.print(f"{label + ':':<38}{r.get('name', '')}")
                        ctx.print("-" * 70)
                        continue
                    default = {"enable": "Yes", "localip": "Any", "remoteip": "Any", "localport": "Any",
                               "remoteport": "Any", "profile": "Domain,Private,Public"}.get(key, "")
                    val = r.get(key, default)
                    if key in ("enable", "dir", "action", "protocol"):
                        val = val[:1].upper() + val[1:].lower() if key != "protocol" else val.upper()
                    if key == "program" and not val:
                        continue
                    ctx.print(f"{label + ':':<38}{val}")
            ctx.print("Ok.")
            ctx.print()
            return 0
    ctx.print("The following command was not found: advfirewall firewall " + " ".join([verb] + rest) + ".")
    return 1


def _netsh_address(ctx, family, verb, rest):
    kv = _kv(rest)
    pos = [a for a in rest if "=" not in a]
    name = kv.get("name") or kv.get("interface")
    rest_pos = pos
    if not name and pos:
        name, rest_pos = pos[0], pos[1:]
    addr = kv.get("address") or kv.get("addr")
    mask = kv.get("mask")
    if addr is None:
        cand = [a for a in rest_pos if a.lower() not in ("static", "dhcp", "store=persistent")]
        if cand:
            addr = cand[0]
            if len(cand) > 1 and mask is None:
                mask = cand[1]
    if addr and ctx.live and name:
        if "/" in addr:
            prefix = addr
        elif family == "ipv4":
            plen = ipaddress.IPv4Network(f"0.0.0.0/{mask or '255.255.255.255'}").prefixlen
            prefix = f"{addr}/{plen}"
        else:
            prefix = f"{addr}/{kv.get('prefixlength', '128')}"
        op = "add" if verb in ("add", "set") else "del"
        if verb == "set":
            ctx.run_live([IP, "-" + family[-1], "address", "flush", "dev", name])
        if not ctx.run_live([IP, "address", op, prefix, "dev", name]):
            ctx.print("Element not found.")
            ctx.print()
            return 1
    ctx.print()
    return 0


def netsh(ctx):
    a = [x for x in ctx.args]
    low = [x.lower() for x in a]
    if low[:3] == ["advfirewall", "firewall", "add"] and len(low) > 3 and low[3] == "rule":
        return _netsh_firewall(ctx, "add", a[4:])
    if low[:2] == ["advfirewall", "firewall"] and len(low) > 3 and low[3] == "rule":
        return _netsh_firewall(ctx, low[2], a[4:])
    if len(low) >= 4 and low[0] == "interface" and low[1] in ("ipv4", "ipv6", "ip") and \
            low[3] in ("address", "addresses") and low[2] in ("add", "set", "delete"):
        return _netsh_address(ctx, "ipv6" if low[1] == "ipv6" else "ipv4", low[2], a[4:])
    if len(low) >= 4 and low[0] == "interface" and low[1] in ("ipv4", "ip") and low[2] in ("add", "delete") and \
            low[3] == "route":
        return _netsh_route(ctx, low[2], a[4:])
    if len(low) >= 5 and low[0] == "interface" and low[1] in ("ipv4", "ipv6", "ip") and low[2] == "set" and \
            low[3] == "subinterface":
        kv = _kv(a[4:])
        name = next((x for x in a[4:] if "=" not in x), kv.get("interface", ""))
        if ctx.live and name and "mtu" in kv:
            if not ctx.run_live([IP, "link", "set", "dev", name, "mtu", kv["mtu"]]):
                ctx.print("Element not found.")
                ctx.print()
                return 1
        ctx.print("Ok.")
        ctx.print()
        return 0
    if len(low) == 5 and low[0] == "interface" and low[1] in ("ipv4", "ip") and low[2:4] == ["show", "interface"]:
        return _netsh_show_one_interface(ctx, a[4])
    if len(low) == 4 and low[0] == "interface" and low[1] in ("ipv4", "ip") and low[2] == "show" and \
            low[3] in ("interface", "interfaces"):
        return _netsh_show_interfaces(ctx)
    if len(low) == 4 and low[0] == "interface" and low[1] in ("ipv4", "ip") and low[2] == "show" and \
            low[3] in ("address", "addresses"):
        return _netsh_show_addresses(ctx)
    if len(low) >= 6 and low[0] == "interface" and low[1] in ("ipv4", "ip") and low[2:4] == ["set", "interface"]:
        return _netsh_set_interface(ctx, a[4], a[5:])
    if low[:4] in (["interface", "ipv4", "show", "route"], ["interface", "ip", "show", "route"]) and len(low) == 4:
        return _netsh_show_route(ctx)
    if len(low) >= 4 and low[0] == "interface" and low[2] == "show" and \
            low[3] in ("interfaces", "interface", "addresses", "address", "config", "ipaddresses"):
        if ctx.live:
            r = subprocess.run([IP, "-br", "address"], capture_output=True, text=True)
            ctx.out.append(r.stdout)
        return 0
    if len(low) >= 4 and low[0] == "interface" and low[1] == "ipv6" and low[3] in ("prefixpolicy", "prefixpolicies"):
        return _netsh_prefix_policy(ctx, low[2], a[4:])
    if low[:3] == ["wfp", "show", "filters"]:
        return _netsh_wfp_show_filters(ctx, a[3:])
    if low[:1] in (["interface"], ["advfirewall"]) or not low:
        # A command the shim does not know is refused as netsh refuses it, never answered "Ok.".
        ctx.print()
        ctx.print(f"The following command was not found: {' '.join(a)}.")
        ctx.print()
        return 1
    ctx.print("Ok.")
    ctx.print()
    return 0


# The host's IPv6 prefix-policy table (active store) and the filter listing of the block
# filters that the agents' sessions hold (their state files under state/wfp).
_DEFAULT_PREFIX_POLICIES = [
    [50, 0, "::1/128"], [40, 1, "::/0"], [35, 4, "::ffff:0:0/96"], [30, 2, "2002::/16"],
    [5, 5, "2001::/32"], [3, 13, "fc00::/7"], [1, 11, "fec0::/10"], [1, 12, "3ffe::/16"],
    [1, 3, "::/96"],
]


def _canon_v6(text):
    try:
        net = ipaddress.ip_network(text if "/" in text else text + "/128", strict=False)
    except ValueError:
        return None
    return str(net) if net.version == 6 else None


def _netsh_prefix_policy(ctx, verb, rest):
    kv = _kv(rest)
    with st.locked(ctx.state_dir):
        table = st.read_json(ctx.state_dir, "prefixpolicies.json")
        if table is None:
            table = [list(r) for r in _DEFAULT_PREFIX_POLICIES]
        if verb == "show":
            ctx.print("Querying active state...")
            ctx.print()
            ctx.print("Precedence  Label  Prefix")
            ctx.print("----------  -----  --------------------------------")
            for prec, label, prefix in table:
                ctx.print(f"{prec:>10}  {label:>5}  {prefix}")
            ctx.print()
            return 0
        prefix = _canon_v6(kv.get("prefix", ""))
        if verb not in ("add", "delete", "set") or prefix is None:
            ctx.print("The parameter is incorrect.")
            ctx.print()
            return 1
        held = [r for r in table if _canon_v6(r[2]) == prefix]
        if verb == "delete":
            if not held:
                ctx.print("Element not found.")
                ctx.print()
                return 1
            table = [r for r in table if _canon_v6(r[2]) != prefix]
        elif verb == "add" and held:
            ctx.print("The object already exists.")
            ctx.print()
            return 1
        else:
            table = [r for r in table if _canon_v6(r[2]) != prefix]
            table.append([int(kv.get("precedence", "0")), int(kv.get("label", "0")), prefix])
        st.write_json(ctx.state_dir, "prefixpolicies.json", table)
    ctx.print("Ok.")
    ctx.print()
    return 0


def _netsh_wfp_show_filters(ctx, rest):
    kv = _kv(rest)
    path = kv.get("file", "filters.xml")
    names = []
    folder = os.path.join(ctx.state_dir, "wfp")
    for fn in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if not fn.startswith("session-") or not fn.endswith(".json"):
            continue
        doc = st.read_json(folder, fn, {}) or {}
        try:
            os.kill(int(doc.get("pid", 0)), 0)
        except (OSError, ValueError):
            continue  # a dynamic session ends with its process
        names += [f.get("name", "") for f in doc.get("filters", [])]
    from xml.sax.saxutils import escape
    body = "".join(f"<item><displayData><name>{escape(n)}</name></displayData></item>" for n in names)
    try:
        with open(path, "w") as f:
            f.write(f'<?xml version="1.0"?>\n<wfpdiag><filters>{body}</filters></wfpdiag>\n')
    except OSError as e:
        ctx.print(f"Error: {e.strerror}")
        return 1
    ctx.print("Data collection successful; output = " + path)
    ctx.print()
    return 0


def _kernel_routes():
    """The namespace's IPv4 main table as routes.json rows (with "dev" and "if" set)."""
    def run_json(argv):
        r = subprocess.run(argv, capture_output=True, text=True)
        try:
            return json.loads(r.stdout or "[]")
        except json.JSONDecodeError:
            return []
    links = run_json([IP, "-j", "-4", "addr", "show"])
    index = {l.get("ifname"): l.get("ifindex", 0) for l in links}
    first = {l.get("ifname"): next((a["local"] for a in l.get("addr_info", []) if a.get("family") == "inet"), "")
             for l in links}
    rows = []
    for r in run_json([IP, "-j", "-4", "route", "show", "table", "main"]):
        dst = r.get("dst", "")
        net = ipaddress.IPv4Network("0.0.0.0/0" if dst == "default" else dst, strict=False)
        dev = r.get("dev", "")
        rows.append({"dest": str(net.network_address), "mask": str(net.netmask), "gateway": r.get("gateway", "On-link"),
                     "metric": str(r.get("metric", 0)), "if": str(index.get(dev, "")), "ifaddr": first.get(dev, ""),
                     "dev": dev})
    return rows


def _all_routes(ctx, routes):
    """routes.json, and in live mode the kernel's table with the recorded rows it does not hold."""
    if not ctx.live:
        return routes
    kernel = _kernel_routes()
    seen = {(r["dest"], r["mask"]) for r in kernel}
    return kernel + [r for r in routes if (r["dest"], r["mask"]) not in seen]


def _netsh_show_route(ctx):
    """netsh interface ipv4 show route, in netsh's columns."""
    with st.locked(ctx.state_dir):
        routes = st.read_json(ctx.state_dir, "routes.json", []) or []
    ctx.print()
    ctx.print(f"{'Publish':<9}{'Type':<10}{'Met':<5}{'Prefix':<26}{'Idx':<5}Gateway/Interface Name")
    ctx.print(f"{'-------':<9}{'--------':<10}{'---':<5}{'-' * 24:<26}{'---':<5}{'-' * 24}")
    for r in _all_routes(ctx, routes):
        prefix = f"{r['dest']}/{_mask_len(r['mask'])}"
        gw = r.get("gateway") or "On-link"
        target = gw if gw != "On-link" else (r.get("dev") or _iface_by_index(ctx, r.get("if", ""))[0] or "")
        ctx.print(f"{'No':<9}{'Manual':<10}{str(r.get('metric', 0)):<5}{prefix:<26}{str(r.get('if', '')):>3}  {target}")
    ctx.print()
    return 0


def _netsh_show_one_interface(ctx, name):
    """netsh interface ipv4 show interface NAME: the interface's parameters, from the namespace when live
    (state/interfaces.json otherwise: {"<name>": {"index", "mtu"}})."""
    info = next((i for i in _interfaces(ctx) if name in (i["name"], i["dev"])), None)
    if info is None and name.isdigit():
        # netsh takes the index as well as the name.
        info = next((i for i in _interfaces(ctx) if str(i["index"]) == name), None)
    if info is not None:
        name = info["name"]
    if info is None:
        ctx.print("Element not found.")
        ctx.print()
        return 1
    ctx.print()
    ctx.print(f"Interface {name} Parameters")
    ctx.print("----------------------------------------------")
    ctx.print(f"{'IfLuid':<35}: unknown_{info.get('index', 0)}")
    ctx.print(f"{'IfIndex':<35}: {info.get('index', 0)}")
    ctx.print(f"{'State':<35}: {'connected' if info.get('up', True) else 'disconnected'}")
    ctx.print(f"{'Metric':<35}: 5")
    ctx.print(f"{'Link MTU':<35}: {info.get('mtu', 1500)} bytes")
    ctx.print(f"{'Reachable Time':<35}: 30000 ms")
    ctx.print(f"{'Base Reachable Time':<35}: 30000 ms")
    ctx.print(f"{'Retransmission Interval':<35}: 1000 ms")
    ctx.print(f"{'DAD Transmits':<35}: 3")
    ctx.print(f"{'Site Prefix Length':<35}: 64")
    ctx.print(f"{'Forwarding':<35}: {info.get('forwarding', 'disabled')}")
    ctx.print(f"{'Advertising':<35}: disabled")
    ctx.print(f"{'Weak Host Sends':<35}: {info.get('weakhostsend', 'disabled')}")
    ctx.print(f"{'Weak Host Receives':<35}: {info.get('weakhostreceive', 'disabled')}")
    ctx.print()
    return 0


def _interfaces(ctx):
    """The host's IPv4 interfaces: [{"name", "index", "mtu", "up", "addrs": [(ip, prefixlen)], "forwarding",
    "weakhostsend", "weakhostreceive"}]. Live: the namespace's links (lo as Windows names its loopback), their
    forwarding from the kernel; otherwise state/interfaces.json ({"<name>": {"index", "mtu", "up", "address",
    "prefix", "forwarding", ...}})."""
    recorded = st.read_json(ctx.state_dir, "interfaces.json", {}) or {}
    out = []
    if ctx.live:
        r = subprocess.run([IP, "-j", "addr", "show"], capture_output=True, text=True)
        try:
            links = json.loads(r.stdout or "[]")
        except json.JSONDecodeError:
            links = []
        for link in links:
            name = link.get("ifname", "")
            fwd = "disabled"
            try:
                with open(f"/proc/sys/net/ipv4/conf/{name}/forwarding") as f:
                    fwd = "enabled" if f.read().strip() == "1" else "disabled"
            except OSError:
                pass
            rec = recorded.get(name, {})
            out.append({"name": "Loopback Pseudo-Interface 1" if name == "lo" else name,
                        "index": link.get("ifindex", 0), "mtu": link.get("mtu", 0),
                        "up": "UP" in link.get("flags", []) or name == "lo",
                        "addrs": [(x["local"], x.get("prefixlen", 32)) for x in link.get("addr_info", [])
                                  if x.get("family") == "inet"],
                        "forwarding": fwd, "weakhostsend": rec.get("weakhostsend", "disabled"),
                        "weakhostreceive": rec.get("weakhostreceive", "disabled"), "dev": name})
        return out
    for name, info in recorded.items():
        addrs = [(info["address"], int(info.get("prefix", 24)))] if info.get("address") else []
        out.append(dict(info, name=name, addrs=addrs, dev=name))
    return sorted(out, key=lambda i: int(i.get("index", 0) or 0))


def _netsh_show_interfaces(ctx):
    """netsh interface ipv4 show interface: the table of every interface."""
    ctx.print()
    ctx.print("Idx     Met         MTU          State                Name")
    ctx.print("---  ----------  ----------  ------------  ---------------------------")
    for i in _interfaces(ctx):
        mtu = 4294967295 if i["name"].startswith("Loopback") else i.get("mtu", 1500)
        state = "connected" if i.get("up", True) else "disconnected"
        met = 75 if i["name"].startswith("Loopback") else 25
        ctx.print(f"{str(i.get('index', 0)):>3}  {met:>10}  {mtu:>10}  {state:<12}  {i['name']}")
    ctx.print()
    return 0


def _netsh_show_addresses(ctx):
    """netsh interface ipv4 show address: one block per interface."""
    for i in _interfaces(ctx):
        ctx.print()
        ctx.print(f'Configuration for interface "{i["name"]}"')
        ctx.print(f"    {'DHCP enabled:':<38}No")
        for ip, plen in i["addrs"]:
            net = ipaddress.IPv4Network(f"{ip}/{plen}", strict=False)
            ctx.print(f"    {'IP Address:':<38}{ip}")
            ctx.print(f"    {'Subnet Prefix:':<38}{net} (mask {net.netmask})")
        ctx.print(f"    {'InterfaceMetric:':<38}{75 if i['name'].startswith('Loopback') else 25}")
    ctx.print()
    return 0


def _netsh_set_interface(ctx, which, rest):
    """netsh interface ipv4 set interface NAME|INDEX forwarding=enabled|disabled weakhostsend=… weakhostreceive=…:
    recorded in state/interfaces.json; live, the kernel's forwarding of that link is set too."""
    kv = _kv(rest)
    known = ("forwarding", "weakhostsend", "weakhostreceive", "metric", "mtu", "advertise", "store")
    if not kv or any(k not in known for k in kv) or \
            any(kv.get(k, "enabled").lower() not in ("enabled", "disabled") for k in known[:3]):
        ctx.print("The parameter is incorrect.")
        ctx.print()
        return 1
    ifs = _interfaces(ctx)
    info = next((i for i in ifs if which in (i["name"], i["dev"])), None) or \
        next((i for i in ifs if which.isdigit() and str(i.get("index")) == which), None)
    if info is None:
        ctx.print("Element not found.")
        ctx.print()
        return 1
    if ctx.live and "forwarding" in kv:
        on = "1" if kv["forwarding"].lower() == "enabled" else "0"
        try:
            with open(f"/proc/sys/net/ipv4/conf/{info['dev']}/forwarding", "w") as f:
                f.write(on)
        except OSError as e:
            ctx.eprint(f"winsim: forwarding on {info['dev']}: {e}")
            ctx.print("Access is denied.")
            ctx.print()
            return 1
    with st.locked(ctx.state_dir):
        recorded = st.read_json(ctx.state_dir, "interfaces.json", {}) or {}
        rec = recorded.setdefault(info["dev"], {} if ctx.live else {"index": info.get("index", 0)})
        for k in ("forwarding", "weakhostsend", "weakhostreceive"):
            if k in kv and not (ctx.live and k == "forwarding"):
                rec[k] = kv[k].lower()
        st.write_json(ctx.state_dir, "interfaces.json", recorded)
    ctx.print("Ok.")
    ctx.print()
    return 0


def _netsh_route(ctx, verb, rest):
    """netsh interface ipv4 add|delete route prefix=A/N interface=INDEX [nexthop=G] [metric=M] [store=active]:
    the same route table as route.exe."""
    kv = _kv(rest)
    try:
        net = ipaddress.IPv4Network(kv.get("prefix", ""), strict=False)
    except ValueError:
        ctx.print("The parameter is incorrect.")
        ctx.print()
        return 1
    dest, mask = str(net.network_address), str(net.netmask)
    index = kv.get("interface", "")
    name, ifaddr = _iface_by_index(ctx, index)
    nexthop = kv.get("nexthop", "0.0.0.0")
    gateway = "On-link" if nexthop in ("", "0.0.0.0") else nexthop
    with st.locked(ctx.state_dir):
        routes = st.read_json(ctx.state_dir, "routes.json", []) or []
        same = [r for r in routes if r["dest"] == dest and r["mask"] == mask and (not index or str(r.get("if")) == index)]
        if verb == "add":
            if same:
                ctx.print("The object already exists.")
                ctx.print()
                return 1
            routes.append({"dest": dest, "mask": mask, "gateway": gateway, "metric": kv.get("metric", "0"),
                           "if": index, "ifaddr": ifaddr or ""})
        else:
            # Live, the kernel's own rows count too: netsh deletes what the table holds.
            kernel = ctx.live and name and any(r["dest"] == dest and r["mask"] == mask and r.get("dev") == name
                                               for r in _kernel_routes())
            if not same and not kernel:
                ctx.print("Element not found.")
                ctx.print()
                return 1
            routes = [r for r in routes if r not in same]
        st.write_json(ctx.state_dir, "routes.json", routes)
    if ctx.live and name:
        argv = [IP, "route", "add" if verb == "add" else "del", str(net), "dev", name]
        if verb == "add" and gateway != "On-link":
            argv += ["via", gateway]
        if verb == "add" and kv.get("metric", "0") not in ("", "0"):
            # The metric tells apart routes of one prefix (the loopback backstop under the tunnel's).
            argv += ["metric", kv["metric"]]
        if not ctx.run_live(argv):
            ctx.print("Element not found.")
            ctx.print()
            return 1
    ctx.print("Ok.")
    ctx.print()
    return 0


def _iface_by_index(ctx, index):
    """(name, first IPv4 address) of the interface with that index: from the namespace when live, else
    from state/interfaces.json ({"<name>": {"index", "address"}}); (None, None) when none has it."""
    if not index:
        return None, None
    if ctx.live:
        r = subprocess.run([IP, "-j", "addr", "show"], capture_output=True, text=True)
        try:
            links = json.loads(r.stdout or "[]")
        except json.JSONDecodeError:
            links = []
        for link in links:
            if str(link.get("ifindex")) == str(index):
                v4 = [a["local"] for a in link.get("addr_info", []) if a.get("family") == "inet"]
                return link.get("ifname"), (v4[0] if v4 else None)
        return None, None
    for name, info in (st.read_json(ctx.state_dir, "interfaces.json", {}) or {}).items():
        if str(info.get("index")) == str(index):
            return name, info.get("address")
    return None, None


# ---------------------------------------------------------------- route.exe
def _mask_len(mask):
    return ipaddress.IPv4Network(f"0.0.0.0/{mask}").prefixlen


def _len_mask(n):
    return str(ipaddress.IPv4Network(f"0.0.0.0/{n}").netmask)


def route(ctx):
    a = [x for x in ctx.args if x.lower() not in ("-p", "-4", "-f")]
    if not a:
        ctx.print("Manipulates network routing tables.")
        return 1
    verb = a[0].lower()
    with st.locked(ctx.state_dir):
        routes = st.read_json(ctx.state_dir, "routes.json", []) or []
        if verb == "print":
            _route_print(ctx, _all_routes(ctx, routes), a[1] if len(a) > 1 else None)
            return 0
        if verb in ("add", "change", "delete") and len(a) >= 2:
            dest = a[1]
            low = [x.lower() for x in a]
            mask = a[low.index("mask") + 1] if "mask" in low and low.index("mask") + 1 < len(a) else None
            if "/" in dest:
                # The destination in CIDR form stands for the address and its mask.
                try:
                    net = ipaddress.IPv4Network(dest, strict=False)
                except ValueError:
                    ctx.print("The route addition failed: The parameter is incorrect.")
                    ctx.print()
                    return 1
                dest, mask = str(net.network_address), str(net.netmask)
            metric = a[low.index("metric") + 1] if "metric" in low and low.index("metric") + 1 < len(a) else "1"
            iface = a[low.index("if") + 1] if "if" in low and low.index("if") + 1 < len(a) else ""
            plain = [x for i, x in enumerate(a[2:], 2) if low[i] not in ("mask", "metric", "if")
                     and low[i - 1] not in ("mask", "metric", "if")]
            gw = plain[0] if plain else ""
            if verb == "delete":
                keep = [r for r in routes if not (r["dest"] == dest and (mask is None or r["mask"] == mask)
                                                  and (not gw or r["gateway"] == gw))]
                if len(keep) == len(routes):
                    ctx.print("The route deletion failed: Element not found.")
                    ctx.print()
                    return 1
                gone = [r for r in routes if r not in keep]
                st.write_json(ctx.state_dir, "routes.json", keep)
                if ctx.live:
                    for r in gone:
                        ctx.run_live([IP, "route", "del", f"{r['dest']}/{_mask_len(r['mask'])}",
                                      "via", r["gateway"]] if r["gateway"] not in ("", "On-link")
                                     else [IP, "route", "del", f"{r['dest']}/{_mask_len(r['mask'])}"])
                ctx.print(" OK!")
                return 0
            mask = mask or "255.255.255.255"
            entry = {"dest": dest, "mask": mask, "gateway": gw, "metric": metric, "if": iface}
            # "if INDEX": the route belongs to that interface; its own address as gateway means on-link.
            ifname, ifaddr = _iface_by_index(ctx, iface)
            if ifaddr:
                entry["ifaddr"] = ifaddr
                if gw in ("", ifaddr):
                    entry["gateway"] = "On-link"
            exists = [r for r in routes if r["dest"] == dest and r["mask"] == mask]
            if verb == "add" and exists:
                ctx.print("The route addition failed: The object already exists.")
                ctx.print()
                return 1
            if verb == "change":
                if not exists:
                    ctx.print("The route change failed: Element not found.")
                    ctx.print()
                    return 1
                routes = [r for r in routes if r not in exists]
            routes.append(entry)
            st.write_json(ctx.state_dir, "routes.json", routes)
            if ctx.live:
                argv = [IP, "route", "replace" if verb == "change" else "add", f"{dest}/{_mask_len(mask)}"]
                if entry["gateway"] not in ("", "On-link"):
                    argv += ["via", entry["gateway"]]
                if ifname:
                    argv += ["dev", ifname]
                argv += ["metric", metric]
                if not ctx.run_live(argv):
                    ctx.print("The route addition failed: The parameter is incorrect.")
                    ctx.print()
                    return 1
            ctx.print(" OK!")
            return 0
    ctx.print("The syntax of the command is incorrect.")
    return 1


def _route_print(ctx, routes, pattern=None):
    """With a destination pattern ("10.1.0.0", "10.*") only the rows of matching destinations."""
    if pattern:
        routes = [r for r in routes if fnmatch.fnmatchcase(r["dest"], pattern)]
    line = "=" * 75
    ctx.print(line)
    ctx.print("Interface List")
    ctx.print("  1...........................Software Loopback Interface 1")
    ctx.print(line)
    ctx.print()
    ctx.print("IPv4 Route Table")
    ctx.print(line)
    ctx.print("Active Routes:")
    ctx.print("Network Destination        Netmask          Gateway       Interface  Metric")
    for r in routes:
        ctx.print(f"{r['dest']:>17}{r['mask']:>17}{(r['gateway'] or 'On-link'):>17}"
                  f"{r.get('ifaddr', r.get('if', '')):>15}{r['metric']:>7}")
    ctx.print(line)
    ctx.print("Persistent Routes:")
    ctx.print("  None")
    ctx.print()


# ---------------------------------------------------------------- arp.exe
def arp(ctx):
    entries = st.read_json(ctx.state_dir, "arp.json", []) or []
    if ctx.live:
        r = subprocess.run([IP, "-4", "-j", "neigh", "show"], capture_output=True, text=True)
        try:
            entries = [{"ip": n["dst"], "mac": n.get("lladdr", ""), "dev": n.get("dev", "")}
                       for n in json.loads(r.stdout or "[]") if n.get("lladdr")]
        except json.JSONDecodeError:
            entries = []
    if not entries:
        ctx.print("No ARP Entries Found.")
        return 1
    ctx.print()
    ctx.print("Interface: 0.0.0.0 --- 0x1")
    ctx.print("  Internet Address      Physical Address      Type")
    for e in entries:
        ctx.print(f"  {e['ip']:<22}{e['mac'].replace(':', '-'):<22}dynamic")
    return 0


# ---------------------------------------------------------------- ping.exe
def ping(ctx):
    count, wait_ms, size, target = 4, 4000, 32, None
    a = ctx.args
    i = 0
    while i < len(a):
        x = a[i].lower()
        if x in ("-n", "/n") and i + 1 < len(a):
            count = int(a[i + 1]); i += 2; continue
        if x in ("-w", "/w") and i + 1 < len(a):
            wait_ms = int(a[i + 1]); i += 2; continue
        if x in ("-l", "/l") and i + 1 < len(a):
            size = int(a[i + 1]); i += 2; continue
        if x in ("-s", "-i", "/s", "/i") and i + 1 < len(a):
            i += 2; continue
        if x.startswith("-") or x.startswith("/"):
            i += 1; continue
        target = a[i]; i += 1
    if not target:
        ctx.print("IP address must be specified.")
        return 1
    ctx.print()
    ctx.print(f"Pinging {target} with {size} bytes of data:")
    received, times = 0, []
    for _ in range(count):
        ok, ms = False, 0
        if ctx.live:
            t0 = time.monotonic()
            r = subprocess.run([PING, "-n", "-q", "-c", "1", "-s", str(size), "-W",
                                str(max(1, (wait_ms + 999) // 1000)), target], capture_output=True)
            ok = r.returncode == 0
            ms = int((time.monotonic() - t0) * 1000)
        if ok:
            received += 1
            times.append(ms)
            ctx.print(f"Reply from {target}: bytes={size} {'time<1ms' if ms < 1 else f'time={ms}ms'} TTL=64")
        else:
            ctx.print("Request timed out.")
    ctx.print()
    lost = count - received
    ctx.print(f"Ping statistics for {target}:")
    ctx.print(f"    Packets: Sent = {count}, Received = {received}, Lost = {lost} ({lost * 100 // count}% loss),")
    if times:
        ctx.print("Approximate round trip times in milli-seconds:")
        ctx.print(f"    Minimum = {min(times)}ms, Maximum = {max(times)}ms, Average = {sum(times) // len(times)}ms")
    return 0 if received else 1


# ---------------------------------------------------------------- sc.exe and net.exe
def _sc_opts(args):
    """sc's "key= value" pairs (the blank after '=' makes them two arguments)."""
    out, i = {}, 0
    while i < len(args):
        x = args[i]
        if x.endswith("=") and i + 1 < len(args):
            out[x[:-1].lower()] = args[i + 1]
            i += 2
        elif "=" in x:
            k, v = x.split("=", 1)
            out[k.lower()] = v
            i += 1
        else:
            i += 1
    return out


def _sc_status(ctx, name, svc):
    code = svc["stateCode"]
    ctx.print()
    ctx.print(f"SERVICE_NAME: {name} ")
    ctx.print("        TYPE               : 10  WIN32_OWN_PROCESS  ")
    ctx.print(f"        STATE              : {code}  {scm.STATE_NAMES[code]} ")
    if code == scm.RUNNING:
        ctx.print("                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)")
    else:
        ctx.print("                                (NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)")
    ctx.print(f"        WIN32_EXIT_CODE    : {svc.get('exitCode', 0)}  (0x{svc.get('exitCode', 0):x})")
    ctx.print("        SERVICE_EXIT_CODE  : 0  (0x0)")
    ctx.print("        CHECKPOINT         : 0x0")
    ctx.print("        WAIT_HINT          : 0x0")
    if ctx.args and ctx.args[0].lower() == "queryex":
        ctx.print(f"        PID                : {svc.get('pid') or 0}")
        ctx.print("        FLAGS              : ")


def _sc_fail(ctx, op, e):
    ctx.print(f"[SC] {op} FAILED {e.code}:")
    ctx.print()
    ctx.print(str(e))
    ctx.print()
    # The Windows error code does not fit an exit status here; callers read it from the text.
    return 1


def sc(ctx):
    a = ctx.args
    if a and a[0].startswith("\\\\"):
        a = a[1:]  # a server name: always this host
    if len(a) < 2:
        ctx.print("DESCRIPTION:")
        ctx.print("        SC is a command line program used for communicating with the")
        ctx.print("        Service Control Manager and services.")
        return 1
    verb, name, rest = a[0].lower(), a[1], a[2:]
    mgr = scm.ServiceManager(ctx.state_dir)
    opts = _sc_opts(rest)
    start_word = {"auto": "auto", "delayed-auto": "auto", "demand": "demand", "disabled": "disabled"}
    try:
        if verb in ("query", "queryex"):
            _sc_status(ctx, name, mgr.query(name))
            return 0
        if verb == "create":
            mgr.create(name, opts.get("binpath", ""), opts.get("displayname", ""),
                       start_word.get(opts.get("start", "demand").lower(), "demand"))
            ctx.print("[SC] CreateService SUCCESS")
            return 0
        if verb == "config":
            mgr.config(name, binPath=opts.get("binpath"), display=opts.get("displayname"),
                       start=start_word.get(opts["start"].lower()) if "start" in opts else None)
            ctx.print("[SC] ChangeServiceConfig SUCCESS")
            return 0
        if verb in ("failure", "description", "failureflag", "sdset"):
            mgr.query(name)
            ctx.print("[SC] ChangeServiceConfig2 SUCCESS")
            return 0
        if verb == "delete":
            mgr.delete(name)
            ctx.print("[SC] DeleteService SUCCESS")
            return 0
        if verb == "start":
            mgr.start(name, rest)
            svc = mgr.query(name)
            svc["stateCode"] = scm.START_PENDING
            _sc_status(ctx, name, svc)
            return 0
        if verb == "stop":
            mgr.stop(name)
            svc = mgr.query(name)
            svc["stateCode"] = scm.STOP_PENDING
            _sc_status(ctx, name, svc)
            return 0
    except scm.ScmError as e:
        op = {"query": "EnumQueryServicesStatus:OpenService", "queryex": "EnumQueryServicesStatus:OpenService",
              "create": "CreateService", "delete": "DeleteService", "start": "StartService",
              "stop": "ControlService", "config": "ChangeServiceConfig"}.get(verb, "OpenService")
        return _sc_fail(ctx, op, e)
    ctx.print(f"[SC] unknown command {verb}")
    return 1


def net(ctx):
    a = ctx.args
    mgr = scm.ServiceManager(ctx.state_dir)
    if not a:
        ctx.print("The syntax of this command is:")
        return 1
    verb = a[0].lower()
    if verb == "start" and len(a) == 1:
        ctx.print("These Windows services are started:")
        ctx.print()
        for name, svc in mgr.list().items():
            if svc["state"] == "RUNNING":
                ctx.print(f"   {svc.get('display') or name}")
        ctx.print()
        ctx.print("The command completed successfully.")
        return 0
    if verb in ("start", "stop") and len(a) >= 2:
        name = a[1]
        try:
            svc = mgr.query(name)
            display = svc.get("display") or name
            if verb == "start":
                mgr.start(name)
                ctx.print(f"The {display} service is starting.")
                ctx.print(f"The {display} service was started successfully.")
            else:
                mgr.stop(name, wait=20)
                ctx.print(f"The {display} service is stopping.")
                ctx.print(f"The {display} service was stopped successfully.")
            ctx.print()
            return 0
        except scm.ScmError as e:
            if e.code == scm.ERR_NOT_EXIST:
                ctx.eprint("The service name is invalid.")
                ctx.eprint()
                ctx.eprint("More help is available by typing NET HELPMSG 2185.")
                return 2
            if e.code == scm.ERR_ALREADY_RUNNING:
                ctx.eprint("The requested service has already been started.")
                return 2
            if e.code == scm.ERR_NOT_ACTIVE:
                ctx.eprint(f"The {name} service is not started.")
                return 2
            ctx.eprint(str(e))
            return 2
    ctx.print("The command completed successfully.")
    return 0


# ---------------------------------------------------------------- w32tm.exe, powershell.exe, cmd.exe
def w32tm(ctx):
    low = [x.lower() for x in ctx.args]
    if "/resync" in low:
        ctx.print("Sending resync command to local computer")
        ctx.print("The command completed successfully.")
        return 0
    if "/query" in low and "/status" in low:
        ctx.print("Leap Indicator: 0(no warning)")
        ctx.print("Stratum: 3 (secondary reference - syncd by (S)NTP)")
        ctx.print("Source: time.windows.com,0x9")
        return 0
    ctx.print("The command completed successfully.")
    return 0


def quiet(ctx):
    # Shells run scripts whose effects the test scripts; unscripted they succeed silently.
    return 0


_PS_GROUP = re.compile(r'^(Remove|Get)-NetFirewallRule -Group "([^"]*)" -ErrorAction SilentlyContinue$')


def powershell(ctx):
    """The firewall-group cmdlets over firewall.json (a rule's "group"); other scripts succeed silently.
    A rule with "locked" set cannot be removed, as a rule held by policy."""
    script = ctx.args[1] if len(ctx.args) >= 2 and ctx.args[0].lower() == "-command" else ""
    m = _PS_GROUP.match(script.strip())
    if not m:
        return quiet(ctx)
    verb, group = m.group(1), m.group(2)
    with st.locked(ctx.state_dir):
        rules = st.read_json(ctx.state_dir, "firewall.json", []) or []
        mine = [r for r in rules if r.get("group", "").lower() == group.lower()]
        if verb == "Get":
            for r in mine:
                ctx.print()
                ctx.print(f"{'Name':<22}: {r.get('name', '')}")
                ctx.print(f"{'DisplayName':<22}: {r.get('name', '')}")
                ctx.print(f"{'Group':<22}: {r.get('group', '')}")
            return 0
        kept = [r for r in rules if r not in mine or r.get("locked")]
        st.write_json(ctx.state_dir, "firewall.json", kept)
        if any(r.get("locked") for r in mine):
            ctx.eprint("Remove-NetFirewallRule : Access is denied.")
            return 1
        return 0


# ---------------------------------------------------------------- wireguard.exe and wg.exe
def _parse_conf(path):
    sections, cur = [], None
    with open(path) as f:
        for raw in f:
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            m = re.match(r"^\[(\w+)\]$", line)
            if m:
                cur = (m.group(1).lower(), [])
                sections.append(cur)
                continue
            if cur is not None and "=" in line:
                k, v = line.split("=", 1)
                cur[1].append((k.strip(), v.strip()))
    return sections


# Keys of the tunnel file that belong to the tunnel service, not to the device.
_SERVICE_KEYS = {"address", "dns", "mtu", "table", "preup", "postup", "predown", "postdown", "saveconfig"}


def _device_conf(sections):
    lines = []
    for name, items in sections:
        lines.append(f"[{name.capitalize()}]")
        for k, v in items:
            if name == "interface" and k.lower() in _SERVICE_KEYS:
                continue
            lines.append(f"{k} = {v}")
        lines.append("")
    return "\n".join(lines)


def _tunnel_service(ifname):
    return f"WireGuardTunnel${ifname}"


def wireguard(ctx):
    a = ctx.args
    low = [x.lower() for x in a]
    mgr = scm.ServiceManager(ctx.state_dir)
    if len(a) >= 2 and low[0] == "/installtunnelservice":
        conf = a[1]
        ifname = os.path.splitext(os.path.basename(conf.replace("\\", "/")))[0]
        if not os.path.exists(conf):
            ctx.eprint(f"Error: open {conf}: The system cannot find the file specified.")
            return 1
        svc = _tunnel_service(ifname)
        try:
            if mgr.query(svc)["stateCode"] != scm.STOPPED:
                ctx.eprint("Error: Tunnel already installed and running")
                return 1
        except scm.ScmError:
            pass
        pid = None
        if ctx.live:
            pid = _start_wireguard_go(ctx, ifname, conf)
            if pid is None:
                return 1
        mgr.register_running(svc, pid, bin_path=f"wireguard.exe /tunnelservice {conf}",
                             display=f"WireGuard Tunnel: {ifname}")
        return 0
    if len(a) >= 2 and low[0] == "/uninstalltunnelservice":
        svc = _tunnel_service(a[1])
        try:
            info = mgr.query(svc)
        except scm.ScmError:
            ctx.eprint("Error: Tunnel is not installed")
            return 1
        if info["stateCode"] != scm.STOPPED:
            mgr.stop(svc, wait=5)
        mgr.delete(svc)
        return 0
    return 0


def _start_wireguard_go(ctx, ifname, conf):
    sock = f"/run/wireguard/{ifname}.sock"
    log_path = os.path.join(ctx.state_dir, "services", f"wireguard-{ifname}.log")
    with open(log_path, "ab") as log, open(os.devnull, "rb") as null:
        p = subprocess.Popen([WIREGUARD_GO, "-f", ifname], stdin=null, stdout=log, stderr=log,
                             start_new_session=True)
    deadline = time.monotonic() + 5
    while not os.path.exists(sock):
        if p.poll() is not None or time.monotonic() > deadline:
            ctx.eprint(f"Error: wireguard-go for {ifname} did not start (see {log_path})")
            if p.poll() is None:
                p.kill()
            return None
        time.sleep(0.02)
    sections = _parse_conf(conf)
    dev = os.path.join(ctx.state_dir, "services", f"{ifname}.device.conf")
    with open(dev, "w") as f:
        f.write(_device_conf(sections))
    ok = ctx.run_live([WG, "setconf", ifname, dev])
    mtu = "1420"
    for name, items in sections:
        if name != "interface":
            continue
        for k, v in items:
            if k.lower() == "address":
                for addr in (x.strip() for x in v.split(",")):
                    if addr:
                        ok = ctx.run_live([IP, "address", "add", addr, "dev", ifname]) and ok
            if k.lower() == "mtu":
                mtu = v
    ok = ctx.run_live([IP, "link", "set", "dev", ifname, "mtu", mtu, "up"]) and ok
    if not ok:
        p.terminate()
        return None
    return p.pid


def wg(ctx):
    if ctx.live:
        r = subprocess.run([WG] + ctx.args, capture_output=True, text=True)
        ctx.out.append(r.stdout)
        ctx.err.append(r.stderr)
        return r.returncode
    return 0


TOOLS = {
    "netsh.exe": netsh,
    "route.exe": route,
    "arp.exe": arp,
    "ping.exe": ping,
    "sc.exe": sc,
    "net.exe": net,
    "w32tm.exe": w32tm,
    "powershell.exe": powershell,
    "cmd.exe": quiet,
    "wireguard.exe": wireguard,
    "wg.exe": wg,
}
