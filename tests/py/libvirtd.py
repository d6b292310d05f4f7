"""A private libvirtd for qemu:///system, as root and without systemd.

Its fixed paths (/run/libvirt, /var/lib/libvirt, /etc/libvirt, ...) are bound
to private copies inside a mount namespace of its own, in a network namespace
of its own, so that it shares nothing with the machine or with another test.
Clients outside reach it through `uri`; stop() and restart() act by PID.
"""
import os
import shutil
import signal
import subprocess
import time
import uuid

import pytest

_MOUNTS = "run:/run/libvirt lib:/var/lib/libvirt cache:/var/cache/libvirt log:/var/log/libvirt etc:/etc/libvirt"
_SCRIPT = r'''
for d in ''' + _MOUNTS + r'''; do
  mkdir -p "${d#*:}" && mount --bind "$0/${d%%:*}" "${d#*:}" || exit 1
done
virtlogd --pid-file="$0/virtlogd.pid" & libvirtd --pid-file="$0/libvirtd.pid" & wait
'''


def require_libvirtd():
    missing = [p for p in ("libvirtd", "virtlogd", "virsh", "unshare", "ip") if not shutil.which(p)]
    if missing or os.geteuid() != 0:
        why = "needs root and " + ", ".join(missing) if missing else "needs root"
        if os.environ.get("REQUIRE_SERVICES") == "1":
            pytest.fail("private libvirtd " + why)
        pytest.skip("private libvirtd " + why)


def _wait(what, predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def _stop_pid(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return
        except (FileNotFoundError, ProcessLookupError):
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class PrivateLibvirtd:
    def __init__(self, root):
        self.dir = os.path.join(root, "lv")
        for d in ("run", "lib", "cache", "log"):
            os.makedirs(os.path.join(self.dir, d), exist_ok=True)
        etc = os.path.join(self.dir, "etc")
        shutil.copytree("/etc/libvirt", etc, symlinks=True)
        # Never the NAT network: it would start dnsmasq and touch the firewall.
        for path in ("qemu/networks/default.xml", "qemu/networks/autostart"):
            full = os.path.join(etc, path)
            if os.path.isdir(full) and not os.path.islink(full):
                shutil.rmtree(full)
            elif os.path.lexists(full):
                os.remove(full)
        self.netns = "vt-lv-%d-%s" % (os.getpid(), uuid.uuid4().hex[:6])
        self.uri = "qemu+unix:///system?socket=" + os.path.join(self.dir, "run", "libvirt-sock")
        self.log_path = os.path.join(root, "libvirtd.log")
        self.shell = None
        self.pids = []
        subprocess.run(["ip", "netns", "add", self.netns], check=True)
        subprocess.run(["ip", "-n", self.netns, "link", "set", "lo", "up"], check=True)

    def start(self):
        for name in ("libvirtd.pid", "virtlogd.pid"):
            if os.path.exists(os.path.join(self.dir, name)):
                os.remove(os.path.join(self.dir, name))
        log = open(self.log_path, "ab")
        self.shell = subprocess.Popen(
            ["ip", "netns", "exec", self.netns, "unshare", "-m", "--propagation", "private", "sh", "-c", _SCRIPT,
             self.dir], stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        pid_files = [os.path.join(self.dir, n) for n in ("libvirtd.pid", "virtlogd.pid")]
        _wait("the daemons' PID files", lambda: all(os.path.exists(p) and os.path.getsize(p) for p in pid_files)
              or self.shell.poll() is not None, 10)
        if self.shell.poll() is not None:
            raise RuntimeError("libvirtd did not start:\n" + open(self.log_path, errors="replace").read())
        self.pids = [int(open(p).read().strip()) for p in pid_files]
        _wait("libvirtd to answer", lambda: self.virsh("version", check=False).returncode == 0, 30)

    def virsh(self, *args, check=True):
        return subprocess.run(["virsh", "-c", self.uri] + list(args), capture_output=True, text=True, check=check,
                              stdin=subprocess.DEVNULL)

    def stop(self):
        for pid in self.pids:
            _stop_pid(pid)
        self.pids = []
        if self.shell:
            _stop_pid(self.shell.pid)
            self.shell.wait()
            self.shell = None

    def restart(self):
        self.stop()
        self.start()

    def close(self):
        self.stop()
        subprocess.run(["ip", "netns", "del", self.netns], check=False)

    def log(self):
        try:
            return open(self.log_path, errors="replace").read()
        except OSError:
            return ""
