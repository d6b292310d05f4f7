"""A client's joystick on a running stream of the built host: DESCRIBE offers
generic devices, the host makes the device the client's create frame describes
and answers it, keep-alives and repeats are answered over the control stream,
and a removed device leaves. The host's uinput is tests/support/uinput_xtest
(preloaded: this machine has no /dev/uinput), which says which devices it made."""
import os

import pytest

from refclient import control
from refclient import input as packets
from streams import PairedClient

GENERIC_DEVICES = 0x10000000


@pytest.fixture
def stream(host_factory, identity_factory, client_dir, x_display, pulse):
    """(the host, its DESCRIBE answer, the client's control connection)."""
    preload = os.environ.get("VT_UINPUT_XTEST_PRELOAD")
    if not preload:
        pytest.skip("VT_UINPUT_XTEST_PRELOAD is not set")
    host = host_factory("-0", env={"DISPLAY": x_display, "PULSE_SERVER": pulse, "LD_PRELOAD": preload})
    started = PairedClient(host, identity_factory, client_dir).start()
    client = control.Control(host.port + 10, started.connect_data, started.launched.key)
    assert client.service_until(lambda: client.connected)
    yield host, started.replies[1].text, client


def frames_after(client, seen, count):
    """The generic-device frames the host sent after the first `seen` messages,
    once there are `count` of them."""
    def frames():
        texts = [control.feedback(m) for m in client.messages()[seen:]]
        return [t for t in texts if t and t.startswith("gd ")]
    assert client.service_until(lambda: len(frames()) >= count), frames()
    return frames()[:count]


def test_a_clients_joystick_is_made_answered_and_removed(stream):
    host, describe, client = stream
    flags = int(describe.split(b"featureFlags:")[1].split(b"\n")[0])
    assert flags & GENERIC_DEVICES, describe

    seen = len(client.messages())
    create = packets.gd_create(index=2, token=7, axes=2, buttons=4, hats=1, type=2, name="Pad")
    client.send(control.INPUT_DATA, create)
    client.send(control.INPUT_DATA, packets.gd_keepalive(index=2, token=7, sequence=1))
    client.send(control.INPUT_DATA, create)
    client.send(control.INPUT_DATA, packets.gd_keepalive(index=3, token=9, sequence=4))
    assert frames_after(client, seen, 4) == [
        "gd result index=2 status=0 token=0x7 word=1 ref=1",
        "gd keepalive_ack index=2 status=0 token=0x7 word=1 ref=10",
        "gd result index=2 status=0 token=0x7 word=1 ref=1",  # the same create again
        "gd keepalive_ack index=3 status=4 token=0x9 word=4 ref=10",  # nothing in slot 3
    ]
    assert host.wait_for("uinput-xtest: device Quellaris Joystick Pad created\n", 10), host.output[-3000:]

    seen = len(client.messages())
    client.send(control.INPUT_DATA, packets.gd_remove(index=2, token=7))
    client.send(control.INPUT_DATA, create)
    assert frames_after(client, seen, 1) == ["gd result index=2 status=4 token=0x7 word=1 ref=1"]
