#!/usr/bin/python3
"""Checks a capture of the host's video and audio datagrams with the reference receiver.

The capture file holds records of one byte stream kind (0 video, 1 audio), a
4-byte big-endian length and the datagram. Losses are simulated per FEC block
with a seeded generator: up to the block's parity count (all of it with
--max-loss). Prints one JSON document: the frames and Opus packets recovered,
the blocks and every problem found.

  media_check.py CAPTURE --packet-size 1024 [--video-key HEX] [--audio-key HEX --audio-key-id N]
                 [--packet-duration 5] [--seed N] [--max-loss]
"""
import argparse
import json
import os
import random
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from refclient.media import AudioReceiver, VideoReceiver  # noqa: E402


def read_capture(path):
    with open(path, "rb") as f:
        data = f.read()
    pos = 0
    while pos < len(data):
        kind, size = struct.unpack(">BI", data[pos:pos + 5])
        yield kind, data[pos + 5:pos + 5 + size]
        pos += 5 + size


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("capture")
    parser.add_argument("--packet-size", type=int, default=1024)
    parser.add_argument("--video-key")
    parser.add_argument("--audio-key")
    parser.add_argument("--audio-key-id", type=int, default=0)
    parser.add_argument("--packet-duration", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--max-loss", action="store_true")
    args = parser.parse_args(argv)

    video = VideoReceiver(args.packet_size, bytes.fromhex(args.video_key) if args.video_key else None)
    audio = AudioReceiver(args.packet_duration, bytes.fromhex(args.audio_key) if args.audio_key else None,
                          args.audio_key_id)
    counts = [0, 0]
    for kind, datagram in read_capture(args.capture):
        counts[kind] += 1
        (video if kind == 0 else audio).feed(datagram)

    def video_losses(frame, block, data, parity):
        rng = random.Random(args.seed * 1000003 + frame * 31 + block)
        count = parity if args.max_loss else rng.randint(0, parity)
        return rng.sample(range(data + parity), count)

    def audio_losses(base, has_parity):
        rng = random.Random(args.seed * 1000003 + base)
        count = 2 if args.max_loss else rng.randint(0, 2)
        return rng.sample(range(6), count)

    frames = video.frames_after_loss(video_losses)
    packets, blocks = audio.packets_after_loss(audio_losses)
    json.dump({
        "datagrams": {"video": counts[0], "audio": counts[1]},
        "video": {"first_sequence": video.first_sequence, "first_iv_counter": video.first_iv_counter,
                  "frames": frames},
        "audio": {"packets": packets, "blocks": blocks},
        "errors": video.errors + audio.errors,
    }, sys.stdout)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
