"""With address_family = both, one host streams to a client over ::1, its
control stream included (the reference client's own ENet code: the packaged
ENet library takes IPv4 only), and to a client over IPv4 (the ENet library)."""
from refclient import control
import time

from streams import PairedClient, announce, cancel_while_serving, first_datagram


def stream_once(host, client, address):
    """One v2 stream to the client at address: the control connection is
    matched, video reaches the socket that pinged, a request reaches its
    handler, and /cancel ends the stream with the termination message."""
    start = len(host.output)

    def logged(link, text):
        return link.service_until(lambda: text in host.output[start:])

    stream = client.start(announce(**{"x-ml-general.featureFlags": 7}))
    video = control.Pinger(host.port + 9, stream.ping_payload, address=address)
    link = control.Control(host.port + 10, stream.connect_data, stream.launched.key, source=address, address=address)
    try:
        assert link.service_until(lambda: link.connected), host.output[-3000:]
        assert logged(link, "Initialized new control stream session by connect data match [v2]")
        assert logged(link, "Control peer address [%s:" % ("[::1]" if ":" in address else address))
        assert first_datagram(video, link) is not None, host.output[-3000:]
        link.send(control.REQUEST_IDR_FRAME)
        assert logged(link, "type [IDX_REQUEST_IDR_FRAME]"), host.output[-2000:]
        assert cancel_while_serving(client.net, link) == (200, 1, True)
        deadline = time.monotonic() + 60
        while "Session ended" not in host.output[start:] and time.monotonic() < deadline:
            time.sleep(0.05)
        assert "Session ended" in host.output[start:], host.output[-3000:]
    finally:
        video.close()


def test_a_dual_stack_host_streams_over_ipv6_and_over_ipv4(host_factory, identity_factory, client_dir, x_display,
                                                            pulse, tmp_path):
    host = host_factory("-0", "address_family=both", env={"DISPLAY": x_display, "PULSE_SERVER": pulse})
    over_ipv6 = PairedClient(host, identity_factory, client_dir, address="[::1]")
    stream_once(host, over_ipv6, "::1")
    over_ipv4 = PairedClient(host, identity_factory, str(tmp_path / "client4"))
    stream_once(host, over_ipv4, "127.0.0.1")
