"""A client's mouse and keyboard input, sent over the control stream of a
running stream, reaches the X desktop the host streams. The host's virtual
devices sit on tests/support/uinput_xtest (preloaded: this machine has no
/dev/uinput), which plays their frames into the Xvfb through XTEST; what
happened is read back from the X server itself."""
import ctypes
import ctypes.util
import os
import subprocess

import pytest

from refclient import control
from refclient import input as packets
from streams import PairedClient, first_datagram, require

DEVICES = ("Mouse passthrough", "Mouse passthrough (absolute)", "Keyboard passthrough")
BUTTON_MASKS = {1: 1 << 8, 2: 1 << 9, 3: 1 << 10}  # Button1Mask .. Button3Mask


class XServer:
    """The pointer and keyboard state of an X display, through libX11."""

    def __init__(self, display):
        lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        ulong, cint = ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int)
        lib.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ulong, ulong, cint, cint, cint, cint,
                                      ctypes.POINTER(ctypes.c_uint)]
        lib.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char * 32]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.lib = lib
        self.display = lib.XOpenDisplay(display.encode())
        assert self.display, "cannot open %s" % display
        self.root = lib.XDefaultRootWindow(self.display)

    def pointer(self):
        """(x, y, button and modifier mask) of the pointer on the root window."""
        windows = [ctypes.c_ulong() for _ in range(2)]
        coords = [ctypes.c_int() for _ in range(4)]
        mask = ctypes.c_uint()
        self.lib.XQueryPointer(self.display, self.root, *map(ctypes.byref, windows + coords), ctypes.byref(mask))
        return coords[0].value, coords[1].value, mask.value

    def key_held(self, keycode):
        keys = (ctypes.c_char * 32)()
        self.lib.XQueryKeymap(self.display, keys)
        return bool(keys.raw[keycode // 8] >> (keycode % 8) & 1)

    def close(self):
        self.lib.XCloseDisplay(self.display)


@pytest.fixture
def desktop(host_factory, identity_factory, client_dir, x_display, pulse):
    """A running stream of a client on the host's Xvfb: (the control
    connection, the X server's state)."""
    preload = os.environ.get("VT_UINPUT_XTEST_PRELOAD")
    if not preload:
        pytest.skip("VT_UINPUT_XTEST_PRELOAD is not set")
    require("xdotool", "xdotool")
    host = host_factory("-0", env={"DISPLAY": x_display, "PULSE_SERVER": pulse, "LD_PRELOAD": preload})
    # The host makes its mouse and keyboard at start-up; a device whose
    # stand-in could not reach the X server says so instead.
    for name in DEVICES:
        assert host.wait_for("uinput-xtest: device %s created\n" % name, 60), host.output[-3000:]
    stream = PairedClient(host, identity_factory, client_dir).start()
    client = control.Control(host.port + 10, stream.connect_data, stream.launched.key)
    video = control.Pinger(host.port + 9, stream.ping_payload)
    x = XServer(x_display)
    try:
        assert client.service_until(lambda: client.connected)
        # A frame sent means the capture runs, and with it the mapping of
        # client positions onto the desktop.
        assert first_datagram(video, client) is not None, host.output[-3000:]
        yield client, x, x_display
    finally:
        x.close()
        video.close()


def send(client, packet):
    client.send(control.INPUT_DATA, packet)


def shows(client, condition):
    """Services the control connection until the X server shows the condition."""
    return client.service_until(condition)


def test_relative_and_absolute_motion_move_the_x_pointer(desktop):
    client, x, display = desktop
    subprocess.run(["xdotool", "mousemove", "100", "100"], env=dict(os.environ, DISPLAY=display), check=True)
    assert shows(client, lambda: x.pointer()[:2] == (100, 100))

    # Each move starts where the last one left the pointer.
    position = (100, 100)
    for dx, dy in [(37, -21), (-60, 200), (1, 1)]:
        send(client, packets.rel_mouse(dx, dy))
        position = (position[0] + dx, position[1] + dy)
        assert shows(client, lambda: x.pointer()[:2] == position), (dx, dy, x.pointer())

    # A position in the client's viewport lands on the same share of the
    # 1280x720 desktop (within a pixel of rounding), whatever the viewport's
    # size and shape; the far edge is the last pixel.
    for cx, cy, width, height in [(250, 125, 1000, 500), (0, 0, 1000, 500), (1000, 500, 1000, 500),
                                  (300, 400, 400, 800), (1, 1, 3, 3)]:
        send(client, packets.abs_mouse(cx, cy, width, height))
        expected = (min(cx * 1280 / width, 1279), min(cy * 720 / height, 719))

        def near():
            px, py, _ = x.pointer()
            return abs(px - expected[0]) <= 1 and abs(py - expected[1]) <= 1
        assert shows(client, near), ((cx, cy, width, height), expected, x.pointer())


def test_buttons_and_keys_are_held_until_released(desktop):
    client, x, _ = desktop
    send(client, packets.rel_mouse(5, 5))  # a relative mouse: the left button is released at once
    for button, mask in BUTTON_MASKS.items():
        send(client, packets.button_down(button))
        assert shows(client, lambda: x.pointer()[2] & mask), (button, hex(x.pointer()[2]))
        assert x.pointer()[2] & 0x1F00 == mask, "only the pressed button is down"
        send(client, packets.button_up(button))
        assert shows(client, lambda: not x.pointer()[2] & 0x1F00), (button, hex(x.pointer()[2]))

    # The virtual-key code of A is evdev's KEY_A (30), X keycode 38.
    assert not x.key_held(38)
    send(client, packets.key_down(0x41))
    assert shows(client, lambda: x.key_held(38))
    send(client, packets.key_up(0x41))
    assert shows(client, lambda: not x.key_held(38))
