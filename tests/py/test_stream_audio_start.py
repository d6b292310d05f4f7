"""The start of a stream's audio against the built host and a PulseAudio
server of the test's own: a null sink that nothing plays into renders in
blocks of two seconds, so a recorder that joins it would wait for the block
under way to end. The first audio packet must leave soon after the
client's audio ping, on the virtual sink the host makes for the stream and on
the host's own idle sink; and a tone played into the sink once audio flows
reaches the client soon after it starts (printed).

How soon depends on the machine: in the suite, beside other tests and under a
sanitizer, the first packet must only come well before the two-second block
would end (VT_AUDIO_START_LIMIT_MS, default 600); alone on a quiet machine,
VT_AUDIO_START_LIMIT_MS=150 checks the 150 ms."""
import math
import os
import struct
import subprocess
import time

import pytest

from refclient import control
from refclient.launch import launch
from refclient.media import AudioReceiver
from refclient import rtsp
from streams import ANNOUNCE, PACKET_DURATION_MS, PairedClient, Stream, decode_opus, require

FIRST_PACKET_LIMIT = float(os.environ.get("VT_AUDIO_START_LIMIT_MS", "600")) / 1000
# Only a stream whose audio lags by a null sink's block comes near this.
TONE_LIMIT = 1.0
VIRTUAL_STEREO_SINK = "sink-vantorel-stereo"


@pytest.fixture
def paired(host_factory, identity_factory, client_dir, x_display, pulse):
    host = host_factory("-0", env={"DISPLAY": x_display, "PULSE_SERVER": pulse})
    return host, PairedClient(host, identity_factory, client_dir)


def start(client, host_audio):
    """A negotiated stream; with host_audio the client asks for the host's own output."""
    launched = launch(client.net, client.pairing.uniqueid, corever=1, localAudioPlayMode="1" if host_audio else "0")
    assert launched.ok, launched.reply
    replies = rtsp.Client(launched.url, launched.key).negotiate(ANNOUNCE)
    assert replies[5].text.startswith(b"RTSP/1.0 200 OK"), replies[5].text
    return Stream(launched, replies, replies[2].header("X-SS-Ping-Payload"), int(replies[4].header("X-SS-Connect-Data")))


def first_audio(host, stream):
    """Connects the control stream and pings the audio port every 100 ms, as a
    client does, until the first audio datagram comes: (control, pinger,
    seconds from the ping the host took, as its log names it, to that datagram)."""
    client = control.Control(host.port + 10, stream.connect_data, stream.launched.key)
    assert client.service_until(lambda: client.connected), host.output[-3000:]
    audio = control.Pinger(host.port + 11, stream.ping_payload, buffer_bytes=4 << 20)
    sent = {}  # ping counter -> when it left
    deadline = time.monotonic() + 10
    next_ping = 0
    while True:
        now = time.monotonic()
        assert now < deadline, "no audio within 10 s of the first ping: %s" % host.output[-3000:]
        if now >= next_ping:
            sent[audio.counter] = now
            audio.ping()
            next_ping = now + 0.1
        if audio.receive(0.002) is not None:
            arrived = time.monotonic()
            break
        client.service(1, 0)
    # The log shows the ping's bytes last to first: its counter, big-endian, leads.
    taken = "Received ping [v2] from 127.0.0.1:%d [" % audio.sock.getsockname()[1]
    assert host.wait_for(taken, 5), host.output[-3000:]
    counter = int(host.output.split(taken, 1)[1][:8], 16)
    return client, audio, arrived - sent[counter]


@pytest.mark.parametrize("host_audio", [False, True], ids=["virtual_sink", "host_sink"])
def test_the_first_audio_packet_follows_the_ping(paired, host_audio):
    host, client = paired
    stream = start(client, host_audio)
    control_stream, audio, elapsed = first_audio(host, stream)
    try:
        print("first audio packet %.1f ms after the ping (%s)" % (
            elapsed * 1000, "the host's sink" if host_audio else "a virtual sink"))
        assert elapsed <= FIRST_PACKET_LIMIT
        assert host.wait_for("Restarted the clock of idle sink [%s]" % ("vsink" if host_audio else VIRTUAL_STEREO_SINK),
                             5)
    finally:
        audio.close()


def tone_file(directory, seconds=2.0):
    """A 1 kHz sine at half scale, stereo 16-bit at 48 kHz."""
    path = os.path.join(directory, "tone.raw")
    with open(path, "wb") as f:
        for i in range(int(48000 * seconds)):
            value = int(16384 * math.sin(2 * math.pi * 1000 * i / 48000))
            f.write(struct.pack("<hh", value, value))
    return path


def test_a_tone_reaches_the_client_soon_after_it_starts(paired, pulse, tmp_path, opus):
    require("pacat", "PulseAudio's pacat")
    host, client = paired
    stream = start(client, host_audio=False)
    control_stream, audio, _ = first_audio(host, stream)
    tone = tone_file(str(tmp_path))
    try:
        arrivals = []  # (seconds after the player started, datagram)
        played = time.monotonic()
        player = subprocess.Popen(["pacat", "--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                                   "--latency-msec=10", "-d", VIRTUAL_STEREO_SINK, tone],
                                  env=dict(os.environ, PULSE_SERVER=pulse), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        while time.monotonic() - played < 3:
            datagram = audio.receive(0.01)
            if datagram is not None:
                arrivals.append((time.monotonic() - played, datagram))
            control_stream.service(1, 0)
        assert player.wait(10) == 0

        # The data packets in order, from the first block the receiver saw whole.
        receiver = AudioReceiver(PACKET_DURATION_MS, stream.launched.key, stream.launched.key_id)
        arrived = {}
        started = False
        for at, d in arrivals:
            if d[1] == 0x61:
                sequence = int.from_bytes(d[2:4], "big")
                started = started or sequence % 4 == 0
                arrived[sequence] = at
            if started:
                receiver.feed(d)
        packets, _ = receiver.packets_after_loss(lambda base, has_parity: ())
        assert receiver.errors == []
        counts, samples = decode_opus(opus, [bytes.fromhex(p["data"]) for p in packets])
        assert all(n == 48 * PACKET_DURATION_MS for n in counts)
        per_packet = 48 * PACKET_DURATION_MS * 2
        loud = [i for i in range(len(packets)) if max(map(abs, samples[i * per_packet:(i + 1) * per_packet])) > 4096]
        assert loud, "the tone never arrived"
        latency = arrived[packets[loud[0]]["sequence"]]
        print("the tone's first packet arrived %.1f ms after the player started (including the player's own start)"
              % (latency * 1000))
        assert latency < TONE_LIMIT
    finally:
        audio.close()
