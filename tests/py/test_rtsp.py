"""RTSP negotiation against the built host with the reference client, after a real /launch."""
import os
import re

import pytest

from refclient import rtsp
from refclient.launch import cancel, launch
from refclient.pairing import Pairing

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "fixtures", "announce.sdp"), "rb") as f:
    ANNOUNCE = f.read()  # a real client's 1.7 KB of lines, each ended by a space and CRLF

LAYOUTS = b"".join(b"a=fmtp:97 surround-params=%s\n" % params for params in (
    b"21101", b"21101", b"642012453", b"660012345", b"85301245367", b"88001234567"))
PENDING = "Another launch is still waiting for its client. Please retry shortly."


# Feature flags: touch and pen; generic devices when the host can make them
# (it needs /dev/uinput), and a pad's touchpad when it can make a DualSense
# (it needs /dev/uhid).
FEATURE_FLAGS = (0x1 | (0x10000000 if os.access("/dev/uinput", os.W_OK) else 0)
                 | (0x2 if os.access("/dev/uhid", os.W_OK) else 0))


def offer(supported, requested):
    return (b"a=x-ss-general.featureFlags:%d\n" % FEATURE_FLAGS
            + b"a=x-ss-general.encryptionSupported:%d\na=x-ss-general.encryptionRequested:%d\n" % (supported, requested)
            + LAYOUTS)


def ok(cseq, rest=b""):
    return b"RTSP/1.0 200 OK\r\nCSeq: %d\r\n%s" % (cseq, rest or b"\r\n")


@pytest.fixture
def paired(host_factory, identity_factory, client_dir, x_display):
    """A host on an X display, started with the given settings, and a client paired with it."""
    def make(*settings):
        host = host_factory("-0", *settings, env={"DISPLAY": x_display})
        net = host.client()
        identity = identity_factory()
        net.client_cert = identity.save(client_dir)
        pairing = Pairing(net, identity)
        assert pairing.run("1234").paired
        return host, net, pairing.uniqueid
    return make


def logged_above_debug(output, secret):
    """Whether the secret appears in a log record that is not a debug record (records may span lines)."""
    level = None
    for line in output.splitlines():
        match = re.match(r"\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]: (\w+): ", line)
        if match:
            level = match.group(1)
        if secret in line and level not in ("Debug", "Verbose"):
            return True
    return False


@pytest.mark.parametrize("corever", [None, 1])
def test_a_client_negotiates_its_stream(paired, corever):
    host, net, uniqueid = paired()
    launched = launch(net, uniqueid, corever=corever)
    assert launched.ok, launched.reply
    scheme = "rtspenc" if corever else "rtsp"
    assert launched.url == "%s://127.0.0.1:%d" % (scheme, host.port + 21)

    client = rtsp.Client(launched.url, launched.key)
    replies = client.negotiate(ANNOUNCE)
    ping_payload = replies[2].header("X-SS-Ping-Payload")
    connect_data = replies[4].header("X-SS-Connect-Data")
    assert re.fullmatch(r"[0-9A-F]{16}", ping_payload)
    assert re.fullmatch(r"[0-9]+", connect_data)

    def setup(cseq, offset, key_line):
        return ok(cseq, b"Session: DEADBEEFCAFE;timeout = 90\r\nTransport: server_port=%d\r\n%s\r\n\r\n" % (
            host.port + offset, key_line.encode()))

    assert [r.text for r in replies] == [
        ok(1),
        ok(2) + offer(5, 1),
        setup(3, 11, "X-SS-Ping-Payload: " + ping_payload),
        setup(4, 9, "X-SS-Ping-Payload: " + ping_payload),
        setup(5, 10, "X-SS-Connect-Data: " + connect_data),
        ok(6),
        ok(7),
    ]
    for reply in replies:
        # One frame per answer when encrypted (Client.open checked it), plain text otherwise.
        assert reply.raw.startswith(b"RTSP/1.0 ") == (corever is None)
    assert client.host_sequence == (7 if corever else 0)

    # ANNOUNCE started the streaming session for this client (what it parsed
    # is checked field by field by the RTSP server's own tests).
    assert host.wait_for("Expecting incoming session connections from 127.0.0.1", 60), host.output[-3000:]
    assert "New streaming session started [active sessions: 1]" in host.output
    # The ping payload and the connect data are bearer tokens.
    assert not logged_above_debug(host.output, ping_payload)
    assert not logged_above_debug(host.output, "Connect-Data: " + connect_data)
    assert cancel(net).status_code == 200


@pytest.mark.parametrize("mode,supported,requested", [(0, 5, 1), (1, 7, 1), (2, 7, 7)])
def test_describe_offers_the_configured_encryption(paired, mode, supported, requested):
    host, net, uniqueid = paired("lan_encryption_mode=%d" % mode)
    launched = launch(net, uniqueid, corever=1)
    assert launched.ok, launched.reply
    client = rtsp.Client(launched.url, launched.key)
    assert client.request("DESCRIBE", launched.url, 2).text == ok(2) + offer(supported, requested)

    def announce(payload, cseq):
        return client.request("ANNOUNCE", "streamid=control/13/0", cseq, [("Content-length", str(len(payload)))],
                              payload).text

    # A host that requires encryption takes only a client that encrypts video and audio.
    if mode == 2:
        assert announce(ANNOUNCE, 3) == b"RTSP/1.0 403 Forbidden\r\nCSeq: 3\r\n\r\n"
        assert host.wait_for("Rejecting client that cannot comply with mandatory encryption requirement", 60)
    encrypting = ANNOUNCE.replace(b"encryptionEnabled:1 ", b"encryptionEnabled:7 ")
    assert announce(encrypting, 4) == ok(4)
    assert cancel(net).status_code == 200


def test_refused_frames_and_peers(paired):
    host, net, uniqueid = paired()
    launched = launch(net, uniqueid, corever=1)
    client = rtsp.Client(launched.url, launched.key)
    bad_request = b"RTSP/1.0 400 BAD REQUEST\r\nCSeq: 0\r\n\r\n"
    options = client.message("OPTIONS", launched.url, 1)

    # Plain text to an encrypted session: the refusal itself is a frame.
    raw = client.exchange(options)
    assert client.open(raw) == bad_request
    assert host.wait_for("Rejecting unencrypted RTSP message", 60)

    frame = client.frame(options)
    assert client.open(client.exchange(frame)) == ok(1)
    assert client.open(client.exchange(frame)) == bad_request  # replayed
    assert host.wait_for("RTSP: Rejecting replayed RTSP message", 60)
    forged = bytearray(client.frame(options))
    forged[12] ^= 0x40
    assert client.open(client.exchange(bytes(forged))) == bad_request
    assert host.wait_for("Failed to verify RTSP message tag", 60)
    assert client.open(client.exchange(client.frame(client.message("options", launched.url, 2)))) == \
        b"RTSP/1.0 404 NOT FOUND\r\nCSeq: 2\r\n\r\n"

    # Another address than the one that launched is not this session's client.
    other = rtsp.Client(launched.url, launched.key, source="127.0.0.2")
    assert other.exchange(options) == b"RTSP/1.0 404 NOT FOUND\r\nCSeq: 1\r\n\r\n"

    # The launch's own client goes on as before.
    assert client.request("OPTIONS", launched.url, 3).text == ok(3)
    assert cancel(net).status_code == 200


def test_cancel_drops_the_pending_launch(paired):
    host, net, uniqueid = paired()
    first = launch(net, uniqueid, corever=None)
    assert first.ok
    second = launch(net, uniqueid)
    assert (second.reply.status_code, second.reply.status_message) == (503, PENDING)
    assert cancel(net).status_code == 200
    # Nothing is pending now: a connection is closed unanswered.
    assert rtsp.Client(first.url).exchange(rtsp.Client.message("OPTIONS", first.url, 1)) == b""
    assert host.wait_for("No pending session for incoming RTSP connection", 60)
    assert launch(net, uniqueid).ok


def test_an_unclaimed_launch_expires(paired):
    host, net, uniqueid = paired("ping_timeout=1000")
    first = launch(net, uniqueid)
    assert first.ok
    assert host.wait_for("Event timeout: " + uniqueid, 60), host.output[-2000:]
    assert rtsp.Client(first.url, first.key).exchange(b"x" * 24) == b""
    again = launch(net, uniqueid)
    assert again.ok, again.reply


@pytest.mark.parametrize("corever", [None, 1])
def test_a_status_line_is_answered_never_dispatched(paired, corever):
    """A message that begins with a status line is no request, whatever its status text names."""
    host, net, uniqueid = paired()
    launched = launch(net, uniqueid, corever=corever)
    assert launched.ok, launched.reply
    client = rtsp.Client(launched.url, launched.key)
    for cseq, line in enumerate([b"RTSP/1.0 200 SETUP", b"RTSP/1.0 200 ANNOUNCE", b"RTSP/1.0 200 DESCRIBE",
                                 b"RTSP/1.0 200 OPTIONS", b"RTSP/1.0 200 PLAY", b"RTSP/1.0 0 SETUP streamid=video"],
                                start=1):
        message = line + b"\r\nCSeq: %d\r\n\r\n" % cseq
        raw = client.exchange(client.frame(message) if client.encrypted else message)
        assert host.proc.poll() is None, "the host ended on %r:\n%s" % (line, host.output[-2000:])
        assert (client.open(raw) if client.encrypted else raw) == b"RTSP/1.0 404 NOT FOUND\r\nCSeq: %d\r\n\r\n" % cseq
    # The launch's client goes on as before.
    assert client.request("OPTIONS", launched.url, 20).text == ok(20)
    assert cancel(net).status_code == 200
