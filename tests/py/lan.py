"""Network namespaces for the LAN-presence tests (tests/support/lan/lan.sh).

Avahi and the UPnP gateways run only inside namespaces made here; the host
under test joins one of them, so nothing reaches the machine's own interfaces.
"""
import json
import os
import re
import subprocess
import sys

import pytest

from conftest import HostProcess

HERE = os.path.dirname(os.path.abspath(__file__))
LAN_SH = os.path.join(HERE, "..", "support", "lan", "lan.sh")
SET_HOST_NAME = ("import os, socket, sys; socket.sethostname(sys.argv[1]); "
                 "os.execvp(sys.argv[2], sys.argv[2:])")


def require_namespaces():
    """Skips (fails under REQUIRE_SERVICES) where namespaces cannot be made."""
    r = subprocess.run([LAN_SH, "check"], capture_output=True, text=True)
    if r.returncode != 0:
        why = "LAN namespaces are not available here: " + (r.stdout + r.stderr).strip()
        if os.environ.get("REQUIRE_SERVICES"):
            pytest.fail(why)
        pytest.skip(why)


class Lan:
    """What one test started; stop() ends it by PID and deletes the namespaces."""

    def __init__(self, root):
        self.root = str(root)
        self.env = {}

    def start(self, what, *args):
        r = subprocess.run([LAN_SH, what, self.root] + [str(a) for a in args], capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("lan.sh %s failed:\n%s%s" % (what, r.stdout, r.stderr))
        with open(os.path.join(self.root, "env")) as f:
            self.env = dict(line.strip().split("=", 1) for line in f if "=" in line)
        return self.env

    def run_in(self, ns, *argv, timeout=60):
        env = dict(os.environ)
        if "DBUS_SYSTEM_BUS_ADDRESS" in self.env:  # the Avahi tools talk to the test's daemon
            env["DBUS_SYSTEM_BUS_ADDRESS"] = self.env["DBUS_SYSTEM_BUS_ADDRESS"]
        r = subprocess.run(["ip", "netns", "exec", self.env[ns]] + list(argv), capture_output=True, text=True,
                           timeout=timeout, env=env)
        return r.stdout + r.stderr

    def host_prefix(self, ns, host_name=None):
        prefix = ["ip", "netns", "exec", self.env[ns]]
        if host_name is not None:
            prefix += ["unshare", "--uts", sys.executable, "-c", SET_HOST_NAME, host_name]
        return prefix

    def stop(self):
        subprocess.run([LAN_SH, "stop", self.root], capture_output=True)


@pytest.fixture
def lan(tmp_path):
    require_namespaces()
    made = Lan(tmp_path / "lan")
    yield made
    made.stop()


def thread_names(pid):
    names = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


# The UPnP tests' host, gateway and listings.

LISTED = re.compile(r"^\s*\d+\s+(TCP|UDP)\s+(\d+)->([\d.]+):(\d+)\s+'([^']*)'\s+'[^']*'\s+(\d+)", re.M)


def streaming_rows(base, web_ui):
    rows = [("TCP", base + 21, "Vantorel - RTSP"), ("UDP", base + 9, "Vantorel - Video"),
            ("UDP", base + 11, "Vantorel - Audio"), ("UDP", base + 10, "Vantorel - Control"),
            ("TCP", base, "Vantorel - Client HTTP"), ("TCP", base - 5, "Vantorel - Client HTTPS")]
    if web_ui:
        rows.append(("TCP", base + 1, "Vantorel - Web UI"))
    return rows


def listed(lan):
    """(protocol, port, description) → (client, lease) of the gateway's forwardings."""
    out = lan.run_in("LAN_NS", "upnpc", "-l")
    return {(m[0], int(m[1]), m[4]): (m[2], int(m[5])) for m in LISTED.findall(out) if m[1] == m[3]}


def upnp_host(tmp_path, *args):
    return HostProcess(str(tmp_path / "h"), ("upnp=on",) + args)


def start_in_lan(lan, host):
    host.prefix = lan.host_prefix("LAN_NS")
    host.start()


class FakeGateway:
    """tests/support/lan/fake_igd.py in a gateway namespace, with its journal of actions."""

    def __init__(self, lan, tmp_path, config):
        self.journal_path = str(tmp_path / "journal")
        config = dict(config, journal=self.journal_path)
        path = tmp_path / "fake.json"
        path.write_text(json.dumps(config))
        lan.start("fake-igd", str(path))

    def calls(self, key, action=None):
        if not os.path.exists(self.journal_path):
            return []
        entries = [json.loads(l) for l in open(self.journal_path)]
        return [e for e in entries if e["key"] == key and (action is None or e["action"] == action)]
