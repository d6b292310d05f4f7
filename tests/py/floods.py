"""Strangers that flood the host from loopback addresses of their own
(127.0.0.2 and up: every 127/8 address is this machine's, without set-up).

Flood: one process holds `per_source` TCP connections from each source
address to one port, each sending `payload` once and then nothing, and opens
a new one whenever the host closes one (at most `renew_per_second`, so that a
host that closes at once does not make the flood spin). Its figures come back
when it stops.
"""
import json
import resource
import subprocess
import sys
import time

FLOOD = r"""
import json, os, resource, selectors, socket, sys, time
port, payload, per_source, rate = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
sources = sys.argv[5:]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
sel = selectors.DefaultSelector()
stats = {"opened": 0, "closed_by_host": 0, "bytes_sent": 0, "bytes_received": 0, "failed": 0}
waiting = []  # sources whose connection is to be renewed
connected = 0
total = per_source * len(sources)

def open_one(source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.bind((source, 0))
        s.connect_ex(("127.0.0.1", port))
    except OSError:
        s.close()
        stats["failed"] += 1
        waiting.append(source)
        return
    stats["opened"] += 1
    sel.register(s, selectors.EVENT_WRITE, [source, False])

for source in sources:
    for _ in range(per_source):
        open_one(source)
sel.register(sys.stdin, selectors.EVENT_READ, None)
ready = False
tokens, last = 0.0, time.monotonic()
while True:
    for key, mask in sel.select(0.02):
        if key.data is None:
            if not os.read(sys.stdin.fileno(), 1024):
                print(json.dumps(stats), flush=True)
                sys.exit(0)
            continue
        s, state = key.fileobj, key.data
        if not state[1]:
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                state[1] = True
                connected += 1
                try:
                    stats["bytes_sent"] += s.send(payload) if payload else 0
                except OSError:
                    pass
                sel.modify(s, selectors.EVENT_READ, state)
                continue
            data = b""
        else:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
        if data:
            stats["bytes_received"] += len(data)
            continue
        sel.unregister(s)
        s.close()
        if state[1]:
            connected -= 1
        stats["closed_by_host"] += 1
        waiting.append(state[0])
    now = time.monotonic()
    tokens = min(tokens + (now - last) * rate, rate)
    last = now
    while waiting and tokens >= 1:
        tokens -= 1
        open_one(waiting.pop(0))
    if not ready and connected >= total:
        ready = True
        print("ready", flush=True)
"""


def raise_descriptor_limit(wanted):
    """This process's descriptor limit (inherited by the host it starts) to at
    least `wanted`; False when the hard limit is lower."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= wanted:
        return True
    if hard < wanted:
        return False
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    return True


class Flood:
    def __init__(self, port, sources, per_source, payload=b"", renew_per_second=500):
        self.proc = subprocess.Popen([sys.executable, "-c", FLOOD, str(port), payload.hex(), str(per_source),
                                      str(renew_per_second)] + list(sources),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.stats = None

    def wait_ready(self, timeout=60):
        """True once every connection is open (the host may have closed some since)."""
        import select
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.1)
            if ready:
                return self.proc.stdout.readline().strip() == b"ready"
            if self.proc.poll() is not None:
                return False
        return False

    def stop(self):
        if self.stats is None and self.proc.poll() is None:
            self.proc.stdin.close()
            line = self.proc.stdout.readline()
            self.proc.wait(30)
            self.stats = json.loads(line) if line.strip() else {}
        return self.stats or {}


def sources(count, first=2):
    return ["127.0.0.%d" % (first + i) for i in range(count)]


# ENet connects as a client sends them, from a fresh UDP socket each (so that
# the host cannot take them for one peer's retries), `rate` a second, never
# acknowledged; every byte the host sends back to any of them is counted.
ENET_CONNECTS = r"""
import json, os, selectors, socket, sys, time
port, source, rate, datagram = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), bytes.fromhex(sys.argv[4])
sel = selectors.DefaultSelector()
sel.register(sys.stdin, selectors.EVENT_READ, None)
stats = {"connects": 0, "bytes_sent": 0, "replies": 0, "bytes_received": 0}
held = []
started = time.monotonic()
print("ready", flush=True)
while True:
    due = started + stats["connects"] / rate
    while time.monotonic() >= due:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setblocking(False)
        s.bind((source, 0))
        s.sendto(datagram, ("127.0.0.1", port))
        stats["connects"] += 1
        stats["bytes_sent"] += len(datagram)
        print("sent %d" % stats["connects"], flush=True)
        sel.register(s, selectors.EVENT_READ, "peer")
        held.append(s)
        if len(held) > 300:  # 10 s of them: ENet's retries of a reply come within that
            old = held.pop(0)
            sel.unregister(old)
            old.close()
        due = started + stats["connects"] / rate
    for key, _ in sel.select(max(0.0, due - time.monotonic())):
        if key.data is None:
            if not os.read(sys.stdin.fileno(), 1024):
                print(json.dumps(stats), flush=True)
                sys.exit(0)
            continue
        try:
            while True:
                data = key.fileobj.recv(65536)
                stats["replies"] += 1
                stats["bytes_received"] += len(data)
        except OSError:
            pass
"""


def recorded_enet_connect(source):
    """The first datagram of an ENet client's connect from `source` (to a
    socket of ours: nothing reaches the host)."""
    import socket
    import enet
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind(("127.0.0.1", 0))
    sink.settimeout(10)
    client = enet.Host(enet.Address(source.encode(), 0), 1, 48, 0, 0)
    client.connect(enet.Address(b"127.0.0.1", sink.getsockname()[1]), 48, 0x5A5A5A5A)
    client.flush()
    datagram = sink.recv(65536)
    sink.close()
    return datagram


class EnetConnects(Flood):
    def __init__(self, port, source, rate):
        self.proc = subprocess.Popen([sys.executable, "-c", ENET_CONNECTS, str(port), source, str(rate),
                                      recorded_enet_connect(source).hex()],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.stats = None
        self.sent = 0

    def progress(self, timeout=0.0):
        """How many connects went out so far (waiting up to `timeout` for news)."""
        import select
        while select.select([self.proc.stdout], [], [], timeout)[0]:
            line = self.proc.stdout.readline()
            if not line.startswith(b"sent "):
                break
            self.sent = int(line.split()[1])
            timeout = 0.0
        return self.sent

    def stop(self):
        if self.stats is None and self.proc.poll() is None:
            self.proc.stdin.close()
            for line in self.proc.stdout:
                if line.startswith(b"{"):
                    self.stats = json.loads(line)
            self.proc.wait(30)
        return self.stats or {}
