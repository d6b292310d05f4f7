"""The built host in a temporary home on a free base port.

VT_HOST_BINARY names the program (set by ctest); the reference client lives in
tests/refclient.
"""
import fcntl
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "refclient"))

from refclient.transport import Host  # noqa: E402


def binary():
    path = os.environ.get("VT_HOST_BINARY")
    if not path:
        pytest.skip("VT_HOST_BINARY is not set")
    return path


def _can_bind(kind, port):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


# Base ports come in blocks of 32 (p-5 .. p+21 fits in one); a test process
# holds an exclusive lock on its block's file until it exits, the same files
# the C++ test kit locks, so parallel test programs never share a range.
_BLOCK = 32
_LOCK_DIR = "/tmp/vantorel-test-ports"
_held_locks = []


def _claim_block(block):
    os.makedirs(_LOCK_DIR, exist_ok=True)
    try:
        os.chmod(_LOCK_DIR, 0o1777)
    except OSError:
        pass
    fd = os.open(os.path.join(_LOCK_DIR, "block-%d" % block), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _held_locks.append(fd)
    return True


def free_base_port():
    """A base port below the ephemeral range with p-5..p+21 free (TCP and UDP)."""
    for _ in range(400):
        block = random.randint(10016 // _BLOCK, 32736 // _BLOCK - 1)
        port = block * _BLOCK + 5
        if all(_can_bind(k, p) for p in range(port - 5, port + 22) for k in (socket.SOCK_STREAM, socket.SOCK_DGRAM)) \
                and _claim_block(block):
            return port
    raise RuntimeError("no free base port")


class HostProcess:
    """One run of the host; start() again after stop() restarts it on the same files."""

    PROMPT = "Please insert pin: "

    def __init__(self, root, extra_args=(), extra_env=None):
        self.root = root
        self.home = os.path.join(root, "home")
        self.config_dir = os.path.join(self.home, ".config", "vantorel")
        os.makedirs(self.config_dir, exist_ok=True)
        self.port = free_base_port()
        with open(os.path.join(self.config_dir, "vantorel.conf"), "w") as f:
            f.write("port = %d\n" % self.port)
        with open(os.path.join(self.config_dir, "apps.json"), "w") as f:
            f.write('{"apps":[]}')
        self.extra_args = list(extra_args)
        self.extra_env = dict(extra_env or {})
        self.proc = None
        self._reader = None
        self.prefix = []  # runs the host through a wrapper, e.g. into a network namespace
        self.output = ""
        self.stdin_pin = "1234"  # written for each PIN prompt (flag 0); None: nobody types one
        self._lock = threading.Lock()

    @property
    def state_file(self):
        return os.path.join(self.config_dir, "vantorel_state.json")

    @property
    def users_db(self):
        return os.path.join(self.config_dir, "vantorel_users.db")

    def client(self, address="127.0.0.1"):
        """An HTTP(S) client of the host at address ("[::1]" for IPv6)."""
        return Host(address, self.port)

    def start(self, extra_args=None):
        env = dict(os.environ)
        env.update(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"), TMPDIR=self.root)
        for name in ("QUELLARIS_SUPERVISOR_FD", "DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "https_proxy",
                     "VANTOREL_HTTP_LIMITS"):
            env.pop(name, None)
        # No Avahi daemon to publish through unless a test gives one (a test's
        # own, inside its network namespace).
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.root, "no-bus")
        env.update(self.extra_env)
        args = self.prefix + [binary(), "min_log_level=debug", "system_tray=disabled", "vm_enabled=disabled"]
        args += self.extra_args + list(extra_args or [])
        proc = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        with self._lock:
            self.output = ""
            self._prompts_answered = 0
            self.proc = proc
        self._reader = threading.Thread(target=self._read, args=(proc,), daemon=True)
        self._reader.start()
        if not self.wait_for("Starting main loop", 120):
            raise RuntimeError("host did not start:\n" + self.output)

    def _read(self, proc):
        # One reader per process: once the host was restarted, what the
        # previous process still prints must neither enter the new output nor
        # use up the new process's PIN prompts.
        fd = proc.stdout.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                return
            if not chunk:
                return
            with self._lock:
                if self.proc is not proc:
                    return
                self.output += chunk.decode(errors="replace")
                prompts = self.output.count(self.PROMPT)
                while self.stdin_pin is not None and self._prompts_answered < prompts:
                    self._prompts_answered += 1
                    try:
                        proc.stdin.write((self.stdin_pin + "\n").encode())
                        proc.stdin.flush()
                    except OSError:
                        pass

    def wait_for(self, text, timeout, times=1):
        """Waits until the host has printed text, or printed it `times` times."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if self.output.count(text) >= times:
                    return True
            if self.proc.poll() is not None:
                # Ended: what it printed last may still be on its way.
                self._reader.join(30)
                with self._lock:
                    return self.output.count(text) >= times
            time.sleep(0.05)
        return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # What the host printed last (its shutdown) is in the output once
        # the reader has met the end of the pipe; a child the host left
        # running may hold the pipe open, hence the bound.
        if self._reader is not None:
            self._reader.join(30)
        with self._lock:
            self.proc = None


def wait_until(condition, timeout=60):
    """Polls until condition() holds; False once timeout seconds (a failure
    bound, not a measure) have passed without it."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return condition()
        time.sleep(0.05)
    return True


def add_netns(name):
    """Makes network namespace `name` with its loopback up; without namespaces
    the test is skipped, or fails where the services are required."""
    r = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
    if r.returncode != 0:
        why = "network namespaces are not available here: " + r.stderr.strip()
        if os.environ.get("REQUIRE_SERVICES"):
            pytest.fail(why)
        pytest.skip(why)
    subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)


def fake_virsh_script(domain_uuid, address):
    """A virsh that lists the running domain g1 (`domain_uuid`) and its lease
    `address` (with prefix length), and fails every other query."""
    return """#!/bin/sh
case "$4" in
  list) echo "%(uuid)s g1" ;;
  dominfo) [ "$6" = g1 ] || [ "$6" = %(uuid)s ] || exit 1
           printf 'Id:             1\\nName:           g1\\nUUID:           %(uuid)s\\nState:          running\\n' ;;
  domifaddr) printf ' Name       MAC address          Protocol     Address\\n'
             printf '%%s\\n' '-------------------------------------------------------------------'
             printf ' vnet0      52:54:00:12:34:56    ipv4         %(address)s\\n' ;;
  *) exit 1 ;;
esac
""" % {"uuid": domain_uuid, "address": address}


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


@pytest.fixture
def host_factory(tmp_path):
    started = []

    def make(*extra_args, env=None):
        host = HostProcess(str(tmp_path / ("h%d" % len(started))), extra_args, env)
        started.append(host)
        host.start()
        return host

    yield make
    for host in started:
        host.stop()


@pytest.fixture
def identity_factory():
    from refclient.identity import ClientIdentity
    return ClientIdentity.create


@pytest.fixture
def client_dir(tmp_path):
    return str(tmp_path / "client")


@pytest.fixture(scope="session")
def x_display(tmp_path_factory):
    """An Xvfb for the host to capture, started once per test program."""
    xvfb = shutil.which("Xvfb")
    if not xvfb:
        if os.environ.get("REQUIRE_SERVICES") == "1":
            pytest.fail("Xvfb is not installed")
        pytest.skip("Xvfb is not installed")
    log = open(tmp_path_factory.mktemp("xvfb") / "xvfb.log", "wb")
    read_end, write_end = os.pipe()
    proc = subprocess.Popen([xvfb, "-displayfd", str(write_end), "-screen", "0", "1280x720x24", "-nolisten", "tcp",
                             "-noreset"], pass_fds=(write_end,), stdout=log, stderr=subprocess.STDOUT)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 10
    while not number.endswith(b"\n") and time.monotonic() < deadline and proc.poll() is None:
        ready, _, _ = select.select([read_end], [], [], 0.1)
        if ready:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
    os.close(read_end)
    try:
        if not number.strip().isdigit():
            raise RuntimeError("Xvfb did not start: see %s" % log.name)
        yield ":" + number.strip().decode()
    finally:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()


@pytest.fixture(scope="module")
def pulse(tmp_path_factory):
    """A PulseAudio server for the host to record (streams.start_pulse)."""
    from streams import start_pulse
    proc, server, _ = start_pulse(tmp_path_factory.mktemp("pulse"))
    yield server
    proc.terminate()
    proc.wait(10)


@pytest.fixture(scope="module")
def opus():
    from streams import load_opus
    return load_opus()
