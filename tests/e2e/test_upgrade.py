"""An upgrade handed to the agent running as a service: the command asks the agent, the agent's detached
child fetches the version file and the installer from the download server named in the registry, checks
them, fills a private folder of its own and starts the installer's script through cmd.exe; the command
follows the child's lines in the agent log until its closing hint."""

import hashlib
import os
import stat

import pytest

from nodes import Node
from testing.central.central import CONFIG, DOWNLOAD_BASE
from testing.lab import netns

GUID = "c3d4e5f6-0718-4a29-8b3c-4d5e6f708192"
NETWORK = "10.79.0.0/16"
HUB_KEY = "aHViLWtleS1odWIta2V5LWh1Yi1rZXktaHViLWtleS0="
AGENT_KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Corbelwick"
INSTALLER = DOWNLOAD_BASE + "/windows/archive/LumarestInstaller-Windows_1.3.5.exe"
HINT = "  Run 'lumarest version' in ~30 seconds to verify."


def publish(central, path, data, version="1.3.5", build="270101.0900"):
    central.publish(path, data)
    central.publish(path + ".ver", (f"Version: {version}\nBuild: {build}\nArch: amd64\nSize: {len(data)}\n"
                                    f"SHA256: {hashlib.sha256(data).hexdigest()}\n").encode())


@pytest.mark.time_limit(90)
def test_an_upgrade_handed_to_the_service_starts_the_verified_installer(lab, host, central, agent_bin):
    installer = os.urandom(300_000)
    publish(central, INSTALLER, installer)
    host.win.registry_set(AGENT_KEY, "DownloadBaseURL", f"https://{netns.CENTRAL_NAME}{DOWNLOAD_BASE}")
    node = Node(host, "desk", GUID, "10.79.0.2", log_level="debug")
    node.seed()
    servers = [{"Name": "hub-1", "NodeID": "h1", "Endpoint": "10.99.0.1:51820", "PublicKey": HUB_KEY,
                "SecureIP": "10.79.0.1", "AllowedIPs": "10.79.0.1/32"}]
    central.on(CONFIG, node.reply("acct-up", NETWORK, servers, []))
    env = {"LUMAREST_PIPE_DIR": node.pipes, "TMPDIR": host.win.temp}
    host.start_agent_service(env=env)
    # The agent runs the real tunnel before anything is asked of it.
    netns.wait_until(lambda: "lwg0.sock" in os.listdir(host.win.wireguard_run_dir), 60, "the tunnel's socket")
    netns.wait_until(lambda: node.call("Daemon.Version").returncode == 0, 30, "the agent's pipe")

    r = host.run([agent_bin, "upgrade", "1.3.5"], env=env, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == ("Upgrading to 1.3.5. The Lumarest service runs the install; closing this terminal does "
                        "not stop it."), r.stdout
    assert lines[-1] == HINT, r.stdout
    assert "Verified 300000 bytes, SHA256 ok (build 270101.0900)" in lines, r.stdout

    # The child's script, in a private folder of its own, went to cmd.exe.
    calls = host.win.calls("cmd.exe")
    assert len(calls) == 1, calls
    assert calls[0]["args"][0] == "/c"
    script = calls[0]["args"][1]
    folder = os.path.dirname(script)
    assert os.path.dirname(folder) == host.win.temp
    assert os.path.basename(folder).startswith("LumarestUpgrade-") and len(os.path.basename(folder)) > 16
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
    with open(os.path.join(folder, "LumarestInstaller.exe"), "rb") as f:
        assert f.read() == installer
    exe, log = os.path.join(folder, "LumarestInstaller.exe"), os.path.join(folder, "lumarest-upgrade.log")
    with open(script, "rb") as f:
        assert f.read().decode() == (f'@echo off\r\n"{exe}" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /LOG="{log}"\r\n'
                                     f'del "{exe}" 2>nul\r\ndel "{script}" 2>nul\r\n')
    fetched = [q.path for q in central.requests() if q.path.startswith(DOWNLOAD_BASE)]
    assert fetched.count(INSTALLER) == 1 and INSTALLER + ".ver" in fetched, fetched
    assert all(q.secure for q in central.requests() if q.path.startswith(DOWNLOAD_BASE))
    # The target became the stored channel.
    assert node.rpc("Daemon.GetUpgradeChannel")["Channel"] == "1.3.5"
    assert "started: lumarest upgrade 1.3.5 (detached pid=" in host.agent_log()

    # A second run from the console: the agent's guard refuses it, nothing else starts.
    again = host.run([agent_bin, "upgrade", "1.3.5", "force"], env=env, timeout=60)
    assert again.returncode == 1
    assert "upgrade already in progress" in again.stderr, again.stdout + again.stderr
    assert len(host.win.calls("cmd.exe")) == 1
