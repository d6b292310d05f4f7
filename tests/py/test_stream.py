"""A whole stream against the built host: launch, RTSP, then the client's pings
and its ENet control stream, with the reference client's own code."""
import pytest

from refclient import control
from refclient.media import AudioReceiver, VideoReceiver
from streams import (PACKET_DURATION_MS, TERMINATION, PairedClient, announce, audio_packets, cancel_while_serving,
                     decode_opus, first_datagram, logged)

# How the host tells the two client generations apart: bit 1 of the announced
# x-ml-general.featureFlags says the client sends connect data and pings with
# SETUP's payload; without it the host knows the client by its address, the
# one its RTSP requests came from, and takes "PING" on either socket. A
# stranger for the host to refuse differs in connect data (v2) or address (v1).
VERSIONS = {
    "v1": {"ml_flags": 5, "ping_payload": False, "stranger": ("127.0.0.2", 0),
           "match": "Initialized new control stream session by IP address match [v1]"},
    "v2": {"ml_flags": 7, "ping_payload": True, "stranger": ("127.0.0.1", 0x5A5A),
           "match": "Initialized new control stream session by connect data match [v2]"},
}


@pytest.fixture(params=sorted(VERSIONS))
def stream(request, host_factory, identity_factory, client_dir, x_display, pulse):
    """A negotiated stream of a v1 or v2 client: the host, its HTTPS client,
    the launch, the ping payload the client uses (None: "PING"), SETUP's
    connect data and the version's row."""
    version = VERSIONS[request.param]
    sdp = announce(**{"x-ml-general.featureFlags": version["ml_flags"]})
    host = host_factory("-0", env={"DISPLAY": x_display, "PULSE_SERVER": pulse})
    client = PairedClient(host, identity_factory, client_dir)
    stream = client.start(sdp, ping_payload=version["ping_payload"])
    return host, client.net, stream.launched, stream.ping_payload, stream.connect_data, version


def test_pings_start_the_stream_and_the_control_stream_carries_requests_until_cancel(stream, opus):
    host, net, launched, ping_payload, connect_data, version = stream
    video = control.Pinger(host.port + 9, ping_payload)
    audio = control.Pinger(host.port + 11, ping_payload)
    try:
        # A stranger is refused: from another address its datagrams are
        # dropped unanswered; with other connect data ENet answers and the
        # host disconnects it. The client is matched.
        source, flip = version["stranger"]
        stranger = control.Control(host.port + 10, connect_data ^ flip, launched.key, source=source)
        if source == "127.0.0.1":
            stranger.service_until(lambda: stranger.disconnected)
            assert stranger.disconnected
            assert host.wait_for("Rejected connection from [%s]: it's not properly set up" % source, 60)
        else:
            assert stranger.service_until(lambda: "Control: datagrams from %s dropped" % source in host.output)
            assert not stranger.connected
        client = control.Control(host.port + 10, connect_data, launched.key)
        assert client.service_until(lambda: client.connected)
        assert logged(host, client, version["match"]), host.output[-2000:]

        # Video and audio go to the sockets that pinged.
        datagram = first_datagram(video, client)
        assert datagram is not None, host.output[-3000:]
        receiver = VideoReceiver(1392)
        receiver.feed(datagram)
        for _ in range(50):
            more = video.receive(0.1)
            if more is None:
                break
            receiver.feed(more)
        assert receiver.errors == []
        assert receiver.order, "no packet of a frame"
        # Audio, encrypted under the launch's key and key id, is Opus: the
        # test's null sink plays nothing, so it decodes to 5 ms of silence.
        sound = first_datagram(audio, client)
        assert sound is not None, host.output[-3000:]
        audio_receiver = AudioReceiver(PACKET_DURATION_MS, launched.key, launched.key_id)
        for datagram in audio_packets(audio, sound):
            audio_receiver.feed(datagram)
        packets, blocks = audio_receiver.packets_after_loss(lambda base, has_parity: ())
        assert audio_receiver.errors == []
        assert len(packets) >= 40 and any(block["parity"] for block in blocks)
        assert all(p["size"] % 16 == 0 for p in packets)
        counts, samples = decode_opus(opus, [bytes.fromhex(p["data"]) for p in packets])
        assert counts == [48 * PACKET_DURATION_MS] * len(packets)
        assert max(map(abs, samples)) < 64

        # Requests in envelopes reach their handlers; a replayed one does not.
        client.send(control.REQUEST_IDR_FRAME)
        client.send(control.INVALIDATE_REF_FRAMES, (5).to_bytes(8, "little") + (9).to_bytes(8, "little"))
        client.send(control.LOSS_STATS, bytes(32))
        assert logged(host, client, "type [IDX_REQUEST_IDR_FRAME]"), host.output[-2000:]
        assert logged(host, client, "firstFrame [5]\nlastFrame [9]")
        replayed = control.seal(launched.key, 0, control.message(control.REQUEST_IDR_FRAME))
        client.peer.send(0, control.enet.Packet(replayed, control.enet.PACKET_FLAG_RELIABLE))
        assert logged(host, client, "Control: replayed envelope dropped")

        # /cancel ends the stream: the client is told once, then
        # disconnected, and the session is reaped.
        assert cancel_while_serving(net, client) == (200, 1, True)
        assert host.wait_for("Session stop: control ended.", 60)
        assert host.wait_for("Session ended", 60)
    finally:
        video.close()
        audio.close()


def test_a_client_that_disconnects_ends_its_session(stream):
    host, net, launched, ping_payload, connect_data, version = stream
    client = control.Control(host.port + 10, connect_data, launched.key)
    assert logged(host, client, "CLIENT CONNECTED")
    client.disconnect()
    assert host.wait_for("CLIENT DISCONNECTED", 60)
    # The RTSP server reaps the stopped session on its next turn.
    assert host.wait_for("Session ended", 60), host.output[-3000:]
    assert TERMINATION not in client.messages(), "a client that left is not told the stream ended"
