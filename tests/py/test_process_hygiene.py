"""The built host as a process: its children, its output pipe, its supervisor."""
import json
import os
import re
import select
import signal
import socket
import subprocess
import threading
import time
import warnings

import pytest
import requests

from conftest import HostProcess, binary

HOST_START = "Starting main loop"


def host_env(host):
    env = dict(os.environ)
    env.update(HOME=host.home, XDG_CONFIG_HOME=os.path.join(host.home, ".config"), TMPDIR=host.root)
    for name in ("QUELLARIS_SUPERVISOR_FD", "DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "https_proxy"):
        env.pop(name, None)
    return env


def host_args(*extra):
    return [binary(), "min_log_level=debug", "system_tray=disabled", "vm_enabled=disabled"] + list(extra)


def wait_until(check, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(step)
    return check()


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def stop(proc, timeout=20):
    """SIGTERM, then SIGKILL after the time-out; the exit status."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            return proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
    return proc.wait()


def process_state(pid):
    """The state letter of /proc/PID/stat, None once the process is collected."""
    stat = read("/proc/%d/stat" % pid)
    return stat[stat.rindex(")") + 2] if stat else None


# --- detached commands --------------------------------------------------------

def test_detached_commands_that_ended_leave_no_zombie(tmp_path, identity_factory, client_dir, x_display):
    from refclient.pairing import Pairing

    host = HostProcess(str(tmp_path / "h"), ["-0"], {"DISPLAY": x_display})
    pids_file = str(tmp_path / "pids")
    helper = 'sh -c "echo $$$$ >> %s"' % pids_file  # "$" is "$$" in apps.json
    with open(os.path.join(host.config_dir, "apps.json"), "w") as f:
        json.dump({"env": {}, "apps": [{"name": "Helpers", "detached": [helper] * 3}]}, f)
    host.start()
    try:
        net = host.client()
        identity = identity_factory()
        net.client_cert = identity.save(client_dir)
        pairing = Pairing(net, identity)
        assert pairing.run("1234").paired

        applist = net.get("/applist", {"uniqueid": pairing.uniqueid}, https=True)
        app_id = re.search(r"<AppTitle>Helpers</AppTitle><ID>(\d+)</ID>", applist.body).group(1)
        launch = net.get("/launch", {"uniqueid": pairing.uniqueid, "appid": app_id, "mode": "1280x720x60",
                                     "rikey": "00" * 16, "rikeyid": "1", "localAudioPlayMode": "0"}, https=True)
        assert launch.status_code == 200, launch.body

        def helper_pids():
            return [int(p) for p in read(pids_file).split()]
        assert wait_until(lambda: len(helper_pids()) == 3 and all(process_state(p) in ("Z", None) for p in helper_pids()), 60)

        # Every look at the running application collects what ended.
        def collected():
            net.get("/serverinfo", {"uniqueid": pairing.uniqueid})
            return all(process_state(p) is None for p in helper_pids())
        assert wait_until(collected, 60, step=0.2), [process_state(p) for p in helper_pids()]
    finally:
        host.stop()


# --- the console pipe ---------------------------------------------------------

def test_a_closed_stdout_pipe_neither_ends_nor_silences_the_host(tmp_path):
    host = HostProcess(str(tmp_path / "h"))
    log = os.path.join(host.config_dir, "vantorel.log")
    # SIGPIPE at its default, as a shell pipeline gives it: the host must
    # ignore it itself.
    proc = subprocess.Popen(host_args(), env=host_env(host), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, restore_signals=True)
    try:
        assert wait_until(lambda: HOST_START in read(log), 60), read(log)
        proc.stdout.close()  # the reader is gone
        net = host.client()
        for _ in range(5):  # each request writes log lines
            assert net.get("/serverinfo").status_code == 200
        assert wait_until(lambda: "Console log output failed" in read(log), 60), read(log)
        assert proc.poll() is None
        assert net.get("/serverinfo").status_code == 200
        assert read(log).count("Console log output failed (Broken pipe); logging to the log file only") == 1
        assert stop(proc) == 0
        assert "Shutdown event detected, breaking main loop" in read(log)
    finally:
        stop(proc)


def test_a_stdout_pipe_nobody_reads_holds_back_neither_the_log_file_nor_the_host(tmp_path):
    host = HostProcess(str(tmp_path / "h"))
    log = os.path.join(host.config_dir, "vantorel.log")
    proc = subprocess.Popen(host_args(), env=host_env(host), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: HOST_START in read(log), 30), read(log)
        # Nobody reads the pipe: each request's debug lines (its query quoted,
        # 4 KB here) fill it, then the console's queue; the host goes on, and so
        # does its log file.
        net = host.client()
        pad = "p" * 4000
        for i in range(600):
            assert net.get("/serverinfo", {"uniqueid": "STALL%04d" % i, "pad": pad}).status_code == 200
        assert wait_until(lambda: "STALL0599" in read(log), 10), read(log)[-2000:]
        assert read(log).count("Console log output is not being read") == 1
        assert proc.poll() is None

        # Read again, the console says how many lines it missed.
        seen = b""
        deadline = time.monotonic() + 20
        while b"log lines were dropped from the console" not in seen and time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 1)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 1 << 20)
                if not chunk:
                    break
                seen += chunk
        assert re.search(rb"Warning: \d+ log lines were dropped from the console while it was not read", seen), \
            seen[-2000:]
        assert net.get("/serverinfo").status_code == 200
        threading.Thread(target=lambda: proc.stdout.read(), daemon=True).start()  # the rest, until the end
        assert stop(proc) == 0
    finally:
        stop(proc)


# --- restart through the supervisor ------------------------------------------

class Supervisor:
    """The supervisor's end of the channel."""

    def __init__(self):
        self.sock, self.host_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)

    def receive(self, timeout=60):
        self.sock.settimeout(timeout)
        data = self.sock.recv(16384)
        return json.loads(data) if data else None

    def event(self, name, timeout=60, **members):
        """The next message of that event (and those members), skipping others."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            message = self.receive(deadline - time.monotonic())
            if message is None:
                return None
            if message.get("event") == name and all(message.get(k) == v for k, v in members.items()):
                return message
        return None


def test_a_supervised_restart_is_left_to_the_supervisor(tmp_path):
    host = HostProcess(str(tmp_path / "h"))
    env = host_env(host)
    subprocess.run([binary(), "--creds", "admin", "secret-pass"], env=env, check=True, capture_output=True,
                   timeout=60)
    supervisor = Supervisor()
    env["QUELLARIS_SUPERVISOR_FD"] = str(supervisor.host_end.fileno())
    output = open(str(tmp_path / "host.out"), "w")
    proc = subprocess.Popen(host_args(), env=env, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                            pass_fds=(supervisor.host_end.fileno(),))
    supervisor.host_end.close()
    try:
        assert supervisor.event("configuration")["base_port"] == host.port
        supervisor.sock.send(b'{"command":"start"}')
        assert supervisor.event("application_ready", ready=True)

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            reply = requests.post("https://127.0.0.1:%d/api/restart" % (host.port + 1), json={},
                                  auth=("admin", "secret-pass"), verify=False, timeout=20)
        assert (reply.status_code, reply.json()) == (200, {"status": True})
        # The supervisor hears the intent; the host ends with the restart
        # status instead of starting itself again.
        messages = []
        while (message := supervisor.receive()) is not None:
            messages.append(message)
        assert [m for m in messages if m["event"] == "intent"] == [{"event": "intent", "action": "restart"}]
        assert proc.wait(60) == 91, read(str(tmp_path / "host.out"))
    finally:
        stop(proc)
        supervisor.sock.close()
        output.close()
