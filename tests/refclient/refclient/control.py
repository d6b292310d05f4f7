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
SO_RCVBUFFORCE = 33  # Linux; the socket module does not name it


def message(mtype, payload=b""):
    return struct.pack("<HH", mtype, len(payload)) + payload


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
