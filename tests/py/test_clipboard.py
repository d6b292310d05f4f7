"""Clipboard exchange with the built host: a real /launch with clipboard=1, the
RTSP negotiation that starts the stream, then sealed frames to
/api/clipboard/v1 with the client certificate; the text lands on the host's
Xvfb clipboard and is read back with xclip."""
import os
import shutil
import struct
import subprocess

import pytest

from refclient import clipboard, control, rtsp
from refclient.launch import cancel, launch
from refclient.pairing import Pairing

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "fixtures", "announce.sdp"), "rb") as f:
    ANNOUNCE = f.read()


@pytest.fixture
def x_display():
    """An Xvfb of our own, stopped by PID at the end; its display name."""
    if not shutil.which("Xvfb") or not shutil.which("xclip"):
        if os.environ.get("REQUIRE_SERVICES"):
            pytest.fail("Xvfb or xclip is not installed")
        pytest.skip("Xvfb or xclip is not installed")
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset",
                             "-screen", "0", "640x480x24"],
                            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    if not number.strip():
        proc.kill()
        proc.wait()
        pytest.fail("Xvfb did not start")
    yield ":" + number.decode().strip()
    proc.terminate()
    proc.wait(10)


def read_clipboard(display):
    out = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-target", "UTF8_STRING"],
                         env=dict(os.environ, DISPLAY=display), capture_output=True, timeout=30)
    return out.stdout if out.returncode == 0 else None


@pytest.fixture
def streaming(host_factory, identity_factory, client_dir, x_display):
    """A paired client with a started stream that carries a clipboard session."""
    # The client leaves its control stream unserviced while it posts frames:
    # however slow the posts, the session must not end by the ping time-out.
    host = host_factory("-0", "ping_timeout=600000", env={"DISPLAY": x_display})
    net = host.client()
    identity = identity_factory()
    net.client_cert = identity.save(client_dir)
    pairing = Pairing(net, identity)
    assert pairing.run("1234").paired
    launched = launch(net, pairing.uniqueid, clipboard="1")
    assert launched.ok, launched.reply
    assert launched.reply.text("ClipboardProtocol") == "1"
    session_id = bytes.fromhex(launched.reply.text("ClipboardSession"))
    assert len(session_id) == 16
    return host, net, launched, session_id, x_display


def test_a_clipboard_frame_lands_on_the_host_clipboard(streaming):
    host, net, launched, session_id, display = streaming
    key = launched.key
    text = "Grüße ✓ 😀\nzweite Zeile".encode()

    # Before the stream runs there is no active clipboard session.
    assert clipboard.post(net, clipboard.request(key, session_id, 1, text)) == (403, b"")

    replies = rtsp.Client(launched.url, launched.key).negotiate(ANNOUNCE)
    assert host.wait_for("Expecting incoming session connections from 127.0.0.1", 60)
    # Served only once the client's control stream is connected.
    assert clipboard.post(net, clipboard.request(key, session_id, 1, text)) == (403, b"")
    stream_control = control.Control(host.port + 10, int(replies[4].header("X-SS-Connect-Data")), key)
    # The session's clipboard goes live as the host matches the connection,
    # before it logs the peer's address.
    assert stream_control.service_until(lambda: "Control peer address [" in host.output)
    assert "Initialized new control stream session by connect data match [v2]" in host.output
    stream_control.service(5)

    status, body = clipboard.post(net, clipboard.request(key, session_id, 1, text))
    assert status == 200
    assert len(body) == 58 and body[:4] == b"KCA1" and body[4:20] == session_id
    assert clipboard.read_reply(key, session_id, body) == (1, "applied", 1)
    assert read_clipboard(display) == text

    # A replayed frame and a text that is not UTF-8 are refused inside the reply.
    replayed = clipboard.request(key, session_id, 2, b"zweiter Text")
    assert clipboard.read_reply(key, session_id, clipboard.post(net, replayed)[1]) == (2, "applied", 1)
    assert clipboard.read_reply(key, session_id, clipboard.post(net, replayed)[1]) == (2, "stale_sequence", 1)
    for sequence, bad in ((3, b"a\x00b"), (4, b"\xc0\x80"), (5, b"\xed\xa0\x80")):
        status, body = clipboard.post(net, clipboard.request(key, session_id, sequence, bad))
        assert status == 200
        assert clipboard.read_reply(key, session_id, body) == (sequence, "invalid_text", 1)
    assert read_clipboard(display) == b"zweiter Text"

    # Frames that are not ours, or not frames.
    wrong_key = clipboard.request(os.urandom(16), session_id, 9, b"gefaelscht-5")
    assert clipboard.post(net, wrong_key) == (403, b"")
    assert clipboard.post(net, clipboard.request(key, session_id, 10, b"x")[:55])[0] == 400
    reply_shaped = clipboard.seal(clipboard.REPLY_MAGIC, key, session_id, struct.pack(">Q", 11) + b"x")
    assert clipboard.post(net, reply_shaped)[0] == 400
    assert clipboard.post(net, clipboard.request(key, session_id, 12, b"x"),
                          content_type="application/octet-stream; charset=binary")[0] == 415

    # Ending the stream closes its clipboard session.
    assert cancel(net).status_code == 200
    assert clipboard.post(net, clipboard.request(key, session_id, 13, b"verspaetet-7")) == (403, b"")

    # Clipboard text is never logged, at any level.
    for secret in ("Grüße", "zweiter Text", "gefaelscht-5", "verspaetet-7"):
        assert secret not in host.output
    assert "Native clipboard request admitted" in host.output
