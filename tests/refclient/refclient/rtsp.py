"""RTSP negotiation as a client runs it.

Every request goes on a TCP connection of its own and the answer is read
until the host closes the connection. A request is a request line, header
lines "Name: value" and a blank line, all ended by CRLF, then the payload.

For an "rtspenc://" session every message travels as one frame instead, in
both directions:

  0   4  big-endian: bit 31 set, bits 0..30 the message length L
  4   4  big-endian: the sequence number
  8  16  the AES-128-GCM tag
  24  L  the message, encrypted under the launch's key (rikey)

The 12-byte IV is the sequence number little-endian, six zero bytes, then
"CR" for frames from the client or "HR" for frames from the host; nothing
else is authenticated. The client numbers its frames 1, 2, ...; the host
numbers its replies 1, 2, ... over all connections of the launch.
"""
import socket
import struct
import urllib.parse

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HEADER_SIZE = 24
TAG_SIZE = 16
ENCRYPTED = 0x80000000


class RtspError(Exception):
    pass


def frame_iv(sequence, direction):
    return struct.pack("<I", sequence) + bytes(6) + direction + b"R"


class Reply:
    """A parsed answer: status line, headers in order, payload, and the raw bytes received."""

    def __init__(self, text, raw):
        self.text = text
        self.raw = raw
        head, _, self.payload = text.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        self.protocol, self.code, self.reason = lines[0].decode().split(" ", 2)
        self.code = int(self.code)
        self.headers = [tuple(line.decode().split(": ", 1)) for line in lines[1:] if line]

    def header(self, name):
        for key, value in self.headers:
            if key == name:
                return value
        return None

    def __repr__(self):
        return "Reply(%r)" % self.text


class Client:
    """One launch's RTSP conversation with the host at url ("rtsp://..." or "rtspenc://...")."""

    def __init__(self, url, key=None, timeout=10, source=None):
        parsed = urllib.parse.urlsplit(url)
        self.url = url
        self.address = parsed.hostname
        self.port = parsed.port
        self.encrypted = parsed.scheme == "rtspenc"
        if self.encrypted and key is None:
            raise RtspError("an rtspenc session needs the launch key")
        self.aes = AESGCM(key) if key is not None else None
        self.timeout = timeout
        self.source = source  # local address to connect from
        self.sequence = 0       # of our last frame
        self.host_sequence = 0  # of the host's last frame

    # --- one connection ---
    def exchange(self, data):
        """Sends data on a new connection; everything the host sends until it closes."""
        with socket.create_connection((self.address, self.port), timeout=self.timeout,
                                      source_address=(self.source, 0) if self.source else None) as s:
            s.sendall(data)
            received = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    return received
                if not chunk:
                    return received
                received += chunk

    # --- frames ---
    def frame(self, message, sequence=None):
        if sequence is None:
            self.sequence += 1
            sequence = self.sequence
        sealed = self.aes.encrypt(frame_iv(sequence, b"C"), message, None)
        ciphertext, tag = sealed[:-TAG_SIZE], sealed[-TAG_SIZE:]
        return struct.pack(">II", ENCRYPTED | len(message), sequence) + tag + ciphertext

    def open(self, raw):
        """The message of the one frame in raw; the host's numbers must go up by one."""
        if len(raw) < HEADER_SIZE:
            raise RtspError("no frame in %r" % raw)
        word, sequence = struct.unpack(">II", raw[:8])
        if not word & ENCRYPTED:
            raise RtspError("a plain answer to an encrypted request: %r" % raw)
        length = word & ~ENCRYPTED
        if len(raw) != HEADER_SIZE + length:
            raise RtspError("%d bytes for a frame of %d" % (len(raw), length))
        if sequence != self.host_sequence + 1:
            raise RtspError("host frame %d after %d" % (sequence, self.host_sequence))
        self.host_sequence = sequence
        tag, ciphertext = raw[8:HEADER_SIZE], raw[HEADER_SIZE:]
        try:
            return self.aes.decrypt(frame_iv(sequence, b"H"), ciphertext + tag, None)
        except InvalidTag:
            raise RtspError("host frame %d does not verify" % sequence)

    # --- requests ---
    @staticmethod
    def message(command, target, cseq, headers=(), payload=b""):
        text = "%s %s RTSP/1.0\r\nCSeq: %d\r\n" % (command, target, cseq)
        for name, value in headers:
            text += "%s: %s\r\n" % (name, value)
        return text.encode() + b"\r\n" + payload

    def send_message(self, message):
        """Sends one whole message as this session frames it; the parsed answer."""
        raw = self.exchange(self.frame(message) if self.encrypted else message)
        text = self.open(raw) if self.encrypted else raw
        return Reply(text, raw)

    def request(self, command, target, cseq, headers=(), payload=b""):
        return self.send_message(self.message(command, target, cseq, headers, payload))

    def negotiate(self, announce_payload):
        """The client's whole sequence; the seven answers in order."""
        host = [("Host", self.address)]
        since = ("If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT")
        session = ("Session", "DEADBEEFCAFE")
        return [
            self.request("OPTIONS", self.url, 1, [("X-GS-ClientVersion", "14")] + host),
            self.request("DESCRIBE", self.url, 2, [("X-GS-ClientVersion", "14"), ("Accept", "application/sdp"),
                                                   since] + host),
            self.request("SETUP", "streamid=audio/0/0", 3, [("X-GS-ClientVersion", "14"),
                                                            ("Transport", "unicast;X-GS-ClientPort=50000-50001"),
                                                            since] + host),
            self.request("SETUP", "streamid=video/0/0", 4, [("X-GS-ClientVersion", "14"), session,
                                                            ("Transport", "unicast;X-GS-ClientPort=50000-50001"),
                                                            since] + host),
            self.request("SETUP", "streamid=control/13/0", 5, [("X-GS-ClientVersion", "14"), session,
                                                               ("Transport", "unicast;X-GS-ClientPort=50000-50001"),
                                                               since] + host),
            self.request("ANNOUNCE", "streamid=control/13/0", 6, [("X-GS-ClientVersion", "14"), session] + host + [
                ("Content-type", "application/sdp"), ("Content-length", str(len(announce_payload)))],
                announce_payload),
            self.request("PLAY", "/", 7, [("X-GS-ClientVersion", "14"), session] + host),
        ]
