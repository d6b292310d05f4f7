"""The built host under the input of an attacker on the local network.

Every attacker here is a loopback address of its own (127.0.0.2 and up), so
the host tells it apart from the real client at 127.0.0.1. Nothing leaves this
machine.
"""
import base64
import json
import os
import resource
import socket
import ssl
import subprocess
import sys
import threading
import time

import pytest
import requests
import urllib3

from conftest import open_fds, rss_kib
from refclient.pairing import Pairing, hex_of

urllib3.disable_warnings()

OWNER, OWNER_PASSWORD = "owner", "owner-pass-1"
REAL_CLIENT_ID = "0123456789ABCDEF"  # the uniqueid every real client sends


# --- raw requests ---------------------------------------------------------------

def connect(port, tls=False, source="127.0.0.1", timeout=10):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        sock = context.wrap_socket(sock)
    return sock


def read_reply(sock):
    """(status, header dict with lower-case names, body) of one reply; body up to Content-Length or the close."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None, {}, b""
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    header = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        header[name.strip().lower()] = value.strip()
    length = int(header.get("content-length", -1))
    while length < 0 or len(body) < length:
        try:
            chunk = sock.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        body += chunk
    return int(lines[0].split()[1]), header, body


def exchange(port, request, tls=False, source="127.0.0.1"):
    with connect(port, tls, source) as sock:
        sock.sendall(request if isinstance(request, bytes) else request.encode())
        return read_reply(sock)


def closed_by_peer(sock, deadline):
    """True when the host closes the connection before the deadline (seconds from now)."""
    sock.settimeout(deadline)
    try:
        while sock.recv(65536):
            pass
        return True
    except (ConnectionResetError, ssl.SSLError):
        return True
    except socket.timeout:
        return False


# --- the web interface ----------------------------------------------------------

class Web:
    def __init__(self, host):
        self.base = "https://127.0.0.1:%d" % (host.port + 1)

    def set_login(self):
        body = {"newUsername": OWNER, "newPassword": OWNER_PASSWORD, "confirmNewPassword": OWNER_PASSWORD}
        reply = requests.post(self.base + "/api/password", json=body, verify=False, timeout=30)
        assert reply.json() == {"status": True}, reply.text

    def call(self, method, path, body=None, auth=(OWNER, OWNER_PASSWORD), **kw):
        return requests.request(method, self.base + path, json=body, auth=auth, verify=False, timeout=30, **kw)


def status_of(reply):
    return reply.status_code, reply.json()


@pytest.fixture
def web_host(host_factory):
    host = host_factory()
    Web(host).set_login()
    return host


# A sanitizer's shadow memory and quarantine swamp the host's own memory figures.
SANITIZED = bool(os.environ.get("VT_SANITIZE"))


def more_descriptors(wanted):
    """Raises this process's descriptor limit to `wanted`, or skips."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= wanted:
        return
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, max(hard, wanted)))
    except (ValueError, OSError):
        pytest.skip("needs %d descriptors; the limit is %d and cannot be raised here" % (wanted, hard))


# --- 1: a long path -------------------------------------------------------------------

def test_overlong_paths_answer_414_and_the_host_lives(web_host):
    host = web_host
    web_port, http_port = host.port + 1, host.port
    long_cases = [
        (web_port, True, "GET /assets/" + "a" * 30000),
        (web_port, True, "DELETE /api/vms/isos/" + "x" * 30000),
        (web_port, True, "POST /api/vms/1/snapshots/restore/" + "y" * 30000),
        (web_port, True, "GET /assets/" + "b" * 100000),  # beyond the whole header's bound too
        (http_port, False, "GET /serverinfo" + "/" * 30000),
    ]
    for port, tls, line in long_cases:
        status, header, _ = exchange(port, line + " HTTP/1.1\r\nHost: x\r\n\r\n", tls)
        assert status == 414, line[:40]
        assert header.get("connection") == "close"
        assert header.get("x-content-type-options") == "nosniff"
    # A long path within the bound is routed like any other, in one pass.
    login = base64.b64encode(("%s:%s" % (OWNER, OWNER_PASSWORD)).encode()).decode()
    status, _, body = exchange(web_port, "DELETE /api/vms/isos/" + "c" * 8000 + " HTTP/1.1\r\nHost: x\r\n"
                               "Authorization: Basic %s\r\n\r\n" % login, True)
    # The ISO library's delete refuses the name itself: far beyond 255 bytes.
    assert (status, json.loads(body)["error"]) == (200, "Invalid filename (must be a plain .iso/.img name)")
    assert host.proc.poll() is None
    assert host.client().get("/serverinfo").http_status == 200


# --- 2: memory and descriptors ----------------------------------------------------------

def test_big_bodies_are_refused_before_they_are_read(web_host):
    host = web_host
    pid = host.proc.pid
    rss_before = rss_kib(pid)
    peak = [rss_before]
    statuses = []
    lock = threading.Lock()

    def attacker(port, tls, request):
        try:
            with connect(port, tls, "127.0.0.2", timeout=20) as sock:
                sock.sendall(request.encode())
                chunk = b"x" * (1 << 20)
                for _ in range(15):  # 15 MB of the 16 MB announced
                    sock.sendall(chunk)
                status, _, _ = read_reply(sock)
        except OSError:
            status = "reset"
        with lock:
            statuses.append(status)

    sixteen_mb = 16 * 1024 * 1024
    threads = [threading.Thread(target=attacker, args=(host.port, False,
                                "GET /serverinfo HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % sixteen_mb))
               for _ in range(50)]
    threads += [threading.Thread(target=attacker, args=(host.port + 1, True,
                                 "POST /api/pin HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                 "Content-Length: %d\r\n\r\n" % sixteen_mb))
                for _ in range(10)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        peak[0] = max(peak[0], rss_kib(pid))
        time.sleep(0.02)
    for t in threads:
        t.join()
    print("RSS before %d KiB, peak %d KiB during 60 bodies of 15 MB" % (rss_before, peak[0]))
    assert SANITIZED or peak[0] < 100 * 1024
    # Refused at once: 413 where no body is taken, 401 where the login comes first.
    assert set(statuses) <= {413, 401, "reset"} and (413 in statuses or 401 in statuses), statuses
    assert host.client().get("/serverinfo").http_status == 200


# One attacker process: opens `count` connections from `source`, each with a
# request that never ends, says "ready", and holds them until its input closes.
FLOOD = r"""
import socket, sys
port, source, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
held = []
for _ in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    s.bind((source, 0))
    held.append(s)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    try:
        s.send(b"GET /serverinfo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n")
    except OSError:
        pass
print("ready", flush=True)
sys.stdin.read()
"""


def test_a_flood_of_connections_from_one_address_leaves_room_for_others(host_factory):
    # Two attacker processes of 10,000 connections each, so that each fits a
    # descriptor limit of its own.
    per_process = 10000
    more_descriptors(per_process + 200)
    host = host_factory()
    attackers = [subprocess.Popen([sys.executable, "-c", FLOOD, str(host.port), "127.0.0.2", str(per_process)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE) for _ in range(2)]
    try:
        for attacker in attackers:
            assert attacker.stdout.readline().strip() == b"ready"
        started = time.monotonic()
        reply = requests.get("http://127.0.0.1:%d/serverinfo" % host.port, timeout=60)
        elapsed = time.monotonic() - started
        print("/serverinfo at 127.0.0.1 answered in %.3f s beside 20,000 connections of 127.0.0.2" % elapsed)
        assert reply.status_code == 200
        assert open_fds(host.proc.pid) < 1000
        assert host.wait_for("connection from 127.0.0.2 closed: too many connections from that address", 60)
    finally:
        for attacker in attackers:
            attacker.stdin.close()
            attacker.wait(30)


def test_a_body_that_stops_flowing_is_closed(host_factory):
    host = host_factory(env={"VANTOREL_HTTP_LIMITS": "idle_ms=1500"})
    # No login exists yet: this machine may set the first one, so the body is read.
    with connect(host.port + 1, tls=True) as sock:
        sock.sendall(b"POST /api/password HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     b"Content-Length: 1000\r\n\r\n{")
        assert closed_by_peer(sock, 60)
    assert host.client().get("/serverinfo").http_status == 200


@pytest.mark.skipif(SANITIZED, reason="a sanitizer's memory swamps the host's own figures")
def test_memory_returns_after_a_burst_of_tls_connections(host_factory):
    more_descriptors(2200)
    host = host_factory()
    pid = host.proc.pid
    https_port = host.port - 5
    host.client().get("/serverinfo", https=True)  # the TLS context in use once
    time.sleep(0.5)
    idle = rss_kib(pid)
    burst = []
    refused = 0
    try:
        for i in range(1000):
            try:
                burst.append(connect(https_port, tls=True, source="127.0.0.%d" % (10 + i % 20)))
            except (OSError, ssl.SSLError):
                refused += 1  # a host whose descriptor limit holds fewer connections
        during = rss_kib(pid)
    finally:
        for sock in burst:
            sock.close()
    after = during
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        after = rss_kib(pid)
        if after <= 2 * idle:
            break
        time.sleep(0.2)
    print("RSS idle %d KiB, with %d TLS connections %d KiB, after they left %d KiB"
          % (idle, len(burst), during, after))
    assert after <= 2 * idle


# --- 3: unpairing -----------------------------------------------------------------------

PROTECTED = ["/applist", "/appasset", "/launch", "/resume", "/cancel", "/api/display-matching"]


def paired_over_stdin(host, identity, client_dir, pairchallenge):
    net = host.client()
    net.client_cert = identity.save(client_dir)
    pairing = Pairing(net, identity, uniqueid=REAL_CLIENT_ID)
    assert pairing.getservercert("1234").text("paired") == "1"
    for phase in (pairing.clientchallenge, pairing.serverchallengeresp):
        assert phase().status_code == 200
    assert pairing.clientpairingsecret().text("paired") == "1"
    if pairchallenge:
        assert pairing.pairchallenge().text("paired") == "1"
    return net, pairing


def protected_statuses(cert, host):
    codes = []
    for path in PROTECTED:
        reply = requests.get("https://127.0.0.1:%d%s?uniqueid=%s" % (host.port - 5, path, REAL_CLIENT_ID),
                             cert=cert, verify=False, timeout=30)
        if reply.headers.get("Content-Type") in ("image/png", "application/json"):
            codes.append(200)  # the application image or the display-matching state: served
        else:
            codes.append(int(reply.text.split('status_code="')[1].split('"')[0]))
    return codes


@pytest.mark.parametrize("pairchallenge", [False, True], ids=["never asked pairchallenge", "after pairchallenge"])
@pytest.mark.parametrize("how", ["one", "all"])
def test_an_unpaired_client_is_refused_at_once(host_factory, identity_factory, client_dir, pairchallenge, how):
    host = host_factory("-0")
    web = Web(host)
    web.set_login()
    identity = identity_factory()
    net, pairing = paired_over_stdin(host, identity, client_dir, pairchallenge)
    if pairchallenge:
        assert 401 not in protected_statuses(net.client_cert, host)
    # Without it, the client has not been on HTTPS since it paired.
    clients = web.call("GET", "/api/clients/list").json()["named_certs"]
    assert len(clients) == 1
    if how == "one":
        assert web.call("POST", "/api/clients/unpair", {"uuid": clients[0]["uuid"]}).json() == {"status": True}
    else:
        assert web.call("POST", "/api/clients/unpair-all", {}).json() == {"status": True}
    assert protected_statuses(net.client_cert, host) == [401] * len(PROTECTED)
    assert pairing.pairchallenge().text("paired") == "0"


# --- 4: pairing that a stranger tries to block -------------------------------------------

def park_phase1(port, uniqueid, source, cert_pem):
    sock = connect(port, source=source, timeout=30)
    sock.sendall(("GET /pair?uniqueid=%s&phrase=getservercert&salt=%s&clientcert=%s HTTP/1.1\r\nHost: x\r\n\r\n"
                  % (uniqueid, "00" * 16, hex_of(cert_pem))).encode())
    return sock


def wait_until(condition, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


def test_a_parked_stranger_does_not_stop_the_real_client_from_pairing(host_factory, identity_factory, client_dir):
    host = host_factory()
    web = Web(host)
    web.set_login()
    stranger_cert = identity_factory("stranger").cert_pem

    # A stranger who asks and hangs up at once leaves nothing waiting.
    park_phase1(host.port, "HITANDRUN", "127.0.0.2", stranger_cert).close()
    assert wait_until(lambda: "client HITANDRUN left while waiting for a PIN" in host.output)
    assert web.call("POST", "/api/pin", {"pin": "1234", "name": "x"}).json() == {"status": False}

    # Strangers who stay, one with the uniqueid every real client sends.
    parked = [park_phase1(host.port, REAL_CLIENT_ID, "127.0.0.2", stranger_cert),
              park_phase1(host.port, "STRANGER", "127.0.0.3", stranger_cert)]
    assert wait_until(lambda: host.output.count("waits for a PIN") >= 3)

    identity = identity_factory()
    net = host.client()
    net.client_cert = identity.save(client_dir)
    result = {}
    pairing = Pairing(net, identity, uniqueid=REAL_CLIENT_ID)
    worker = threading.Thread(target=lambda: result.update(outcome=pairing.run("4321")))
    worker.start()
    assert wait_until(lambda: host.output.count("waits for a PIN") >= 4)
    assert web.call("POST", "/api/pin", {"pin": "4321", "name": "real tv"}).json() == {"status": True}
    worker.join(60)
    outcome = result["outcome"]
    assert outcome.paired and outcome.pin_matched and outcome.pairchallenge == "1"
    names = [c["name"] for c in web.call("GET", "/api/clients/list").json()["named_certs"]]
    assert names == ["real tv"]
    for sock in parked:
        sock.close()


# --- 5: guessing the web login ------------------------------------------------------------

def test_guessing_the_web_login_is_slowed_for_that_address_only(web_host):
    host = web_host
    web = Web(host)
    session = requests.Session()  # one keep-alive connection, as the probe used
    codes, sent, answered = [], [], []
    for i in range(20):
        sent.append(time.monotonic())
        reply = session.get(web.base + "/api/clients/list", auth=(OWNER, "guess%d" % i), verify=False, timeout=60)
        answered.append(time.monotonic())
        codes.append(reply.status_code)
    # Five are checked; after that an attempt is checked only once its wait
    # is over: 1 s after the fifth failure, then 2, 4, ... after each further
    # one, so the k-th further check comes 2**k - 1 s after the fifth failure
    # or later. This client's clock bounds how long a slow machine took.
    assert codes[:5] == [401] * 5 and set(codes[5:]) <= {401, 429}, codes
    checked = codes[5:].count(401)
    assert 2 ** checked - 1 <= answered[-1] - sent[4], (codes, answered[-1] - sent[4])
    if answered[5] - sent[4] < 1:
        assert codes[5] == 429, codes  # within the first wait: refused unchecked
    assert host.wait_for("failed logins; further attempts from this address wait", 60)
    assert host.output.count("failed logins; further attempts from this address wait") == 1
    # From another address the right password works at once.
    with connect(host.port + 1, tls=True, source="127.0.0.5") as sock:
        login = base64.b64encode(("%s:%s" % (OWNER, OWNER_PASSWORD)).encode()).decode()
        sock.sendall(("GET /api/clients/list HTTP/1.1\r\nHost: x\r\nAuthorization: Basic %s\r\n\r\n" % login).encode())
        assert read_reply(sock)[0] == 200


# --- 6: smaller holes --------------------------------------------------------------------

def test_smaller_holes(web_host, identity_factory, client_dir):
    host = web_host
    web = Web(host)
    # The server layer's own refusals carry the security headers.
    status, header, _ = exchange(host.port + 1, "GARBAGE\r\n\r\n", tls=True)
    assert status == 400
    assert (header.get("x-content-type-options"), header.get("x-frame-options")) == ("nosniff", "DENY")
    # A device name is at most 256 bytes; a PIN that is no number is told so in words.
    assert status_of(web.call("POST", "/api/pin", {"pin": "1234", "name": "n" * 100000})) == \
        (400, {"error": "Device name too long (at most 256 bytes)", "status": False, "status_code": 400})
    assert web.call("POST", "/api/pin", {"pin": "abc", "name": "tv"}).json()["error"] == \
        "PIN must be a number between 0000 and 9999"
    assert web.call("GET", "/api/clients/list").headers["X-Content-Type-Options"] == "nosniff"
    # A GameStream reply after which the connection closes says so.
    status, header, _ = exchange(host.port, "GET /serverinfo HTTP/1.1\r\nHost: x\r\n\r\n")
    assert status == 200 and header.get("connection") == "close"
    # An unpaired certificate is logged once a minute per address, with its reason.
    net = host.client()
    net.client_cert = identity_factory("unpaired").save(client_dir)
    started = time.monotonic()
    for _ in range(10):
        net.get("/applist", {"uniqueid": "x"}, https=True)
    minutes = int((time.monotonic() - started) // 60)  # a very slow machine may start another minute
    assert host.wait_for("SSL Verification error", 60)
    warnings_logged = [line for line in host.output.splitlines() if "SSL Verification error" in line]
    assert 1 <= len(warnings_logged) <= 1 + minutes, warnings_logged
    assert "no client is paired" in warnings_logged[0]
    # Pairing values stay out of the debug log.
    park_phase1(host.port, "MASKED", "127.0.0.1", identity_factory().cert_pem).close()
    host.client().get("/pair", {"uniqueid": "MASKED", "clientchallenge": "C0FFEE" * 8})
    assert wait_until(lambda: "clientchallenge -- [redacted]" in host.output)
    assert wait_until(lambda: "salt -- [redacted]" in host.output)
    assert "C0FFEE" not in host.output


def test_shutdown_after_a_hostile_sequence_ends_in_order_and_quickly(web_host, identity_factory):
    host = web_host
    cert = identity_factory().cert_pem
    # A big body, a parked pairing request kept open, and a pairing attempt.
    big = connect(host.port, source="127.0.0.2")
    big.sendall(b"GET /serverinfo HTTP/1.1\r\nHost: x\r\nContent-Length: 16000000\r\n\r\n" + b"x" * 1000000)
    parked = park_phase1(host.port, "WAITER", "127.0.0.3", cert)
    attempt = park_phase1(host.port, REAL_CLIENT_ID, "127.0.0.4", cert)
    trickle = connect(host.port + 1, tls=True, source="127.0.0.5")
    trickle.sendall(b"POST /api/password HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    b"Content-Length: 1000\r\n\r\n{")
    assert wait_until(lambda: host.output.count("waits for a PIN") >= 2)
    started = time.monotonic()
    host.proc.send_signal(15)
    code = host.proc.wait(60)
    elapsed = time.monotonic() - started
    print("SIGTERM to exit: %.3f s" % elapsed)
    assert code == 0
    # Nothing of the sequence held the shutdown: no connection's time-out is
    # waited out, nor the host's own ten seconds before it forces its end.
    assert "Forcing shutdown" not in host.output
    for sock in (big, parked, attempt, trickle):
        sock.close()
