"""A whole stream against the built host: launch, RTSP, then the client's pings
and its ENet control stream, with the reference client's own code."""
import os
import shutil
import subprocess
import threading
import time

import pytest

from refclient import control, rtsp
from refclient.launch import cancel, launch
from refclient.media import VideoReceiver
from refclient.pairing import Pairing

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "fixtures", "announce.sdp"), "rb") as f:
    ANNOUNCE = f.read()  # packet size 1392, encrypted control stream, connect data, audio encryption

TERMINATION = control.message(control.TERMINATION, b"\x80\x03\x00\x23")


@pytest.fixture(scope="module")
def pulse(tmp_path_factory):
    """A PulseAudio server with one null sink for the host to record."""
    daemon = shutil.which("pulseaudio")
    if not daemon or not shutil.which("pactl"):
        if os.environ.get("REQUIRE_SERVICES") == "1":
            pytest.fail("PulseAudio is not installed")
        pytest.skip("PulseAudio is not installed")
    root = tmp_path_factory.mktemp("pulse")
    runtime, home = root / "run", root / "home"
    runtime.mkdir(mode=0o700)
    home.mkdir(mode=0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime), HOME=str(home))
    proc = subprocess.Popen([daemon, "--daemonize=no", "--exit-idle-time=-1", "-n",
                             "--load=module-native-protocol-unix",
                             "--load=module-null-sink sink_name=vsink rate=48000 channels=2",
                             "--log-target=file:%s" % (root / "pa.log")], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = "unix:%s" % (runtime / "pulse" / "native")
    deadline = time.monotonic() + 10
    while subprocess.run(["pactl", "info"], env=dict(env, PULSE_SERVER=server),
                         capture_output=True).returncode != 0:
        if time.monotonic() > deadline or proc.poll() is not None:
            proc.kill()
            pytest.fail("PulseAudio did not start")
        time.sleep(0.05)
    yield server
    proc.terminate()
    proc.wait(10)


@pytest.fixture
def stream(host_factory, identity_factory, client_dir, x_display, pulse):
    """A negotiated stream: the host, its HTTPS client, the launch and the RTSP replies."""
    host = host_factory("-0", env={"DISPLAY": x_display, "PULSE_SERVER": pulse})
    net = host.client()
    identity = identity_factory()
    net.client_cert = identity.save(client_dir)
    pairing = Pairing(net, identity)
    assert pairing.run("1234").paired
    launched = launch(net, pairing.uniqueid, corever=1)
    assert launched.ok, launched.reply
    replies = rtsp.Client(launched.url, launched.key).negotiate(ANNOUNCE)
    assert replies[5].text.startswith(b"RTSP/1.0 200 OK"), replies[5].text
    ping_payload = replies[2].header("X-SS-Ping-Payload")
    connect_data = int(replies[4].header("X-SS-Connect-Data"))
    return host, net, launched, ping_payload, connect_data


def logged(host, client, text):
    """Services the client's control connection until the host has logged the text."""
    return client.service_until(lambda: text in host.output)


def first_datagram(pinger, client, tries=100):
    """Pings every 100 ms from the receiving socket until the host sends on it;
    the control connection is serviced meanwhile."""
    for _ in range(tries):
        pinger.ping()
        client.service(1, 0)
        datagram = pinger.receive(0.1)
        if datagram is not None:
            return datagram
    return None


def test_pings_start_the_stream_and_the_control_stream_carries_requests_until_cancel(stream):
    host, net, launched, ping_payload, connect_data = stream
    video = control.Pinger(host.port + 9, ping_payload)
    audio = control.Pinger(host.port + 11, ping_payload)
    try:
        # A connection with other connect data is refused; the right one is matched.
        stranger = control.Control(host.port + 10, connect_data ^ 0x5A5A, launched.key)
        stranger.service_until(lambda: stranger.disconnected, 500)
        assert stranger.disconnected
        assert host.wait_for("Rejected connection from [127.0.0.1]: it's not properly set up", 5)
        client = control.Control(host.port + 10, connect_data, launched.key)
        assert client.service_until(lambda: client.connected)
        assert logged(host, client, "Initialized new control stream session by connect data match [v2]"), \
            host.output[-2000:]

        # Video and audio go to the sockets that pinged.
        datagram = first_datagram(video, client)
        assert datagram is not None, host.output[-3000:]
        receiver = VideoReceiver(1392)
        receiver.feed(datagram)
        for _ in range(50):
            more = video.receive(0.1)
            if more is None:
                break
            receiver.feed(more)
        assert receiver.errors == []
        assert receiver.order, "no packet of a frame"
        sound = first_datagram(audio, client)
        assert sound is not None and sound[0] == 0x80 and sound[1] in (0x61, 0x7F), host.output[-3000:]

        # Requests in envelopes reach their handlers; a replayed one does not.
        client.send(control.REQUEST_IDR_FRAME)
        client.send(control.INVALIDATE_REF_FRAMES, (5).to_bytes(8, "little") + (9).to_bytes(8, "little"))
        client.send(control.LOSS_STATS, bytes(32))
        assert logged(host, client, "type [IDX_REQUEST_IDR_FRAME]"), host.output[-2000:]
        assert logged(host, client, "firstFrame [5]\nlastFrame [9]")
        replayed = control.seal(launched.key, 0, control.message(control.REQUEST_IDR_FRAME))
        client.peer.send(0, control.enet.Packet(replayed, control.enet.PACKET_FLAG_RELIABLE))
        assert logged(host, client, "Control: replayed envelope dropped")

        # /cancel ends the stream: the client, servicing its connection as a
        # real one does meanwhile, is told once, then disconnected, and the
        # session is reaped.
        answer = []
        canceller = threading.Thread(target=lambda: answer.append(cancel(net).status_code))
        canceller.start()
        assert client.service_until(lambda: client.disconnected)
        canceller.join()
        assert answer == [200]
        # (HDR mode messages may come before it.)
        assert [m for m in client.messages() if m[:2] == TERMINATION[:2]] == [TERMINATION]
        assert host.wait_for("Session stop: control ended.", 5)
        assert host.wait_for("Session ended", 5)
    finally:
        video.close()
        audio.close()


def test_a_client_that_disconnects_ends_its_session(stream):
    host, net, launched, ping_payload, connect_data = stream
    client = control.Control(host.port + 10, connect_data, launched.key)
    assert logged(host, client, "CLIENT CONNECTED")
    client.disconnect()
    assert host.wait_for("CLIENT DISCONNECTED", 5)
    # The RTSP server reaps the stopped session on its next turn.
    assert host.wait_for("Session ended", 10), host.output[-3000:]
    assert TERMINATION not in client.messages(), "a client that left is not told the stream ended"
