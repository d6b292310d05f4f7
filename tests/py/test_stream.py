"""A whole stream against the built host: launch, RTSP, then the client's pings
and its ENet control stream, with the reference client's own code."""
import ctypes
import ctypes.util
import os
import shutil
import subprocess
import threading
import time

import pytest

from refclient import control, rtsp
from refclient.launch import cancel, launch
from refclient.media import AudioReceiver, VideoReceiver
from refclient.pairing import Pairing

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "fixtures", "announce.sdp"), "rb") as f:
    ANNOUNCE = f.read()  # packet size 1392, encrypted control stream, connect data, audio encryption

TERMINATION = control.message(control.TERMINATION, b"\x80\x03\x00\x23")
PACKET_DURATION_MS = 5  # the announce's x-nv-aqos.packetDuration

# How the host tells the two client generations apart: bit 1 of the announced
# x-ml-general.featureFlags says the client sends connect data and pings with
# SETUP's payload; without it the host knows the client by its address, the
# one its RTSP requests came from, and takes "PING" on either socket. A
# stranger for the host to refuse differs in connect data (v2) or address (v1).
VERSIONS = {
    "v1": {"ml_flags": b"5", "ping_payload": False, "stranger": ("127.0.0.2", 0),
           "match": "Initialized new control stream session by IP address match [v1]"},
    "v2": {"ml_flags": b"7", "ping_payload": True, "stranger": ("127.0.0.1", 0x5A5A),
           "match": "Initialized new control stream session by connect data match [v2]"},
}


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


@pytest.fixture(scope="module")
def opus():
    """libopus, for decoding what the host sent; the host itself links it."""
    name = ctypes.util.find_library("opus")
    if not name:
        pytest.fail("libopus is not installed")
    lib = ctypes.CDLL(name)
    lib.opus_decoder_create.restype = ctypes.c_void_p
    lib.opus_decoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    lib.opus_decode.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                                ctypes.POINTER(ctypes.c_int16), ctypes.c_int, ctypes.c_int]
    lib.opus_decoder_destroy.argtypes = [ctypes.c_void_p]
    return lib


def decode_opus(lib, packets, channels=2):
    """Decodes the packets in order at 48 kHz: the sample count per channel of
    each (negative: libopus refused it) and the largest absolute sample."""
    error = ctypes.c_int()
    decoder = lib.opus_decoder_create(48000, channels, ctypes.byref(error))
    assert decoder and error.value == 0, error.value
    pcm = (ctypes.c_int16 * (5760 * channels))()
    counts, peak = [], 0
    try:
        for packet in packets:
            n = lib.opus_decode(decoder, packet, len(packet), pcm, 5760, 0)
            counts.append(n)
            if n > 0:
                peak = max(peak, max(abs(x) for x in pcm[:n * channels]))
    finally:
        lib.opus_decoder_destroy(decoder)
    return counts, peak


@pytest.fixture(params=sorted(VERSIONS))
def stream(request, host_factory, identity_factory, client_dir, x_display, pulse):
    """A negotiated stream of a v1 or v2 client: the host, its HTTPS client,
    the launch, the ping payload the client uses (None: "PING"), SETUP's
    connect data and the version's row."""
    version = VERSIONS[request.param]
    announce = ANNOUNCE.replace(b"x-ml-general.featureFlags:7 ", b"x-ml-general.featureFlags:%s " % version["ml_flags"])
    assert announce.count(b"x-ml-general.featureFlags:%s " % version["ml_flags"]) == 1
    host = host_factory("-0", env={"DISPLAY": x_display, "PULSE_SERVER": pulse})
    net = host.client()
    identity = identity_factory()
    net.client_cert = identity.save(client_dir)
    pairing = Pairing(net, identity)
    assert pairing.run("1234").paired
    launched = launch(net, pairing.uniqueid, corever=1)
    assert launched.ok, launched.reply
    replies = rtsp.Client(launched.url, launched.key).negotiate(announce)
    assert replies[5].text.startswith(b"RTSP/1.0 200 OK"), replies[5].text
    ping_payload = replies[2].header("X-SS-Ping-Payload") if version["ping_payload"] else None
    connect_data = int(replies[4].header("X-SS-Connect-Data"))
    return host, net, launched, ping_payload, connect_data, version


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


def audio_packets(pinger, first, count=80):
    """The first datagram and those after it, from the first data packet that
    opens a block of four (so that every parity packet follows its block)."""
    kept = []
    datagram = first
    while datagram is not None and len(kept) < count:
        if kept or (datagram[1] == 0x61 and int.from_bytes(datagram[2:4], "big") % 4 == 0):
            kept.append(datagram)
        datagram = pinger.receive(5)
    return kept


def test_pings_start_the_stream_and_the_control_stream_carries_requests_until_cancel(stream, opus):
    host, net, launched, ping_payload, connect_data, version = stream
    video = control.Pinger(host.port + 9, ping_payload)
    audio = control.Pinger(host.port + 11, ping_payload)
    try:
        # A stranger (other connect data, or another address) is refused; the client is matched.
        source, flip = version["stranger"]
        stranger = control.Control(host.port + 10, connect_data ^ flip, launched.key, source=source)
        stranger.service_until(lambda: stranger.disconnected, 500)
        assert stranger.disconnected
        assert host.wait_for("Rejected connection from [%s]: it's not properly set up" % source, 5)
        client = control.Control(host.port + 10, connect_data, launched.key)
        assert client.service_until(lambda: client.connected)
        assert logged(host, client, version["match"]), host.output[-2000:]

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
        # Audio, encrypted under the launch's key and key id, is Opus: the
        # test's null sink plays nothing, so it decodes to 5 ms of silence.
        sound = first_datagram(audio, client)
        assert sound is not None, host.output[-3000:]
        audio_receiver = AudioReceiver(PACKET_DURATION_MS, launched.key, launched.key_id)
        for datagram in audio_packets(audio, sound):
            audio_receiver.feed(datagram)
        packets, blocks = audio_receiver.packets_after_loss(lambda base, has_parity: ())
        assert audio_receiver.errors == []
        assert len(packets) >= 40 and any(block["parity"] for block in blocks)
        assert all(p["size"] % 16 == 0 for p in packets)
        counts, peak = decode_opus(opus, [bytes.fromhex(p["data"]) for p in packets])
        assert counts == [48 * PACKET_DURATION_MS] * len(packets)
        assert peak < 64, peak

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
    host, net, launched, ping_payload, connect_data, version = stream
    client = control.Control(host.port + 10, connect_data, launched.key)
    assert logged(host, client, "CLIENT CONNECTED")
    client.disconnect()
    assert host.wait_for("CLIENT DISCONNECTED", 5)
    # The RTSP server reaps the stopped session on its next turn.
    assert host.wait_for("Session ended", 10), host.output[-3000:]
    assert TERMINATION not in client.messages(), "a client that left is not told the stream ended"
