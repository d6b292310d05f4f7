"""The client side of one ENet 1.3 connection in plain Python, for the control
stream over IPv6 (the packaged ENet library takes IPv4 only).

Written from the wire format. A datagram is a header, the 16-bit peer id word
(the receiver's slot in bits 0-11, the session in bits 12-13, bit 15 when the
16-bit sent time follows) and the sent time, then commands back to back, all
fields big-endian. A command starts with its number (bit 7: acknowledge it,
bit 6: unsequenced), its channel (0xFF for the connection's own) and a 16-bit
reliable sequence number; the rest is fixed by the number:
   1 acknowledge        u16 received reliable sequence, u16 received sent time
   2 connect            u16 outgoing peer id, u8 incoming session, u8 outgoing
                        session, u32 mtu, window size, channel count, incoming
                        and outgoing bandwidth, throttle interval, acceleration,
                        deceleration, connect id, data
   3 verify connect     as connect without the data
   4 disconnect         u32 data
   5 ping
   6 send reliable      u16 length, then the bytes
   7 send unreliable    u16 unreliable sequence, u16 length, bytes
   8 send fragment      u16 start sequence, u16 length, u32 fragment count,
                        number, total length, offset, then the bytes
   9 send unsequenced   u16 group, u16 length, bytes
  10 bandwidth limit    u32 incoming, u32 outgoing
  11 throttle configure u32 interval, acceleration, deceleration
  12 unreliable fragment as 8
Every command with bit 7 set is answered by an acknowledgement that echoes its
channel, sequence number and the sent time of its datagram.
"""
import os
import select
import socket
import struct
import time

MAXIMUM_PEER_ID = 0xFFF
PEER_CHANNEL = 0xFF
FLAG_ACKNOWLEDGE = 0x80
FLAG_UNSEQUENCED = 0x40
SIZES = {1: 8, 2: 48, 3: 44, 4: 8, 5: 4, 6: 6, 7: 8, 8: 24, 9: 8, 10: 12, 11: 16, 12: 24}
DATA_LENGTH_AT = {6: 4, 7: 6, 8: 6, 9: 6, 12: 6}
RETRY_SECONDS = 0.5

CONNECT, DISCONNECT, RECEIVE = "connect", "disconnect", "receive"


class Client:
    """One connection to (address, port) from a socket of the address's family."""

    def __init__(self, address, port, channels, data, source=None):
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind((source or ("::1" if family == socket.AF_INET6 else "127.0.0.1"), 0))
        self.to = (address, port)
        self.channels = channels
        self.epoch = time.monotonic()
        self.host_peer_id = MAXIMUM_PEER_ID
        self.session = 0
        self.state = "connecting"
        self.outgoing_sequence = {}  # channel -> last reliable sequence sent
        self.incoming_next = {}      # channel -> next reliable sequence to deliver
        self.held = {}               # (channel, sequence) -> (number, command fields, bytes)
        self.fragments = {}          # (channel, start) -> [count, received numbers, bytearray]
        self.unacknowledged = {}     # (channel, sequence) -> [datagram body, last sent]
        self.acks = []
        self.events = []
        connect = struct.pack(">HBBIIIIIIIIII", 0, 0xFF, 0xFF, 1400, 65536, channels, 0, 0, 5000, 2, 2,
                              struct.unpack(">I", os.urandom(4))[0], data)
        self._queue_reliable(2, PEER_CHANNEL, connect)
        self.flush()

    def _now16(self):
        return int((time.monotonic() - self.epoch) * 1000) & 0xFFFF

    def _header(self):
        word = self.host_peer_id | 0x8000
        if self.host_peer_id < MAXIMUM_PEER_ID:
            word |= self.session << 12
        return struct.pack(">HH", word, self._now16())

    def _queue_reliable(self, number, channel, body):
        sequence = (self.outgoing_sequence.get(channel, 0) + 1) & 0xFFFF
        self.outgoing_sequence[channel] = sequence
        command = struct.pack(">BBH", number | FLAG_ACKNOWLEDGE, channel, sequence) + body
        self.unacknowledged[(channel, sequence)] = [command, None]

    def send(self, channel, data):
        """A reliable message; one that needs more than a datagram goes in fragments."""
        if len(data) <= 1300:
            self._queue_reliable(6, channel, struct.pack(">H", len(data)) + data)
            return
        pieces = [data[i:i + 1300] for i in range(0, len(data), 1300)]
        start = (self.outgoing_sequence.get(channel, 0) + 1) & 0xFFFF
        for number, piece in enumerate(pieces):
            self._queue_reliable(8, channel, struct.pack(">HHIIII", start, len(piece), len(pieces), number, len(data),
                                                         number * 1300) + piece)

    def disconnect(self, data=0):
        if self.state == "connected":
            self.state = "disconnecting"
            self._queue_reliable(4, PEER_CHANNEL, struct.pack(">I", data))
            self.flush()

    def flush(self):
        """Sends the acknowledgements owed and every reliable command not
        sent yet or not acknowledged within the retry time."""
        now = time.monotonic()
        commands = list(self.acks)
        self.acks = []
        for key, entry in sorted(self.unacknowledged.items(), key=lambda item: item[0][1]):
            if entry[1] is None or now - entry[1] > RETRY_SECONDS:
                commands.append(entry[0])
                entry[1] = now
        batch = b""
        for command in commands:
            if len(batch) + len(command) > 1400 - 4 and batch:
                self.sock.sendto(self._header() + batch, self.to)
                batch = b""
            batch += command
        if batch:
            self.sock.sendto(self._header() + batch, self.to)

    def service(self, wait_ms=0):
        """Takes what arrived within wait_ms, answers it; the events so far."""
        ready, _, _ = select.select([self.sock], [], [], wait_ms / 1000.0)
        while ready:
            self._handle(self.sock.recv(65536))
            ready, _, _ = select.select([self.sock], [], [], 0)
        self.flush()
        events, self.events = self.events, []
        return events

    def _handle(self, datagram):
        if len(datagram) < 2:
            return
        word = struct.unpack(">H", datagram[:2])[0]
        at = 2
        sent_time = 0
        if word & 0x8000:
            if len(datagram) < 4:
                return
            sent_time = struct.unpack(">H", datagram[2:4])[0]
            at = 4
        while at + 4 <= len(datagram):
            number = datagram[at] & 0x0F
            size = SIZES.get(number)
            if size is None or at + size > len(datagram):
                return
            flags, channel, sequence = struct.unpack(">BBH", datagram[at:at + 4])
            fields = datagram[at + 4:at + size]
            payload = b""
            if number in DATA_LENGTH_AT:
                length = struct.unpack(">H", datagram[at + DATA_LENGTH_AT[number]:at + DATA_LENGTH_AT[number] + 2])[0]
                payload = datagram[at + size:at + size + length]
                if len(payload) != length:
                    return
                at += length
            at += size
            if flags & FLAG_ACKNOWLEDGE:
                self.acks.append(struct.pack(">BBHHH", 1, channel, sequence, sequence, sent_time))
            self._command(number, channel, sequence, fields, payload)

    def _command(self, number, channel, sequence, fields, payload):
        if number == 1:
            self.unacknowledged.pop((channel, struct.unpack(">H", fields[:2])[0]), None)
            if self.state == "disconnecting" and not any(k[0] == PEER_CHANNEL for k in self.unacknowledged):
                self.state = "disconnected"
                self.events.append((DISCONNECT, 0, b""))
        elif number == 3 and self.state == "connecting":
            peer_id, incoming_session, outgoing_session = struct.unpack(">HBB", fields[:4])
            self.host_peer_id = peer_id & MAXIMUM_PEER_ID
            self.session = outgoing_session & 3
            self.unacknowledged.pop((PEER_CHANNEL, 1), None)
            self.state = "connected"
            self.events.append((CONNECT, 0, b""))
        elif number == 4:
            if self.state != "disconnected":
                self.state = "disconnected"
                self.events.append((DISCONNECT, 0, b""))
        elif number in (6, 8) and channel < self.channels:
            self._reliable(number, channel, sequence, fields, payload)
        elif number in (7, 9) and channel < self.channels:
            self.events.append((RECEIVE, channel, payload))

    def _reliable(self, number, channel, sequence, fields, payload):
        expected = self.incoming_next.get(channel, 1)
        if (sequence - expected) & 0xFFFF >= 0x8000:
            return  # delivered before: its acknowledgement is on its way again
        self.held[(channel, sequence)] = (number, fields, payload)
        while (channel, expected) in self.held:
            number, fields, payload = self.held.pop((channel, expected))
            expected = (expected + 1) & 0xFFFF
            if number == 6:
                self.events.append((RECEIVE, channel, payload))
                continue
            start, _, count, index, total, offset = struct.unpack(">HHIIII", fields)
            entry = self.fragments.setdefault((channel, start), [count, set(), bytearray(total)])
            entry[2][offset:offset + len(payload)] = payload
            entry[1].add(index)
            if len(entry[1]) == entry[0]:
                self.events.append((RECEIVE, channel, bytes(entry[2])))
                del self.fragments[(channel, start)]
        self.incoming_next[channel] = expected

    def close(self):
        self.sock.close()
