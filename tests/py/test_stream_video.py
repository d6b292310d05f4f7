"""The desktop streamed end to end: the real host on its own Xvfb and
PulseAudio, a client that pairs, launches, negotiates RTSP, pings, connects
its control stream, and then finds what was on the screen in the decoded
video, after induced loss repaired by FEC, and the tone that was playing in
the decoded audio."""
import ctypes
import math
import os
import struct
import subprocess
import threading

import pytest

from refclient import control
from refclient.media import AudioReceiver, VideoReceiver
from streams import (MODE_720P, PACKET_DURATION_MS, TERMINATION, PairedClient, cancel_while_serving, decode_opus,
                     desktop_announce, require, stream_for)

WIDTH, HEIGHT = 1280, 720
PACKET_SIZE = 1392

# The test window: where it is and its colour (0xRRGGBB on the 24-bit screen).
WINDOW = {"x": 400, "y": 200, "width": 320, "height": 180, "colour": (230, 40, 200)}
TONE_HZ = 1000
# What the stream must bring before the test looks at it, however long that
# takes on this machine: five seconds of video by the frames' own clock, at
# least fifty whole frames, and three seconds of audio. The rate the host
# keeps (a sanitizer's build, a busy CI runner, HEVC in software) varies, and
# is printed.
VIDEO_SECONDS = 5
MIN_FRAMES = 50
AUDIO_SECONDS = 3
IDR_AFTER_SECONDS = 3

CODECS = {
    "h264": {"format": 0, "hevc": 0, "host": (), "ffmpeg": "h264"},
    "hevc": {"format": 1, "hevc": 1, "host": ("hevc_mode=2",), "ffmpeg": "hevc"},
}


class XWindow:
    """A plain window of one colour on an X display, drawn by this process.
    Xvfb runs no window manager, so the window sits exactly where it is put."""

    def __init__(self, display, x, y, width, height, colour):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
        self.x11.XRootWindow.restype = ctypes.c_ulong
        self.x11.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCreateSimpleWindow.restype = ctypes.c_ulong
        self.x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                                 ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                                 ctypes.c_ulong]
        self.x11.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        assert self.dpy, "cannot open %s" % display
        root = self.x11.XRootWindow(self.dpy, self.x11.XDefaultScreen(self.dpy))
        r, g, b = colour
        window = self.x11.XCreateSimpleWindow(self.dpy, root, x, y, width, height, 0, 0, (r << 16) | (g << 8) | b)
        self.x11.XMapRaised(self.dpy, window)
        self.x11.XSync(self.dpy, 0)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


@pytest.fixture(scope="module")
def window(x_display):
    w = XWindow(x_display, WINDOW["x"], WINDOW["y"], WINDOW["width"], WINDOW["height"], WINDOW["colour"])
    yield WINDOW
    w.close()


@pytest.fixture(scope="module")
def tone():
    """One second of a 1 kHz sine, stereo 16-bit at 48 kHz, at half scale: a
    whole number of periods, so that it repeats seamlessly."""
    samples = bytearray()
    for i in range(48000):
        value = int(16384 * math.sin(2 * math.pi * TONE_HZ * i / 48000))
        samples += struct.pack("<hh", value, value)
    return bytes(samples)


class Player:
    """Plays the tone into the default sink (the one the host records while
    it streams) over and over, for as long as the stream takes."""

    def __init__(self, second, pulse):
        require("pacat", "PulseAudio's pacat")
        self.proc = subprocess.Popen(["pacat", "--playback", "--raw", "--format=s16le", "--rate=48000",
                                      "--channels=2"], env=dict(os.environ, PULSE_SERVER=pulse),
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.playing = True
        self.feeder = threading.Thread(target=self._feed, args=(second,), daemon=True)
        self.feeder.start()

    def _feed(self, second):
        try:
            while self.playing:
                self.proc.stdin.write(second)  # blocks while pacat's buffer is full
        except (BrokenPipeError, ValueError, OSError):
            pass

    def stop(self):
        self.playing = False
        self.proc.terminate()
        self.proc.wait(30)
        self.feeder.join(30)


def frame_of(datagram):
    """The frame index an encrypted video datagram's prefix carries."""
    return struct.unpack("<I", datagram[12:16])[0]


def whole_frames(datagrams):
    """The datagrams without the frame that was still arriving when receiving stopped."""
    last = frame_of(datagrams[-1])
    return [d for d in datagrams if frame_of(d) != last]


def fec_losses(tally):
    """Every tenth packet lost, never more in a block than its parity
    repairs (a loss that would be is taken from the next packet instead)."""
    def choose(frame, block, data, parity):
        lost = []
        for j in range(data + parity):
            tally["packets"] += 1
            if tally["lost"] + len(lost) < tally["packets"] // 10 and len(lost) < parity:
                lost.append(j)
        tally["lost"] += len(lost)
        tally["data_lost"] += sum(1 for j in lost if j < data)
        return lost

    return choose


def decode_video(codec, frames):
    """The frames' bitstream decoded by ffmpeg into RGB pictures."""
    require("ffmpeg", "ffmpeg")
    bitstream = b"".join(f["data"] for f in frames)
    done = subprocess.run(["ffmpeg", "-v", "error", "-f", codec, "-i", "pipe:0", "-f", "rawvideo",
                           "-pix_fmt", "rgb24", "pipe:1"], input=bitstream, capture_output=True, timeout=120)
    assert done.returncode == 0 and not done.stderr, done.stderr.decode(errors="replace")[-2000:]
    size = WIDTH * HEIGHT * 3
    assert len(done.stdout) % size == 0, len(done.stdout)
    return [done.stdout[i:i + size] for i in range(0, len(done.stdout), size)]


def pixel(picture, x, y):
    i = (y * WIDTH + x) * 3
    return tuple(picture[i:i + 3])


def near(a, b, tolerance=40):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


def from_block_start(datagrams):
    """The audio datagrams from the first data packet that opens a block of four."""
    for i, d in enumerate(datagrams):
        if d[1] == 0x61 and int.from_bytes(d[2:4], "big") % 4 == 0:
            return datagrams[i:]
    return []


def tone_frequency(samples):
    """The frequency of the left channel's sine, from its upward zero crossings
    over the last second, and its RMS level as a share of full scale."""
    left = samples[0::2][-48000:]
    crossings = sum(1 for a, b in zip(left, left[1:]) if a < 0 <= b)
    rms = math.sqrt(sum(x * x for x in left) / len(left)) / 32768
    return crossings, rms


def video_frames(stream, datagrams):
    """The frames of the video datagrams after every tenth packet was dropped
    and FEC rebuilt it: each frame's summary with its bitstream, and the
    tally of losses."""
    receiver = VideoReceiver(PACKET_SIZE, stream.launched.key)
    for d in whole_frames(datagrams):
        receiver.feed(d)
    tally = {"packets": 0, "lost": 0, "data_lost": 0}
    frames = receiver.frames_after_loss(fec_losses(tally), keep_data=True)
    assert receiver.errors == []
    assert len(frames) == len(receiver.order)
    return frames, tally


def expect_window(picture, w):
    """The test window is on the picture where it is on the screen, and its colour goes no further."""
    inside = [(w["x"] + dx, w["y"] + dy) for dx in (4, w["width"] // 2, w["width"] - 5)
              for dy in (4, w["height"] // 2, w["height"] - 5)]
    outside = [(w["x"] - 12, w["y"] + 90), (w["x"] + w["width"] + 11, w["y"] + 90),
               (w["x"] + 160, w["y"] - 12), (w["x"] + 160, w["y"] + w["height"] + 11)]
    assert all(near(pixel(picture, x, y), w["colour"]) for x, y in inside), [pixel(picture, x, y) for x, y in inside]
    assert not any(near(pixel(picture, x, y), w["colour"]) for x, y in outside), [
        pixel(picture, x, y) for x, y in outside]


def expect_tone(opus, stream, datagrams):
    """The audio, with one packet of every block lost and rebuilt, decodes to the tone."""
    audio = AudioReceiver(PACKET_DURATION_MS, stream.launched.key, stream.launched.key_id)
    for d in from_block_start(datagrams):
        audio.feed(d)
    packets, blocks = audio.packets_after_loss(lambda base, has_parity: (1,) if has_parity else ())
    assert audio.errors == []
    counts, samples = decode_opus(opus, [bytes.fromhex(p["data"]) for p in packets])
    assert counts and all(n == 48 * PACKET_DURATION_MS for n in counts)
    crossings, level = tone_frequency(samples)
    print("audio: %d packets (%d rebuilt), %d Hz at %.3f of full scale" % (
        len(packets), sum(1 for p in packets if p["recovered"]), crossings, level))
    assert abs(crossings - TONE_HZ) <= TONE_HZ * 0.02 and level > 0.15


def stream_announce(codec):
    c = CODECS[codec]
    return desktop_announce(WIDTH, HEIGHT, c["format"], c["hevc"])


def expect_streams_again(host, client, codec, window):
    """A new launch streams: its first frame is a key frame showing the window."""
    stream = client.start(stream_announce(codec), mode=MODE_720P)
    ctl, video, _ = stream_for(host, stream, lambda received: received.whole_frames() >= 2)
    assert cancel_while_serving(client.net, ctl) == (200, 1, True)
    frames, _ = video_frames(stream, video)
    assert frames and frames[0]["type"] == 2
    expect_window(decode_video(CODECS[codec]["ffmpeg"], frames)[-1], window)


@pytest.mark.parametrize("codec", sorted(CODECS))
def test_the_desktop_and_its_sound_arrive_whole(codec, host_factory, identity_factory, client_dir, x_display, pulse,
                                               opus, window, tone):
    c = CODECS[codec]
    host = host_factory("-0", *c["host"], env={"DISPLAY": x_display, "PULSE_SERVER": pulse})
    client = PairedClient(host, identity_factory, client_dir)
    stream = client.start(stream_announce(codec), mode=MODE_720P)
    player = []
    idr = {}

    def during(control_client, received):
        if not player:
            player.append(Player(tone, pulse))
        if "before" not in idr and received.span() >= IDR_AFTER_SECONDS:
            idr["before"] = received.last_index()  # the frames the request can no longer change
            control_client.send(control.REQUEST_IDR_FRAME)

    def enough(received):
        return (received.span() >= VIDEO_SECONDS and received.whole_frames() >= MIN_FRAMES
                and "before" in idr and received.key_frame_after(idr["before"])
                and received.audio_seconds(PACKET_DURATION_MS) >= AUDIO_SECONDS)

    try:
        ctl, video, audio = stream_for(host, stream, enough, during)
    finally:
        for p in player:
            p.stop()
    # /cancel, before the client stops serving its control stream to look at
    # what it received: the client is told, and the session goes.
    assert cancel_while_serving(client.net, ctl) == (200, 1, True)
    assert host.wait_for("Session ended", 60), host.output[-3000:]

    frames, tally = video_frames(stream, video)
    span = ((frames[-1]["timestamp"] - frames[0]["timestamp"]) & 0xFFFFFFFF) / 90000
    print("%s: %d frames over %.2f s (%.1f a second), %d of %d packets dropped (%d data packets rebuilt)" % (
        codec, len(frames), span, len(frames) / span, tally["lost"], tally["packets"], tally["data_lost"]))
    assert tally["lost"] == tally["packets"] // 10 and tally["data_lost"] > 0
    assert span >= VIDEO_SECONDS and len(frames) >= MIN_FRAMES
    # One key frame to start with, then only the one asked for, after the request.
    before = idr["before"]
    assert frames[0]["type"] == 2
    assert [f["type"] for f in frames[1:] if f["index"] <= before].count(2) == 0
    assert 2 in [f["type"] for f in frames if f["index"] > before]
    pictures = decode_video(c["ffmpeg"], frames)
    assert len(pictures) == len(frames)
    expect_window(pictures[-1], window)
    expect_tone(opus, stream, audio)

    # After the cancel, a new launch streams again.
    expect_streams_again(host, client, codec, window)


def test_a_client_that_vanishes_is_reaped_after_the_ping_timeout(host_factory, identity_factory, client_dir,
                                                                  x_display, pulse, window):
    host = host_factory("-0", "ping_timeout=1500", env={"DISPLAY": x_display, "PULSE_SERVER": pulse})
    client = PairedClient(host, identity_factory, client_dir)
    stream = client.start(stream_announce("h264"), mode=MODE_720P)
    # The client stops answering and pinging, without a word to the host.
    ctl, video, _ = stream_for(host, stream, lambda received: received.whole_frames() >= 1)
    assert video
    assert host.wait_for("Ping Timeout", 60), host.output[-3000:]
    assert host.wait_for("Session ended", 60), host.output[-3000:]
    assert TERMINATION not in ctl.messages()
    expect_streams_again(host, client, "h264", window)
