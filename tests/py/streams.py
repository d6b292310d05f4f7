"""What the whole-stream tests share: the client's announce, a PulseAudio
server for the host to record, Opus decoding, and a paired client that starts
streams (launch and RTSP negotiation) as often as a test asks."""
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
from refclient.pairing import Pairing

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "fixtures", "announce.sdp"), "rb") as f:
    ANNOUNCE = f.read()  # packet size 1392, encrypted control stream, connect data, audio encryption

PACKET_DURATION_MS = 5  # the announce's x-nv-aqos.packetDuration
TERMINATION = control.message(control.TERMINATION, b"\x80\x03\x00\x23")


def announce(**fields):
    """The announce with some attributes set: announce(**{"x-nv-vqos[0].bitStreamFormat": 1})."""
    sdp = ANNOUNCE
    for name, value in fields.items():
        key = b"a=" + name.encode() + b":"
        start = sdp.index(key) + len(key)
        end = sdp.index(b" ", start)
        sdp = sdp[:start] + str(value).encode() + sdp[end:]
    return sdp


MODE_720P = "1280x720x60"


def desktop_announce(width, height, bitstream_format=0, hevc=0):
    """A client's announce for a stream of the given size and codec (0 H.264, 1 HEVC), with its
    control stream and video encrypted (audio is, by the client's feature flags)."""
    return announce(**{"x-nv-video[0].clientViewportWd": width, "x-nv-video[0].clientViewportHt": height,
                       "x-nv-vqos[0].bitStreamFormat": bitstream_format, "x-nv-clientSupportHevc": hevc,
                       "x-ss-general.encryptionEnabled": 3})


def require(tool, what):
    if shutil.which(tool):
        return shutil.which(tool)
    if os.environ.get("REQUIRE_SERVICES") == "1":
        pytest.fail("%s is not installed" % what)
    pytest.skip("%s is not installed" % what)


def start_pulse(root):
    """A PulseAudio server with one null sink "vsink" for the host to record:
    (process, server address, environment for its clients)."""
    daemon = require("pulseaudio", "PulseAudio")
    require("pactl", "PulseAudio")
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
    env["PULSE_SERVER"] = server
    deadline = time.monotonic() + 10
    while subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode != 0:
        if time.monotonic() > deadline or proc.poll() is not None:
            proc.kill()
            pytest.fail("PulseAudio did not start")
        time.sleep(0.05)
    return proc, server, env


def load_opus():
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
    each (negative: libopus refused it) and the interleaved samples."""
    error = ctypes.c_int()
    decoder = lib.opus_decoder_create(48000, channels, ctypes.byref(error))
    assert decoder and error.value == 0, error.value
    pcm = (ctypes.c_int16 * (5760 * channels))()
    counts, samples = [], []
    try:
        for packet in packets:
            n = lib.opus_decode(decoder, packet, len(packet), pcm, 5760, 0)
            counts.append(n)
            if n > 0:
                samples.extend(pcm[:n * channels])
    finally:
        lib.opus_decoder_destroy(decoder)
    return counts, samples


class Stream:
    """One negotiated stream: the launch (key, key id), RTSP's replies, the
    ping payload the client uses (None: "PING") and SETUP's connect data."""

    def __init__(self, launched, replies, ping_payload, connect_data):
        self.launched = launched
        self.replies = replies
        self.ping_payload = ping_payload
        self.connect_data = connect_data


class PairedClient:
    """A client paired with the host once, starting streams on it."""

    def __init__(self, host, identity_factory, client_dir, pin="1234"):
        self.host = host
        self.net = host.client()
        identity = identity_factory()
        self.net.client_cert = identity.save(client_dir)
        self.pairing = Pairing(self.net, identity)
        assert self.pairing.run(pin).paired

    def start(self, sdp=ANNOUNCE, mode="1920x1080x60", ping_payload=True):
        launched = launch(self.net, self.pairing.uniqueid, corever=1, mode=mode)
        assert launched.ok, launched.reply
        replies = rtsp.Client(launched.url, launched.key).negotiate(sdp)
        assert replies[5].text.startswith(b"RTSP/1.0 200 OK"), replies[5].text
        payload = replies[2].header("X-SS-Ping-Payload") if ping_payload else None
        return Stream(launched, replies, payload, int(replies[4].header("X-SS-Connect-Data")))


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


def cancel_while_serving(net, client):
    """/cancel, while the client services its control connection as a real
    one does meanwhile: the reply's status, how many termination messages
    the host sent the client, and whether it then disconnected it. (HDR mode
    messages may come before the termination.)"""
    answer = []
    canceller = threading.Thread(target=lambda: answer.append(cancel(net).status_code))
    canceller.start()
    told = []

    def done():
        # A host whose last stream ended while its control thread was already
        # stopping sends the termination without a disconnect: the client
        # would only find out when its connection times out.
        if not told and any(m[:2] == TERMINATION[:2] for m in client.messages()):
            told.append(time.monotonic())
        return client.disconnected or (told and time.monotonic() - told[0] > 1)

    client.service_until(done)
    canceller.join()
    terminations = [m for m in client.messages() if m[:2] == TERMINATION[:2]]
    assert all(m == TERMINATION for m in terminations), terminations
    return answer[0] if answer else None, len(terminations), client.disconnected


class Collector(threading.Thread):
    """Receives one stream's datagrams on its own thread, so that a burst of
    a key frame is taken off the socket while the test does other work."""

    def __init__(self, pinger):
        super().__init__(daemon=True)
        self.pinger = pinger
        self.datagrams = []
        self.running = True
        self.start()

    def run(self):
        while self.running:
            datagram = self.pinger.receive(0.05)
            if datagram is not None:
                self.datagrams.append(datagram)

    def stop(self):
        self.running = False
        self.join()
        return self.datagrams


def stream_for(host, stream, seconds, during=None):
    """Connects the control stream, pings both media sockets and receives for
    `seconds` once video flows, servicing the control stream all along;
    during(elapsed, client, video datagrams so far) is called between turns.
    The client, the video and the audio datagrams."""
    client = control.Control(host.port + 10, stream.connect_data, stream.launched.key)
    assert client.service_until(lambda: client.connected), host.output[-3000:]
    video = control.Pinger(host.port + 9, stream.ping_payload, buffer_bytes=16 << 20)
    audio = control.Pinger(host.port + 11, stream.ping_payload, buffer_bytes=4 << 20)
    collectors = []
    try:
        for pinger in (video, audio):
            pinger.ping()
        collectors = [Collector(video), Collector(audio)]
        deadline = time.monotonic() + 10
        while not collectors[0].datagrams:
            assert time.monotonic() < deadline, "no video on %s (audio %s): %s" % (
                video.sock.getsockname(), audio.sock.getsockname(), host.output[-3000:])
            for pinger in (video, audio):
                pinger.ping()
            client.service(5, 20)
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            # Without waiting inside ENet: a waiting service call holds
            # Python's lock, and the collectors would fall behind the stream
            # (what they had not read when they stop is lost).
            client.service(1, 0)
            time.sleep(0.01)
            if during:
                during(time.monotonic() - start, client, collectors[0].datagrams)
        return client, collectors[0].stop(), collectors[1].stop()
    finally:
        for c in collectors:
            if c.is_alive():
                c.stop()
        video.close()
        audio.close()
