"""What the whole-stream tests share: the client's announce, a PulseAudio
server for the host to record, Opus decoding, and a paired client that starts
streams (launch and RTSP negotiation) as often as a test asks."""
import ctypes
import ctypes.util
import os
import shutil
import struct
import subprocess
import threading
import time

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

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

    def start(self, sdp=ANNOUNCE, mode="1920x1080x60", ping_payload=True, **launch_args):
        launched = launch(self.net, self.pairing.uniqueid, corever=1, mode=mode, **launch_args)
        assert launched.ok, launched.reply
        replies = rtsp.Client(launched.url, launched.key).negotiate(sdp)
        assert replies[5].text.startswith(b"RTSP/1.0 200 OK"), replies[5].text
        payload = replies[2].header("X-SS-Ping-Payload") if ping_payload else None
        return Stream(launched, replies, payload, int(replies[4].header("X-SS-Connect-Data")))


def logged(host, client, text):
    """Services the client's control connection until the host has logged the text."""
    return client.service_until(lambda: text in host.output)


# Failure bounds of the waits below, never measures: a stream on a loaded
# machine (a sanitizer's build, encoders in software beside other tests) is
# slow, and a wait ends as soon as what it waits for has arrived.
FIRST_MEDIA_SECONDS = 60
STREAM_SECONDS = 180
GAP_SECONDS = 30
PERIODIC_PING_SECONDS = 0.25


def first_datagram(pinger, client, timeout=FIRST_MEDIA_SECONDS):
    """Pings every 100 ms from the receiving socket until the host sends on it;
    the control connection is serviced meanwhile."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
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
        datagram = pinger.receive(GAP_SECONDS)
    return kept


def cancel_while_serving(net, client):
    """/cancel, while the client services its control connection as a real
    one does meanwhile, until the host has disconnected it: the reply's
    status, how many termination messages the host sent the client before,
    and whether it disconnected it. (HDR mode messages may come before the
    termination.)"""
    answer = []
    canceller = threading.Thread(target=lambda: answer.append(cancel(net).status_code))
    canceller.start()
    client.service_until(lambda: client.disconnected)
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


class Received:
    """What a stream has brought so far: the video and audio datagrams in
    arrival order, and of each video frame its timestamp and type, read
    from the first of its datagrams (one decryption a frame)."""

    def __init__(self, key, video, audio):
        self.aead = AESGCM(key)
        self.video = video
        self.audio = audio
        self.order = []  # frame indices in arrival order
        self.frames = {}  # frame index -> (90 kHz timestamp, type or None)
        self.audio_data = 0  # audio data packets (parity packets aside)
        self._read = 0
        self._read_audio = 0

    def update(self):
        sound = self.audio[self._read_audio:]
        self._read_audio += len(sound)
        self.audio_data += sum(1 for d in sound if d[1] == 0x61)
        datagrams = self.video[self._read:]
        self._read += len(datagrams)
        for d in datagrams:
            index = struct.unpack("<I", d[12:16])[0]
            if index in self.frames:
                continue
            packet = self.aead.decrypt(d[:12], d[32:] + d[16:32], None)
            timestamp = struct.unpack(">I", packet[4:8])[0]
            # The frame's type is in its header, at the start of its first data packet.
            block, k = (packet[27] >> 4) & 3, (struct.unpack("<I", packet[28:32])[0] >> 12) & 0x3FF
            first = block == 0 and k == 0
            self.frames[index] = (timestamp, packet[32 + 3] if first else None)
            self.order.append(index)
        return self

    def whole_frames(self):
        """The frames seen, less the one still arriving."""
        return max(len(self.order) - 1, 0)

    def span(self):
        """Seconds of video by the frames' own clock, from the first frame to
        the last whole one."""
        if len(self.order) < 2:
            return 0.0
        first, last = self.frames[self.order[0]][0], self.frames[self.order[-2]][0]
        return ((last - first) & 0xFFFFFFFF) / 90000

    def audio_seconds(self, packet_ms):
        return self.audio_data * packet_ms / 1000

    def key_frame_after(self, index):
        """Whether a whole key frame with a higher index than `index` arrived."""
        return any(i > index and self.frames[i][1] == 2 for i in self.order[:-1])

    def last_index(self):
        return self.order[-1] if self.order else -1


def stream_for(host, stream, until, during=None, timeout=STREAM_SECONDS):
    """Connects the control stream, waits until the host has matched it,
    pings both media sockets and receives until until(received) holds (a
    number: until that many seconds of video by the frames' own clock have
    come), servicing the control stream all along; during(client, received)
    is called between turns. Fails once `timeout` seconds have passed
    without it. The client, the video and the audio datagrams."""
    if not callable(until):
        seconds = until
        until = lambda received: received.span() >= seconds  # noqa: E731
    matched = host.output.count("CLIENT CONNECTED")
    client = control.Control(host.port + 10, stream.connect_data, stream.launched.key)
    assert client.service_until(lambda: client.connected), host.output[-3000:]
    video = control.Pinger(host.port + 9, stream.ping_payload, buffer_bytes=16 << 20)
    audio = control.Pinger(host.port + 11, stream.ping_payload, buffer_bytes=4 << 20)
    collectors = []
    try:
        for pinger in (video, audio):
            pinger.ping()
        collectors = [Collector(video), Collector(audio)]
        received = Received(stream.launched.key, collectors[0].datagrams, collectors[1].datagrams)
        pinged = [0]

        def serve(turns):
            # Periodic pings, as a client sends them: the session outlives the
            # host's ping time-out however long this takes.
            if time.monotonic() - pinged[0] > PERIODIC_PING_SECONDS:
                client.send(control.PERIODIC_PING)
                pinged[0] = time.monotonic()
            client.service(turns, 20)

        deadline = time.monotonic() + FIRST_MEDIA_SECONDS
        while not collectors[0].datagrams:
            assert time.monotonic() < deadline, "no video on %s (audio %s): %s" % (
                video.sock.getsockname(), audio.sock.getsockname(), host.output[-3000:])
            for pinger in (video, audio):
                pinger.ping()
            serve(5)
        # A cancel must find the client's connection matched to its session.
        deadline = time.monotonic() + FIRST_MEDIA_SECONDS
        while host.output.count("CLIENT CONNECTED") <= matched:
            assert time.monotonic() < deadline, host.output[-3000:]
            serve(1)
        deadline = time.monotonic() + timeout
        while not until(received.update()):
            assert time.monotonic() < deadline, "after %.0f s: %d frames over %.2f s, %.1f s of audio" % (
                timeout, received.whole_frames(), received.span(), received.audio_seconds(PACKET_DURATION_MS))
            serve(1)
            if during:
                during(client, received)
        return client, collectors[0].stop(), collectors[1].stop()
    finally:
        for c in collectors:
            if c.is_alive():
                c.stop()
        video.close()
        audio.close()
