"""Network namespaces for the LAN-presence tests (tests/support/lan/lan.sh).

Avahi and the UPnP gateways run only inside namespaces made here; the host
under test joins one of them, so nothing reaches the machine's own interfaces.
"""
import os
import subprocess
import sys

import pytest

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
