"""The X server the host captures goes away under a running stream (a log-out,
a crash): the stream ends in order, the host goes on serving, and once an X
server is back on the same display a new launch streams from it."""
import os
import select
import shutil
import signal
import subprocess
import time

import pytest

from streams import MODE_720P, PairedClient, cancel_while_serving, desktop_announce, logged, stream_for


def start_xvfb(log_path, number=None):
    """An Xvfb of its own (the session's shared one must not die): on a display
    number it picks itself, or on the given one. (process, ":N")."""
    xvfb = shutil.which("Xvfb")
    if not xvfb:
        if os.environ.get("REQUIRE_SERVICES") == "1":
            pytest.fail("Xvfb is not installed")
        pytest.skip("Xvfb is not installed")
    log = open(log_path, "ab")
    args = ["-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset"]
    if number is not None:
        proc = subprocess.Popen([xvfb, number] + args, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        socket_path = "/tmp/.X11-unix/X" + number[1:]
        deadline = time.monotonic() + 10
        # Up once it answers on its socket again (the killed one left its file).
        while subprocess.run(["xdpyinfo", "-display", number], capture_output=True).returncode != 0:
            assert proc.poll() is None, "Xvfb did not start on %s: see %s" % (number, log_path)
            assert time.monotonic() < deadline, "Xvfb did not come up on %s (%s)" % (number, socket_path)
            time.sleep(0.05)
        return proc, number
    read_end, write_end = os.pipe()
    proc = subprocess.Popen([xvfb, "-displayfd", str(write_end)] + args, pass_fds=(write_end,), stdout=log,
                            stderr=subprocess.STDOUT)
    os.close(write_end)
    log.close()
    text = b""
    deadline = time.monotonic() + 10
    while not text.endswith(b"\n") and time.monotonic() < deadline and proc.poll() is None:
        ready, _, _ = select.select([read_end], [], [], 0.1)
        if ready:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            text += chunk
    os.close(read_end)
    assert text.strip().isdigit(), "Xvfb did not start: see %s" % log_path
    return proc, ":" + text.strip().decode()


def stop(proc, sig=signal.SIGTERM):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def test_a_lost_x_server_ends_the_stream_and_a_new_one_streams_again(tmp_path, host_factory, identity_factory,
                                                                     client_dir, pulse):
    if not shutil.which("xdpyinfo"):
        pytest.skip("xdpyinfo is not installed")
    log_path = str(tmp_path / "xvfb.log")
    servers = []
    try:
        first, display = start_xvfb(log_path)
        servers.append(first)
        host = host_factory("-0", env={"DISPLAY": display, "PULSE_SERVER": pulse})
        client = PairedClient(host, identity_factory, client_dir)
        stream = client.start(desktop_announce(1280, 720), mode=MODE_720P)
        ctl, video, _ = stream_for(host, stream, 0.5)
        assert video

        # Killed outright, as a crash would end it: every connection breaks at
        # once. A new server takes the display number straight away, before
        # another test's server could (they take the lowest free one); the
        # connections to the old one stay broken all the same.
        stop(first, signal.SIGKILL)
        second, _ = start_xvfb(log_path, display)
        servers.append(second)
        assert logged(host, ctl, "The X server went away: the capture ends"), host.output[-3000:]
        assert logged(host, ctl, "Session ended"), host.output[-3000:]
        assert host.proc.poll() is None, "the host ended:\n" + host.output[-3000:]
        assert "Hang detected" not in host.output

        # The host goes on serving, and the next launch finds the new server.
        assert host.client().get("/serverinfo").http_status == 200
        again = client.start(desktop_announce(1280, 720), mode=MODE_720P)
        ctl, video, _ = stream_for(host, again, 0.5)
        assert video
        assert cancel_while_serving(client.net, ctl)[:2] == (200, 1)
        assert host.wait_for("Session ended", 10)
    finally:
        for proc in reversed(servers):
            stop(proc)
