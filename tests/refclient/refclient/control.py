"""The client's side of the stream's UDP pings and its ENet control stream.

Written from the wire formats: a version 2 ping is the 16-character payload
that SETUP handed out followed by a 32-bit counter, a version 1 ping (older
clients, which the host knows by their address) the four bytes "PING"; both
are sent from the socket the client receives that stream on. The control stream is ENet with 48 channels;
the connect call carries SETUP's connect data. Each message is a 16-bit type
and a 16-bit length (little-endian) before its payload; on an encrypted stream
it travels inside an envelope: type 0x0001, a 16-bit length, a 32-bit sequence
number, then the AES-GCM tag and ciphertext, under an IV of the sequence
number, zeros, the direction letter ('C' client, 'H' host) and 'C'.

Gamepad feedback from the host, each field little-endian, offsets within the
payload:
  0x010b rumble           0 u32 0xC0FFEE, 4 u16 pad, 6 u16 low-frequency motor, 8 u16 high-frequency motor
  0x5500 trigger rumble   0 u16 pad, 2 u16 left trigger motor, 4 u16 right trigger motor
  0x5501 motion events    0 u16 pad, 2 u16 reports per second, 4 u8 sensor (1 accelerometer, 2 gyroscope)
  0x5502 RGB LED          0 u16 pad, 2 red, 3 green, 4 blue
  0x5503 trigger effect   0 u16 pad, 2 event flags, 3 left type, 4 right type, 5 ten left bytes, 15 ten right bytes
  0x5550 generic device   one 112-byte generic-device frame (refclient.input names its header), every byte
                          not named below zero:
    result (4), keepalive_ack (11), removed (12): 12 the kind of the frame it answers or names
    ff_upload (5):  12 s16 effect id, 14 type (1 constant, 2 ramp, 3 periodic, 4 spring, 5 damper,
                    6 inertia, 7 friction), 15 force-feedback axes, 16 u16 direction, 18 u16 length,
                    20 u16 delay, 22 u16 trigger interval; constant, ramp and periodic: 26 4 x u16
                    envelope (attack length and level, fade length and level); constant 34 s16 level;
                    ramp 34 s16 start, 36 s16 end; periodic 38 waveform (1 sine, 2 triangle, 3 saw up,
                    4 saw down), 40 u16 period, 42 s16 magnitude, 44 s16 offset, 46 u16 phase; the others
                    48 (and with two axes 60) u16 right and left saturation, s16 right and left
                    coefficient, u16 dead band, s16 centre
    ff_erase (6): 12 s16 effect id; ff_play (7): 12 effect id, 16 s32 count; ff_gain (8) and
    ff_autocenter (9): 12 u16 value
"""
import socket
import struct
import time

import enet
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

CHANNELS = 48
ENCRYPTED = 0x0001
PERIODIC_PING = 0x0200
REQUEST_IDR_FRAME = 0x0302
INVALIDATE_REF_FRAMES = 0x0301
LOSS_STATS = 0x0201
INPUT_DATA = 0x0206  # one input packet (refclient.input)
TERMINATION = 0x0109
RUMBLE = 0x010B
RUMBLE_TRIGGERS = 0x5500
MOTION_EVENT_STATE = 0x5501
RGB = 0x5502
TRIGGER_EFFECT = 0x5503
GD_FRAME = 0x5550
GD_KINDS = {1: "create", 2: "state", 3: "remove", 4: "result", 5: "ff_upload", 6: "ff_erase", 7: "ff_play",
            8: "ff_gain", 9: "ff_autocenter", 10: "keepalive", 11: "keepalive_ack", 12: "removed"}
RUMBLE_MAGIC = 0xC0FFEE
SO_RCVBUFFORCE = 33  # Linux; the socket module does not name it


def message(mtype, payload=b""):
    return struct.pack("<HH", mtype, len(payload)) + payload


class _Frame:
    """Fields read from a frame, with the bytes they cover."""

    def __init__(self, data):
        self.data = data
        self.read = set()

    def take(self, fmt, at):
        size = struct.calcsize("<" + fmt)
        self.read.update(range(at, at + size))
        values = struct.unpack_from("<" + fmt, self.data, at)
        return values if len(values) > 1 else values[0]

    def rest(self):
        """The non-zero bytes no field covers, as OFFSET:HEX."""
        return ",".join("%d:%02x" % (i, b) for i, b in enumerate(self.data) if b and i not in self.read)


def _joined(values):
    return ",".join(str(v) for v in values)


def _upload_fields(f):
    effect, etype, axes, direction, length, delay, interval = f.take("hBBHHHH", 12)
    text = " effect=%d type=%d axes=%d direction=%d length=%d delay=%d interval=%d" % (
        effect, etype, axes, direction, length, delay, interval)
    if etype in (1, 2, 3):
        text += " envelope=" + _joined(f.take("4H", 26))
    if etype == 1:
        text += " level=%d" % f.take("h", 34)
    elif etype == 2:
        text += " start=%d end=%d" % f.take("hh", 34)
    elif etype == 3:
        text += " waveform=%d" % f.take("B", 38)
        text += " period=%d magnitude=%d offset=%d phase=%d" % f.take("HhhH", 40)
    else:
        text += " axis0=" + _joined(f.take("HHhhHh", 48))
        if axes == 2:
            text += " axis1=" + _joined(f.take("HHhhHh", 60))
    return text


def generic_frame(frame):
    """A generic-device frame from the host as a line of text."""
    if len(frame) != 112:
        raise ValueError("a generic-device frame of %d bytes" % len(frame))
    f = _Frame(frame)
    version, kind, index, status, token, word = f.take("BBBBII", 0)
    name = GD_KINDS.get(kind, "kind%d" % kind)
    text = "gd %s index=%d status=%d token=0x%x word=%d" % (name, index, status, token, word)
    if version != 1:
        text += " version=%d" % version
    if kind in (4, 11, 12):
        text += " ref=%d" % f.take("B", 12)
    elif kind == 5:
        text += _upload_fields(f)
    elif kind == 6:
        text += " effect=%d" % f.take("h", 12)
    elif kind == 7:
        text += " effect=%d" % f.take("B", 12)
        text += " count=%d" % f.take("i", 16)
    elif kind in (8, 9):
        text += " value=%d" % f.take("H", 12)
    rest = f.rest()
    return text + (" unexpected=" + rest if rest else "")


def _feedback_fields(mtype, payload):
    if mtype == RUMBLE:
        magic, pad, low, high = struct.unpack("<IHHH", payload)
        if magic != RUMBLE_MAGIC:
            raise ValueError("rumble without its mark: %08x" % magic)
        return "rumble pad=%d low=0x%04x high=0x%04x" % (pad, low, high)
    if mtype == RUMBLE_TRIGGERS:
        return "rumble_triggers pad=%d left=0x%04x right=0x%04x" % struct.unpack("<HHH", payload)
    if mtype == MOTION_EVENT_STATE:
        return "motion_event_state pad=%d rate=%d sensor=%d" % struct.unpack("<HHB", payload)
    if mtype == RGB:
        return "rgb pad=%d r=%d g=%d b=%d" % struct.unpack("<HBBB", payload)
    if mtype == TRIGGER_EFFECT:
        pad, flags, left_type, right_type = struct.unpack("<HBBB", payload[:5])
        return "trigger_effect pad=%d flags=0x%02x left=0x%02x:%s right=0x%02x:%s" % (
            pad, flags, left_type, payload[5:15].hex(), right_type, payload[15:25].hex())
    if mtype == GD_FRAME:
        return generic_frame(payload)
    return None


def feedback(message):
    """The gamepad feedback a host-built message carries, as a line of text;
    None for any other message, ValueError when the payload does not fit."""
    if len(message) < 4:
        raise ValueError("no message header: %s" % message.hex())
    mtype, length = struct.unpack("<HH", message[:4])
    payload = message[4:]
    if length != len(payload):
        raise ValueError("length %d with %d payload bytes" % (length, len(payload)))
    try:
        return _feedback_fields(mtype, payload)
    except struct.error as e:
        raise ValueError("type %04x: %s" % (mtype, e)) from None


def envelope_iv(sequence, direction):
    return struct.pack("<I", sequence) + bytes(6) + direction + b"C"


def seal(key, sequence, inner, direction=b"C"):
    sealed = AESGCM(key).encrypt(envelope_iv(sequence, direction), inner, None)
    ciphertext, tag = sealed[:-16], sealed[-16:]
    return struct.pack("<HHI", ENCRYPTED, 4 + 16 + len(ciphertext), sequence) + tag + ciphertext


def open_envelope(key, packet, direction=b"H"):
    """The host-built message inside an envelope (ValueError when it is none)."""
    mtype, length, sequence = struct.unpack("<HHI", packet[:8])
    if mtype != ENCRYPTED or length != len(packet) - 4:
        raise ValueError("not an envelope: %s" % packet[:8].hex())
    tag, ciphertext = packet[8:24], packet[24:]
    return AESGCM(key).decrypt(envelope_iv(sequence, direction), ciphertext + tag, None)


class Pinger:
    """A UDP socket on loopback that pings one host port and receives that stream;
    a payload of None sends version 1 pings."""

    def __init__(self, port, payload, buffer_bytes=0):
        self.port = port
        self.payload = payload.encode() if payload is not None else None
        self.counter = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if buffer_bytes:
            # A key frame arrives as one burst of datagrams; a reader in
            # Python needs room to catch up (the forced size needs root).
            try:
                self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, buffer_bytes)
            except OSError:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffer_bytes)
        self.sock.bind(("127.0.0.1", 0))

    def ping(self):
        ping = b"PING" if self.payload is None else self.payload + struct.pack("<I", self.counter)
        self.sock.sendto(ping, ("127.0.0.1", self.port))
        self.counter += 1

    def receive(self, timeout):
        """One datagram, or None after timeout seconds."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(65536)
        except socket.timeout:
            return None

    def close(self):
        self.sock.close()


class Control:
    """An ENet control connection; messages received are kept in order."""

    def __init__(self, port, connect_data, key=None, source="127.0.0.1"):
        self.key = key
        self.sequence = 0
        self.host = enet.Host(enet.Address(source.encode(), 0), 1, CHANNELS, 0, 0)
        self.peer = self.host.connect(enet.Address(b"127.0.0.1", port), CHANNELS, connect_data)
        self.connected = False
        self.disconnected = False
        self.received = []  # (channel, bytes)

    def service(self, turns=1, wait_ms=10):
        for _ in range(turns):
            event = self.host.service(wait_ms)
            while event is not None and event.type != enet.EVENT_TYPE_NONE:
                if event.type == enet.EVENT_TYPE_CONNECT:
                    self.connected = True
                elif event.type == enet.EVENT_TYPE_DISCONNECT:
                    self.disconnected = True
                elif event.type == enet.EVENT_TYPE_RECEIVE:
                    self.received.append((event.channelID, bytes(event.packet.data)))
                event = self.host.check_events()

    def service_until(self, done, timeout=60):
        """Services the connection until done() holds; False once timeout
        seconds have passed without it (a failure bound, not a measure)."""
        deadline = time.monotonic() + timeout
        while not done():
            if time.monotonic() > deadline:
                return done()
            self.service()
        return True

    def send(self, mtype, payload=b"", channel=0):
        inner = message(mtype, payload)
        if self.key is not None:
            inner = seal(self.key, self.sequence, inner)
            self.sequence += 1
        self.peer.send(channel, enet.Packet(inner, enet.PACKET_FLAG_RELIABLE))
        self.host.flush()

    def messages(self):
        """The host-built messages received so far, opened."""
        return [open_envelope(self.key, data) if self.key is not None else data for _, data in self.received]

    def disconnect(self):
        self.peer.disconnect()
        self.service_until(lambda: self.disconnected)
