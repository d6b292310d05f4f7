"""Receiving the host's video and audio streams.

Written from the packet description alone: the RTP-style headers, the video
packet header and frame header, Reed-Solomon recovery over GF(2^8) with the
polynomial 0x11D, AES-GCM video and AES-CBC audio decryption. Each receiver
takes datagrams in arrival order, checks every header field as it goes
(problems are collected in .errors), drops chosen packets to simulate loss,
rebuilds what was lost from parity and hands back the frames and Opus packets.
"""
import hashlib
import struct

from cryptography.hazmat.primitives import padding as sym_padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


# ---- GF(2^8) ---------------------------------------------------------------

def _make_field():
    exp = [0] * 512
    log = [0] * 256
    x = 1
    for i in range(255):
        exp[i] = x
        log[x] = i
        x <<= 1
        if x & 0x100:
            x ^= 0x11D
    for i in range(255, 512):
        exp[i] = exp[i - 255]
    return exp, log


_EXP, _LOG = _make_field()


def gf_mul(a, b):
    if a == 0 or b == 0:
        return 0
    return _EXP[_LOG[a] + _LOG[b]]


def gf_inv(a):
    if a == 0:
        raise ZeroDivisionError("0 has no inverse")
    return _EXP[255 - _LOG[a]]


# bytes.translate tables: _SCALE[c] maps every byte b to c * b.
_SCALE = [bytes(gf_mul(c, b) for b in range(256)) for c in range(256)]


def _xor(a, b):
    return (int.from_bytes(a, "little") ^ int.from_bytes(b, "little")).to_bytes(len(a), "little")


def _scale(c, data):
    return data.translate(_SCALE[c])


def cauchy_row(parity_shards, data_shards, i):
    """Row i of the video parity matrix: 1 / (i + (P + j)) in GF(2^8)."""
    return [gf_inv(i ^ (parity_shards + j)) for j in range(data_shards)]


AUDIO_MATRIX = [[0x77, 0x40, 0x38, 0x0E], [0xC7, 0xA7, 0x0D, 0x6C]]


def _solve(matrix, values):
    """Solves matrix * x = values over GF(2^8); values are equal-length byte strings."""
    n = len(matrix)
    a = [list(row) for row in matrix]
    v = list(values)
    for col in range(n):
        pivot = next((r for r in range(col, n) if a[r][col]), None)
        if pivot is None:
            raise ValueError("singular recovery matrix")
        a[col], a[pivot] = a[pivot], a[col]
        v[col], v[pivot] = v[pivot], v[col]
        inv = gf_inv(a[col][col])
        a[col] = [gf_mul(inv, x) for x in a[col]]
        v[col] = _scale(inv, v[col])
        for r in range(n):
            if r != col and a[r][col]:
                f = a[r][col]
                a[r] = [x ^ gf_mul(f, y) for x, y in zip(a[r], a[col])]
                v[r] = _xor(v[r], _scale(f, v[col]))
    return v


def recover(rows, data, parity, size):
    """Rebuilds the missing data shards.

    rows: the parity matrix (P rows of D); data: D entries, bytes or None when
    lost; parity: P entries, bytes or None. Needs as many parity shards as data
    shards are missing.
    """
    missing = [j for j, d in enumerate(data) if d is None]
    if not missing:
        return list(data)
    usable = [i for i, p in enumerate(parity) if p is not None][:len(missing)]
    if len(usable) < len(missing):
        raise ValueError("%d shards lost, %d parity shards left" % (len(missing), len(usable)))
    values = []
    for i in usable:
        y = parity[i]
        for j, d in enumerate(data):
            if d is not None and rows[i][j]:
                y = _xor(y, _scale(rows[i][j], d))
        values.append(y)
    solved = _solve([[rows[i][j] for j in missing] for i in usable], values)
    out = list(data)
    for j, shard in zip(missing, solved):
        out[j] = shard
    return out


# ---- video ---------------------------------------------------------------

VIDEO_PREFIX = 32
FLAG_PICTURE, FLAG_BLOCK_END, FLAG_BLOCK_START = 0x01, 0x02, 0x04


class VideoReceiver:
    """Video datagrams of one session, in arrival order."""

    def __init__(self, packet_size, key=None):
        self.packet_size = packet_size
        self.block_size = packet_size + 16
        self.aead = AESGCM(key) if key else None
        self.errors = []
        self.frames = {}  # frame index -> {"blocks": {index: {...}}, ...}
        self.order = []
        self.first_sequence = None
        self._next_sequence = None  # 16 bits
        self._counter = None  # 24-bit packet counter behind the packet index
        self._iv_counter = None
        self.first_iv_counter = None

    def _error(self, text):
        if len(self.errors) < 50:
            self.errors.append(text)

    def feed(self, datagram):
        packet = self._open(datagram)
        if packet is not None:
            self._take(packet)

    def _open(self, datagram):
        b = self.block_size
        if self.aead is None:
            if len(datagram) != b:
                self._error("datagram of %d bytes, %d expected" % (len(datagram), b))
                return None
            return datagram
        if len(datagram) != VIDEO_PREFIX + b:
            self._error("encrypted datagram of %d bytes, %d expected" % (len(datagram), VIDEO_PREFIX + b))
            return None
        iv, prefix_frame, tag = datagram[:12], datagram[12:16], datagram[16:32]
        counter = struct.unpack("<Q", iv[:8])[0]
        if iv[8:11] != b"\0\0\0" or iv[11] != 0x56:
            self._error("IV %s is not counter, 0, 0, 0, 'V'" % iv.hex())
        if self._iv_counter is None:
            self.first_iv_counter = counter
        elif counter != self._iv_counter + 1:
            self._error("IV counter %d after %d" % (counter, self._iv_counter))
        self._iv_counter = counter
        try:
            packet = self.aead.decrypt(iv, datagram[32:] + tag, None)
        except Exception:  # noqa: BLE001 - any failure is a wrong packet
            self._error("packet with IV counter %d does not decrypt" % counter)
            return None
        if prefix_frame != packet[20:24]:
            self._error("prefix frame index %s differs from the header's %s" % (prefix_frame.hex(), packet[20:24].hex()))
        return packet

    def _take(self, p):
        if p[0] != 0x90 or p[1] != 0 or p[8:16] != bytes(8):
            self._error("RTP header %s" % p[:16].hex())
        sequence, timestamp = struct.unpack(">HI", p[2:8])
        frame_index = struct.unpack("<I", p[20:24])[0]
        fec_byte = p[27]
        info = struct.unpack("<I", p[28:32])[0]
        d, k, pct = info >> 22, (info >> 12) & 0x3FF, (info >> 4) & 0xFF
        parity = (d * pct + 99) // 100
        blocks, block_index = (fec_byte >> 6) + 1, (fec_byte >> 4) & 3
        if info & 0xF or fec_byte & 0xF:
            self._error("low bits set in FEC info %08x or block byte %02x" % (info, fec_byte))
        if d == 0 or k >= d + parity or block_index >= blocks:
            self._error("frame %d: packet %d of a %d+%d block %d/%d" % (frame_index, k, d, parity, block_index, blocks))
            return

        if self._next_sequence is None:
            self.first_sequence = sequence
            self._counter = (struct.unpack("<I", p[16:20])[0] >> 8) if k < d else None
        elif sequence != self._next_sequence:
            self._error("sequence %d after %d" % (sequence, (self._next_sequence - 1) & 0xFFFF))
        self._next_sequence = (sequence + 1) & 0xFFFF

        frame = self.frames.get(frame_index)
        if frame is None:
            frame = {"index": frame_index, "blocks": {}, "timestamp": timestamp, "count": blocks}
            self.frames[frame_index] = frame
            self.order.append(frame_index)
        if frame["timestamp"] != timestamp:
            self._error("frame %d: timestamp %d and %d" % (frame_index, frame["timestamp"], timestamp))
        if frame["count"] != blocks:
            self._error("frame %d: %d and %d blocks" % (frame_index, frame["count"], blocks))
        block = frame["blocks"].get(block_index)
        if block is None:
            if k != 0:
                self._error("frame %d block %d starts with packet %d" % (frame_index, block_index, k))
            block = {"data": d, "parity": parity, "percentage": pct, "base": (sequence - k) & 0xFFFF,
                     "packets": {}, "info": [], "counter": self._counter}
            frame["blocks"][block_index] = block
        if (block["data"], block["percentage"]) != (d, pct) or (block["base"] + k) & 0xFFFF != sequence:
            self._error("frame %d block %d: packet %d disagrees with the block" % (frame_index, block_index, k))
        block["info"].append(info)
        if k < d:
            index = struct.unpack("<I", p[16:20])[0]
            flags = FLAG_PICTURE | (FLAG_BLOCK_START if k == 0 else 0) | (FLAG_BLOCK_END if k == d - 1 else 0)
            if p[24] != flags or p[25] != 0 or p[26] != 0x10:
                self._error("frame %d block %d packet %d: flags %02x %02x %02x" % (
                    frame_index, block_index, k, p[24], p[25], p[26]))
            if self._counter is not None and index != ((self._counter << 8) & 0xFFFFFFFF):
                self._error("packet index %08x, %08x expected" % (index, (self._counter << 8) & 0xFFFFFFFF))
            if index & 0xFF or (index >> 8) & 0xFFFF != sequence:
                self._error("packet index %08x does not match sequence %d" % (index, sequence))
        if self._counter is not None:
            self._counter = (self._counter + 1) & 0xFFFFFF
        block["packets"][k] = p

    def frames_after_loss(self, choose_losses, keep_data=False):
        """Rebuilds each frame after choose_losses(frame, block, data, parity) names the packets to drop;
        with keep_data, each frame's summary keeps its bitstream under "data"."""
        out = []
        per_packet = self.packet_size - 16
        for frame_index in self.order:
            frame = self.frames[frame_index]
            payload = bytearray()
            summary = {"index": frame_index, "timestamp": frame["timestamp"], "blocks": []}
            complete = len(frame["blocks"]) == frame["count"]
            for b in range(frame["count"]):
                block = frame["blocks"].get(b)
                if block is None:
                    self._error("frame %d: block %d missing" % (frame_index, b))
                    complete = False
                    continue
                d, parity = block["data"], block["parity"]
                if len(block["packets"]) != d + parity:
                    self._error("frame %d block %d: %d of %d packets" % (frame_index, b, len(block["packets"]),
                                                                       d + parity))
                    complete = False
                    continue
                lost = set(choose_losses(frame_index, b, d, parity))
                data_packets = self._rebuild(frame_index, b, block, lost)
                if data_packets is None:
                    complete = False
                    continue
                for packet in data_packets:
                    payload += packet[32:]
                summary["blocks"].append({"data": d, "parity": parity, "percentage": block["percentage"],
                                          "base": block["base"], "info": block["info"],
                                          "lost": sorted(lost), "recovered": sum(1 for j in lost if j < d)})
            if not complete:
                continue
            summary.update(self._unframe(frame_index, bytes(payload), per_packet))
            if not keep_data:
                del summary["data"]
            out.append(summary)
        return out

    def _rebuild(self, frame_index, b, block, lost):
        d, parity = block["data"], block["parity"]

        def shard(p):
            # The parity covers the packets with their RTP header, frame index,
            # block byte and FEC info word zero; those bytes are known anyway.
            s = bytearray(p)
            s[0:16] = bytes(16)
            s[20:24] = bytes(4)
            s[27:32] = bytes(5)
            return bytes(s)

        data = [None if j in lost else shard(block["packets"][j]) for j in range(d)]
        par = [None if d + i in lost else shard(block["packets"][d + i]) for i in range(parity)]
        if any(x is None for x in data):
            try:
                data = recover([cauchy_row(parity, d, i) for i in range(parity)], data, par, self.block_size)
            except ValueError as e:
                self._error("frame %d block %d: %s" % (frame_index, b, e))
                return None
        rebuilt = []
        for j, s in enumerate(data):
            if j in lost:
                flags = FLAG_PICTURE | (FLAG_BLOCK_START if j == 0 else 0) | (FLAG_BLOCK_END if j == d - 1 else 0)
                index = struct.unpack("<I", s[16:20])[0]
                expected = ((block["counter"] + j) << 8) & 0xFFFFFFFF if block["counter"] is not None else index
                if s[24] != flags or s[25] != 0 or s[26] != 0x10 or index != expected:
                    self._error("frame %d block %d: rebuilt packet %d has flags %02x index %08x" % (
                        frame_index, b, j, s[24], index))
            rebuilt.append(s)
        return rebuilt

    def _unframe(self, frame_index, payload, per_packet):
        header = payload[:8]
        if header[0] != 1 or header[6:8] != b"\0\0":
            self._error("frame %d: header %s" % (frame_index, header.hex()))
        latency, frame_type, last = struct.unpack("<HBH", header[1:6])
        if not 0 < last <= per_packet:
            self._error("frame %d: last payload length %d" % (frame_index, last))
            last = per_packet
        end = len(payload) - per_packet + last
        if payload[end:] != bytes(len(payload) - end):
            self._error("frame %d: padding after the last payload byte is not zero" % frame_index)
        data = payload[8:end]
        return {"type": frame_type, "latency": latency, "last_payload_length": last, "size": len(data),
                "sha256": hashlib.sha256(data).hexdigest(), "data": data}


# ---- audio ---------------------------------------------------------------

class AudioReceiver:
    """Audio datagrams of one session, in arrival order."""

    def __init__(self, packet_duration, key=None, key_id=0):
        self.packet_duration = packet_duration
        self.key = key
        self.key_id = key_id
        self.errors = []
        self.blocks = {}  # base sequence -> {"data": {j: bytes}, "parity": {i: bytes}, ...}
        self.order = []
        self._last_data = None

    def _error(self, text):
        if len(self.errors) < 50:
            self.errors.append(text)

    def feed(self, d):
        if len(d) < 12 or d[0] != 0x80:
            self._error("datagram %s" % d[:16].hex())
            return
        if d[1] == 0x61:
            self._data(d)
        elif d[1] == 0x7F:
            self._parity(d)
        else:
            self._error("payload type %d" % d[1])

    def _block(self, base):
        block = self.blocks.get(base)
        if block is None:
            block = {"base": base, "data": {}, "timestamps": {}, "parity": {}, "base_timestamp": None}
            self.blocks[base] = block
            self.order.append(base)
        return block

    def _data(self, d):
        sequence, timestamp = struct.unpack(">HI", d[2:8])
        if d[8:12] != bytes(4):
            self._error("data packet %d: bytes 8-11 %s" % (sequence, d[8:12].hex()))
        if self._last_data is not None:
            prev_seq, prev_ts = self._last_data
            if sequence != (prev_seq + 1) & 0xFFFF:
                self._error("sequence %d after %d" % (sequence, prev_seq))
            if timestamp != (prev_ts + self.packet_duration) & 0xFFFFFFFF:
                self._error("timestamp %d after %d" % (timestamp, prev_ts))
        self._last_data = (sequence, timestamp)
        block = self._block(sequence - sequence % 4)
        block["data"][sequence % 4] = d[12:]
        block["timestamps"][sequence % 4] = timestamp

    def _parity(self, d):
        if len(d) < 24:
            self._error("FEC packet of %d bytes" % len(d))
            return
        sequence, = struct.unpack(">H", d[2:4])
        index, protected, base, base_ts = d[12], d[13], *struct.unpack(">HI", d[14:20])
        if d[4:12] != bytes(8) or d[20:24] != bytes(4) or protected != 0x61 or index > 1:
            self._error("FEC header %s" % d[:24].hex())
        if base % 4 or sequence != (base + 4 + index) & 0xFFFF:
            self._error("FEC packet %d (index %d) for base %d" % (sequence, index, base))
        block = self._block(base)
        if len(block["data"]) != 4 or self._last_data is None or self._last_data[0] != (base + 3) & 0xFFFF:
            self._error("FEC packet for block %d does not follow its fourth data packet" % base)
        elif base_ts != block["timestamps"][0]:
            self._error("FEC base timestamp %d, first packet's %d" % (base_ts, block["timestamps"][0]))
        block["parity"][index] = d[24:]

    def packets_after_loss(self, choose_losses):
        """The Opus packets in order after choose_losses(base, has_parity) names block shards (0-5) to drop."""
        out = []
        blocks = []
        for base in self.order:
            block = self.blocks[base]
            have_parity = len(block["parity"]) == 2
            lost = set(choose_losses(base, have_parity)) if have_parity else set()
            data = [None if j in lost else block["data"].get(j) for j in range(4)]
            parity = [None if 4 + i in lost else block["parity"].get(i) for i in range(2)]
            if have_parity:
                size = len(block["data"].get(3, b""))
                if any(len(p) != size for p in block["parity"].values()):
                    self._error("block %d: parity length differs from the fourth payload's %d" % (base, size))
                if any(len(x) != size for x in block["data"].values()):
                    self._error("block %d: payloads of different lengths carry parity" % base)
                if any(x is None for x in data):
                    try:
                        data = recover(AUDIO_MATRIX, data, parity, size)
                    except ValueError as e:
                        self._error("block %d: %s" % (base, e))
                        continue
            blocks.append({"base": base, "parity": have_parity, "lost": sorted(lost)})
            for j, payload in enumerate(data):
                if payload is None:
                    continue
                sequence = (base + j) & 0xFFFF
                out.append({"sequence": sequence, "timestamp": block["timestamps"].get(j),
                            "recovered": j in lost, "size": len(payload),
                            "data": self._decrypt(sequence, payload).hex()})
        return out, blocks

    def _decrypt(self, sequence, payload):
        if self.key is None:
            return payload
        if len(payload) % 16:
            self._error("encrypted payload of %d bytes" % len(payload))
            return b""
        iv = struct.pack(">I", (self.key_id + sequence) & 0xFFFFFFFF) + bytes(12)
        decryptor = Cipher(algorithms.AES(self.key), modes.CBC(iv)).decryptor()
        padded = decryptor.update(payload) + decryptor.finalize()
        unpadder = sym_padding.PKCS7(128).unpadder()
        try:
            return unpadder.update(padded) + unpadder.finalize()
        except ValueError:
            self._error("packet %d: bad padding after decryption" % sequence)
            return b""
