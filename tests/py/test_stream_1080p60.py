"""A 1080p60 stream of a moving desktop in software, as a user would run it:
the built host with the README's min_threads for 1080p60 on an Xvfb of that
size, a painter changing the whole picture 60 times a second, and the
reference client receiving ten seconds of it. The frame rate is taken from the
frames' own 90 kHz timestamps (the times the host captured them), so that how
fast this client reads its socket does not count; it must be at least 58 in
five seconds of the ten, so that a moment of other work on a shared machine
does not decide, while a host too slow for the rate falls short in all of them.

The rate depends on the machine: in the suite, where other tests share the
processors, it must only show a stream that keeps going (VT_1080P60_MIN_RATE,
default 10); run alone on a quiet machine with VT_1080P60_MIN_RATE=58 it is the
frame-rate check of the README's min_threads."""
import os
import shutil
import socket
import subprocess
import sys
import time

import pytest

from refclient import control
from refclient.media import VideoReceiver
from streams import PERIODIC_PING_SECONDS, PairedClient, cancel_while_serving, desktop_announce

WIDTH, HEIGHT, FPS = 1920, 1080, 60
PACKET_SIZE = 1392
# The README's min_threads for 1080p60 with the default preset.
MIN_THREADS = 4
MIN_RATE = float(os.environ.get("VT_1080P60_MIN_RATE", "10"))
SECONDS = 10
WINDOW = 5


@pytest.fixture(scope="module")
def desktop(tmp_path_factory):
    """An Xvfb of 1920x1080 with the painter on it: its display name."""
    xvfb = shutil.which("Xvfb")
    if not xvfb:
        if os.environ.get("REQUIRE_SERVICES") == "1":
            pytest.fail("Xvfb is not installed")
        pytest.skip("Xvfb is not installed")
    log = open(tmp_path_factory.mktemp("xvfb") / "xvfb.log", "wb")
    read_end, write_end = os.pipe()
    server = subprocess.Popen([xvfb, "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % (WIDTH, HEIGHT),
                               "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,), stdout=log,
                              stderr=subprocess.STDOUT)
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb", buffering=0) as pipe:
        while not number.endswith(b"\n"):
            chunk = pipe.read(16)
            if not chunk:
                break
            number += chunk
    painter = None
    try:
        assert number.strip().isdigit(), "Xvfb did not start: see %s" % log.name
        display = ":" + number.strip().decode()
        painter = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                              "painter.py"), display, "%dx%d" % (WIDTH, HEIGHT)])
        yield display
    finally:
        for proc in (painter, server):
            if proc is not None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        log.close()


def best_window_rate(times, window):
    """The most frames a second in any `window` seconds of capture time: a
    stream that keeps its rate does so in every window, while a machine that
    other work loads for a moment only spoils some."""
    best, first = 0.0, 0
    for last, t in enumerate(times):
        while t - times[first] > window:
            first += 1
        if t - times[first] >= window - 0.05:
            best = max(best, (last - first) / (t - times[first]))
    return best


def receive_video(host, stream, seconds):
    """Connects the control stream, pings both media ports and takes the video
    datagrams for `seconds` once they flow. This thread reads the socket itself
    and services the control stream only every 50 ms without waiting: a
    waiting service call holds Python's lock and would leave a reading thread
    behind the stream. The control connection and the datagrams."""
    client = control.Control(host.port + 10, stream.connect_data, stream.launched.key)
    assert client.service_until(lambda: client.connected), host.output[-3000:]
    video = control.Pinger(host.port + 9, stream.ping_payload, buffer_bytes=32 << 20)
    audio = control.Pinger(host.port + 11, stream.ping_payload)
    datagrams = []
    try:
        deadline = time.monotonic() + 10
        while not datagrams:
            assert time.monotonic() < deadline, "no video: %s" % host.output[-3000:]
            video.ping()
            audio.ping()
            client.service(5, 20)
            first = video.receive(0.05)
            if first is not None:
                datagrams.append(first)
        video.sock.settimeout(0.02)
        start = serviced = pinged = time.monotonic()
        while time.monotonic() - start < seconds:
            try:
                datagrams.append(video.sock.recv(65536))
            except socket.timeout:
                pass
            if time.monotonic() - serviced > 0.05:
                # Periodic pings, as a client sends them: the session outlives
                # the host's ping time-out.
                if time.monotonic() - pinged > PERIODIC_PING_SECONDS:
                    client.send(control.PERIODIC_PING)
                    pinged = time.monotonic()
                client.service(1, 0)
                serviced = time.monotonic()
        return client, datagrams
    finally:
        video.close()
        audio.close()


def test_a_moving_1080p60_desktop_keeps_its_frame_rate(host_factory, identity_factory, client_dir, desktop, pulse):
    host = host_factory("-0", "min_threads=%d" % MIN_THREADS, env={"DISPLAY": desktop, "PULSE_SERVER": pulse})
    client = PairedClient(host, identity_factory, client_dir)
    stream = client.start(desktop_announce(WIDTH, HEIGHT), mode="%dx%dx%d" % (WIDTH, HEIGHT, FPS))
    ctl, video = receive_video(host, stream, SECONDS)
    assert cancel_while_serving(client.net, ctl)[:2] == (200, 1)

    receiver = VideoReceiver(PACKET_SIZE, stream.launched.key)
    for d in video:
        receiver.feed(d)
    assert receiver.errors == [], receiver.errors[:5]
    frames = sorted(receiver.frames.values(), key=lambda f: f["index"])
    # Frames numbered one after another: none the host encoded went missing
    # on the way (this client kept up).
    assert [f["index"] for f in frames] == list(range(frames[0]["index"], frames[0]["index"] + len(frames)))
    times = [((f["timestamp"] - frames[0]["timestamp"]) & 0xFFFFFFFF) / 90000 for f in frames]
    span = times[-1]
    best = best_window_rate(times, WINDOW)
    print("%d frames over %.2f s of capture time: %.1f frames a second, %.1f in the best %d s (min_threads %d)" % (
        len(frames), span, (len(frames) - 1) / span, best, WINDOW, MIN_THREADS))
    assert span >= SECONDS - 1
    assert best >= MIN_RATE, host.output[-3000:]
