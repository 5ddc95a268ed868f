"""The simulated Windows tools inside a live test host: recorded calls, answers, and changes to Linux."""

import os
import subprocess
import time

from testing.lab import netns


def test_netsh_records_the_quoted_rule_name_as_one_argument(host):
    args = ["advfirewall", "firewall", "delete", "rule", "name=Lumarest Route IPv6 Block"]
    r = host.run_tool("netsh.exe", args)
    assert r.returncode == 1 and "No rules match the specified criteria." in r.stdout
    (call,) = host.win.calls("netsh.exe")
    assert call["args"] == args
    assert call["service"] == ""


def test_firewall_rules_live_in_the_host_state(host):
    add = ["advfirewall", "firewall", "add", "rule", "name=Lumarest WG", "dir=in", "action=allow",
           "protocol=UDP", "localport=51820"]
    assert host.run_tool("netsh.exe", add).returncode == 0
    show = host.run_tool("netsh.exe", ["advfirewall", "firewall", "show", "rule", "name=Lumarest WG"])
    assert show.returncode == 0
    assert "Rule Name:                            Lumarest WG" in show.stdout
    assert "LocalPort:                            51820" in show.stdout
    assert host.win.read_state("firewall.json")[0]["localport"] == "51820"


def test_route_changes_reach_the_namespace(host):
    r = host.run_tool("route.exe", ["add", "10.123.0.0", "mask", "255.255.0.0", host.gateway_ip, "metric", "7"])
    assert r.returncode == 0 and "OK!" in r.stdout, r.stdout + r.stderr
    assert "10.123.0.0/16 via " + host.gateway_ip in host.run(["ip", "-4", "route"]).stdout
    printed = host.run_tool("route.exe", ["print", "-4"]).stdout
    assert any(line.split()[:3] == ["10.123.0.0", "255.255.0.0", host.gateway_ip]
               for line in printed.splitlines()), printed
    assert host.run_tool("route.exe", ["delete", "10.123.0.0"]).returncode == 0
    assert "10.123.0.0" not in host.run(["ip", "-4", "route"]).stdout
    again = host.run_tool("route.exe", ["delete", "10.123.0.0"])
    assert again.returncode == 1 and "Element not found" in again.stdout


def test_netsh_address_is_applied_to_the_interface(host):
    r = host.run_tool("netsh.exe", ["interface", "ipv4", "add", "address", "name=eth0", "address=10.99.1.50",
                                    "mask=255.255.255.0"])
    assert r.returncode == 0, r.stderr
    assert "10.99.1.50/24" in host.run(["ip", "-4", "address", "show", "eth0"]).stdout
    positional = host.run_tool("netsh.exe", ["interface", "ipv4", "set", "address", "name=eth0", "static",
                                             "10.99.1.60", "255.255.0.0"])
    assert positional.returncode == 0, positional.stderr
    shown = host.run(["ip", "-4", "address", "show", "eth0"]).stdout
    assert "10.99.1.60/16" in shown and "10.99.1.50" not in shown  # set replaces
    missing = host.run_tool("netsh.exe", ["interface", "ipv4", "add", "address", "nope0", "10.1.1.1",
                                          "255.255.255.0"])
    assert missing.returncode == 1 and "Element not found." in missing.stdout


def test_netsh_mtu_is_applied_to_the_link(host):
    r = host.run_tool("netsh.exe", ["interface", "ipv4", "set", "subinterface", "eth0", "mtu=1380",
                                    "store=persistent"])
    assert r.returncode == 0 and "Ok." in r.stdout, r.stdout + r.stderr
    assert "mtu 1380" in host.run(["ip", "link", "show", "eth0"]).stdout
    missing = host.run_tool("netsh.exe", ["interface", "ipv4", "set", "subinterface", "nope0", "mtu=1380"])
    assert missing.returncode == 1


def test_ping_answers_in_the_windows_form(host):
    ok = host.run_tool("ping.exe", ["-n", "1", "-w", "1000", host.gateway_ip])
    assert ok.returncode == 0, ok.stdout
    assert f"Reply from {host.gateway_ip}: bytes=32" in ok.stdout
    assert "Received = 1, Lost = 0 (0% loss)" in ok.stdout
    # The sink drops everything that is not addressed to it.
    lost = host.run_tool("ping.exe", ["-n", "1", "-w", "1000", "203.0.113.9"])
    assert lost.returncode == 1
    assert "Request timed out." in lost.stdout and "Lost = 1 (100% loss)" in lost.stdout


def test_scripted_answer_wins_for_its_call_only(host):
    host.win.script("powershell.exe", contains="Get-NetAdapter", stdout="Name : eth0\n", exit=0)
    host.win.script("cmd.exe", prefix=["/c", "ver"], stdout="Microsoft Windows [Version 10.0.19045]\n")
    assert host.run_tool("powershell.exe", ["-NoProfile", "-Command", "Get-NetAdapter | fl"]).stdout == \
        "Name : eth0\n"
    assert host.run_tool("powershell.exe", ["-Command", "Get-Date"]).stdout == ""
    assert "10.0.19045" in host.run_tool("cmd.exe", ["/c", "ver"]).stdout


def _service_script(host, marker):
    script = os.path.join(host.dir, "fake-agent.sh")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\necho \"$LUMAREST_SCM_SERVICE\" > '{marker}'\n"
                "trap 'echo stopped >> \"" + marker + "\"; exit 0' TERM\nwhile :; do sleep 0.1; done\n")
    os.chmod(script, 0o755)
    return script


def _wait_state(host, name, state, timeout=10):
    return netns.wait_until(lambda: host.win.service(name)["state"] == state, timeout, f"{name} {state}")


def test_service_manager_starts_a_service_marked_as_such_and_stops_it(host):
    marker = os.path.join(host.dir, "service-env")
    script = _service_script(host, marker)
    r = host.run_tool("sc.exe", ["create", "Lumarest", "binPath=", f'"{script}"', "start=", "auto",
                                 "DisplayName=", "Lumarest WireGuard Agent"])
    assert r.stdout.strip() == "[SC] CreateService SUCCESS"
    assert host.run_tool("sc.exe", ["query", "Lumarest"]).stdout.count("1  STOPPED") == 1
    assert host.run_tool("sc.exe", ["start", "Lumarest"]).returncode == 0
    _wait_state(host, "Lumarest", "RUNNING")
    netns.wait_until(lambda: os.path.exists(marker), 10, "the service's marker")
    with open(marker) as f:
        assert f.read().strip() == "Lumarest"
    q = host.run_tool("sc.exe", ["query", "Lumarest"])
    assert "4  RUNNING" in q.stdout
    again = host.run_tool("sc.exe", ["start", "Lumarest"])
    assert again.returncode != 0 and "FAILED 1056" in again.stdout

    # The service is a process inside the host, never in the machine's namespace.
    pid = host.win.service("Lumarest")["pid"]
    assert os.readlink(f"/proc/{pid}/ns/net") != os.readlink("/proc/self/ns/net")

    stop = host.run_tool("net.exe", ["stop", "Lumarest"])
    assert "was stopped successfully" in stop.stdout, stop.stdout + stop.stderr
    _wait_state(host, "Lumarest", "STOPPED")
    with open(marker) as f:
        assert f.read().split() == ["Lumarest", "stopped"]
    netns.wait_until(lambda: "WIN32_EXIT_CODE    : 0  (0x0)" in host.run_tool("sc.exe", ["query", "Lumarest"]).stdout,
                     5, "the exit code")
    assert host.run_tool("sc.exe", ["delete", "Lumarest"]).stdout.strip() == "[SC] DeleteService SUCCESS"
    gone = host.run_tool("sc.exe", ["query", "Lumarest"])
    assert gone.returncode != 0 and "FAILED 1060" in gone.stdout
    assert [c["args"][0] for c in host.win.calls("sc.exe")] == \
        ["create", "query", "start", "query", "start", "query", "delete", "query"]


def test_service_manager_refuses_to_start_in_the_machine_namespace(host):
    marker = os.path.join(host.dir, "service-env")
    script = _service_script(host, marker)
    assert host.run_tool("sc.exe", ["create", "Lumarest", "binPath=", script]).returncode == 0
    # Called from the test process itself, outside every test host.
    r = subprocess.run([host.win.tool_path("sc.exe"), "start", "Lumarest"], capture_output=True, text=True,
                       env=dict(os.environ, **host.win.env()))
    assert r.returncode != 0
    assert "machine's own network namespace" in r.stdout
    # Refused before anything was started: no process, so nothing that could still write the marker.
    assert host.win.service("Lumarest")["state"] == "STOPPED"
    assert not host.win.service("Lumarest").get("pid")
    assert not os.path.exists(marker)


def test_calls_from_a_service_carry_its_name(host):
    script = os.path.join(host.dir, "caller.sh")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\n'{host.win.tool_path('w32tm.exe')}' /resync\nexec sleep 30\n")
    os.chmod(script, 0o755)
    host.run_tool("sc.exe", ["create", "Caller", "binPath=", script])
    host.run_tool("sc.exe", ["start", "Caller"])
    netns.wait_until(lambda: host.win.calls("w32tm.exe"), 10, "the service's tool call")
    (call,) = host.win.calls("w32tm.exe")
    assert call["args"] == ["/resync"] and call["service"] == "Caller"


def test_service_exit_status_is_kept(host):
    script = os.path.join(host.dir, "failing.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nexit 7\n")
    os.chmod(script, 0o755)
    host.run_tool("sc.exe", ["create", "Failing", "binPath=", script])
    assert host.run_tool("sc.exe", ["start", "Failing"]).returncode == 0
    netns.wait_until(lambda: host.win.service("Failing").get("exitCode") == 7, 10, "the exit status")
    assert "1  STOPPED" in host.run_tool("sc.exe", ["query", "Failing"]).stdout
    missing = host.run_tool("sc.exe", ["create", "Missing", "binPath=", "/nonexistent/lumarest"])
    assert missing.returncode == 0
    r = host.run_tool("sc.exe", ["start", "Missing"])
    assert r.returncode != 0 and "FAILED 2" in r.stdout


def test_concurrent_calls_are_all_recorded_whole(host):
    script = ("import subprocess, sys\n"
              "procs = [subprocess.Popen([sys.argv[1], 'add', f'10.{i}.0.0', 'mask', '255.255.0.0', sys.argv[2]],\n"
              "                          stdout=subprocess.DEVNULL) for i in range(24)]\n"
              "sys.exit(max(p.wait() for p in procs))\n")
    r = host.run(["/usr/bin/python3", "-c", script, host.win.tool_path("route.exe"), host.gateway_ip], timeout=60)
    assert r.returncode == 0, r.stderr
    calls = host.win.calls("route.exe")
    assert sorted(c["args"][1] for c in calls) == sorted(f"10.{i}.0.0" for i in range(24))
    # Every change reached the shared state, none lost to a concurrent writer.
    dests = {x["dest"] for x in host.win.read_state("routes.json")}
    assert {f"10.{i}.0.0" for i in range(24)} <= dests


def test_registry_store_ignores_case_of_keys_and_values(host):
    key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corbelwick"
    host.win.registry_set(key, "GUID", "0b9f4c1e-7d2a-4e55-9d7e-3f1a2b3c4d5e")
    host.win.registry_set(key.upper(), "Count", 3, kind="REG_DWORD")
    assert host.win.registry_get(key.lower(), "guid") == {"type": "REG_SZ",
                                                          "data": "0b9f4c1e-7d2a-4e55-9d7e-3f1a2b3c4d5e"}
    assert host.win.registry_get(key, "COUNT") == {"type": "REG_DWORD", "data": 3}
    assert list(host.win.read_state("registry.json")) == [key]
    assert host.win.registry_get(key, "Missing") is None


def test_tunnel_service_without_a_namespace_is_only_recorded(tmp_path):
    from winroot import WinRoot
    win = WinRoot(str(tmp_path / "root")).create()
    conf = os.path.join(win.data_dir, "lwg0.conf")
    with open(conf, "w") as f:
        f.write("[Interface]\nPrivateKey = x\n")
    wg = win.tool_path("wireguard.exe")
    assert subprocess.run([wg, "/installtunnelservice", conf]).returncode == 0
    assert win.service("WireGuardTunnel$lwg0")["state"] == "RUNNING"
    again = subprocess.run([wg, "/installtunnelservice", conf], capture_output=True, text=True)
    assert again.returncode == 1 and "already installed" in again.stderr
    assert subprocess.run([wg, "/uninstalltunnelservice", "lwg0"]).returncode == 0
    assert "WireGuardTunnel$lwg0" not in win.services()
    assert [c["args"][0] for c in win.calls()] == ["/installtunnelservice"] * 2 + ["/uninstalltunnelservice"]


def test_netsh_shows_the_live_route_table_and_refuses_unknown_commands(host):
    r = host.run_tool("netsh.exe", ["interface", "ipv4", "show", "route"])
    assert r.returncode == 0, r.stdout
    rows = [l.split() for l in r.stdout.splitlines()]
    default = [f for f in rows if "0.0.0.0/0" in f]
    assert default and default[0][-1] == host.gateway_ip, r.stdout
    # The connected uplink network is there too, though no tool ever added it.
    assert any(f[3].startswith(f"10.99.{host.index}.0/24") for f in rows if len(f) > 3), r.stdout

    bad = host.run_tool("netsh.exe", ["interface", "ipv4", "show", "nonsense"])
    assert bad.returncode == 1 and "Ok." not in bad.stdout
    worse = host.run_tool("netsh.exe", ["interface", "ipv4", "frobnicate"])
    assert worse.returncode == 1 and "The following command was not found" in worse.stdout


def test_routes_of_a_removed_interface_go_with_it(host):
    """As on Windows: a tunnel device's routes go when the device does, recorded ones included."""
    assert host.run(["ip", "tuntap", "add", "dev", "simtun0", "mode", "tun"]).returncode == 0
    assert host.run(["ip", "link", "set", "simtun0", "up"]).returncode == 0
    index = host.run(["cat", "/sys/class/net/simtun0/ifindex"]).stdout.strip()
    add = host.run_tool("netsh.exe", ["interface", "ipv4", "add", "route", "prefix=10.124.0.0/16",
                                      f"interface={index}", "store=active"])
    assert add.returncode == 0, add.stdout + add.stderr
    assert "10.124.0.0" in host.run_tool("route.exe", ["print", "-4"]).stdout
    assert host.run(["ip", "link", "del", "simtun0"]).returncode == 0
    printed = host.run_tool("route.exe", ["print", "-4"]).stdout
    assert "10.124.0.0" not in printed, printed
    shown = host.run_tool("netsh.exe", ["interface", "ipv4", "show", "route"]).stdout
    assert "10.124.0.0/16" not in shown, shown
    assert not any(r["dest"] == "10.124.0.0" for r in host.win.read_state("routes.json") or [])
