"""Input packets as a client puts them into the control stream's input-data messages.

Every packet starts with an 8-byte header:

  0  4  big-endian    size: the number of bytes after this field
  4  4  little-endian type

The mouse motion, absolute position and scroll fields are big-endian 16-bit
numbers; the key code, the gamepad fields and every field of the packets
0x55000002..0x55000007 are little-endian; floats are IEEE-754 single
precision, little-endian.

A generic-device frame packet (type 0x5A565101) carries one 112-byte frame
after the header; its fields are little-endian, offsets within the frame:

  0 version (1), 1 kind, 2 device slot 0..7, 3 status, 4 u32 token (never 0),
  8 u32 word (layout version, sequence number or request id), 12.. payload
  create (1):  12 axes, 13 buttons, 14 hats, 15 type (1 wheel, 2 joystick),
               16 u16 product, 18 u16 version, 20 u32 effect mask, 24 u32
               waveform mask, 28 u16 maximum effects, 30 force-feedback axes,
               31 extras (1 autocentre, 2 gain), 32 39 bytes of name,
               71 axis remap flag, 72 16 x s16 initial axis values
  state (2):   12 16 x s16 axis values, 44 16 bytes of buttons (button i is
               bit i % 8 of byte 44 + i / 8), 60 4 hat bytes (1 up, 2 right,
               4 down, 8 left)
  remove (3), keepalive (10): nothing; result (4): the status answers the
               request named by the word

Run as a program, it reads one packet a line from standard input,

  NAME KIND ARG=VALUE ...      e.g.  shift_a key_down code=0x41 modifiers=1

and prints "NAME HEX" for each: the packet's bytes in hexadecimal. Numbers
are decimal, 0x-hexadecimal or floats; an argument named hex (or name_hex)
takes bytes in hexadecimal (the text of a text packet), name takes text, and
values, pressed, hat_bytes and initial take comma-separated numbers.
"""
import struct
import sys

KEY_DOWN = 3
KEY_UP = 4
ABS_MOUSE = 5
REL_MOUSE = 7
BUTTON_DOWN = 8
BUTTON_UP = 9
VSCROLL = 10
MULTI_CONTROLLER = 12
UTF8_TEXT = 23
HSCROLL = 0x55000001
TOUCH = 0x55000002
PEN = 0x55000003
CONTROLLER_ARRIVAL = 0x55000004
CONTROLLER_TOUCH = 0x55000005
CONTROLLER_MOTION = 0x55000006
CONTROLLER_BATTERY = 0x55000007
GENERIC_FRAME = 0x5A565101

GENERIC_FRAME_SIZE = 112


def _u16(value):
    return value & 0xFFFF


def _u32(value):
    return value & 0xFFFFFFFF


def packet(ptype, body=b""):
    """A packet of any type: the header, then the body unchanged."""
    return struct.pack(">I", 4 + len(body)) + struct.pack("<I", _u32(ptype)) + body


def key_down(code, modifiers=0, flags=0):
    return packet(KEY_DOWN, struct.pack("<BHB", flags, _u16(code), modifiers))


def key_up(code, modifiers=0, flags=0):
    return packet(KEY_UP, struct.pack("<BHB", flags, _u16(code), modifiers))


def rel_mouse(dx, dy):
    return packet(REL_MOUSE, struct.pack(">HH", _u16(dx), _u16(dy)))


def abs_mouse(x, y, width, height):
    return packet(ABS_MOUSE, struct.pack(">HHHHH", _u16(x), _u16(y), 0, _u16(width), _u16(height)))


def button_down(button):
    return packet(BUTTON_DOWN, struct.pack("B", button))


def button_up(button):
    return packet(BUTTON_UP, struct.pack("B", button))


def vscroll(amount):
    # The second amount repeats the first, as clients send it.
    return packet(VSCROLL, struct.pack(">HH", _u16(amount), _u16(amount)))


def hscroll(amount):
    return packet(HSCROLL, struct.pack(">H", _u16(amount)))


def text(hex=""):
    return packet(UTF8_TEXT, bytes.fromhex(hex))


def multi_controller(number=0, mask=1, buttons=0, lt=0, rt=0, lsx=0, lsy=0, rsx=0, rsy=0):
    return packet(MULTI_CONTROLLER, struct.pack(
        "<HHHHHBBHHHHHHH",
        0,                       # 8 reserved
        _u16(number),            # 10 controllerNumber, signed
        _u16(mask),              # 12 activeGamepadMask
        0,                       # 14 reserved
        buttons & 0xFFFF,        # 16 buttonFlags
        lt, rt,                  # 18, 19
        _u16(lsx), _u16(lsy),    # 20, 22
        _u16(rsx), _u16(rsy),    # 24, 26
        0,                       # 28 reserved
        (buttons >> 16) & 0xFFFF,  # 30 buttonFlagsHigh
        0))                      # 32 reserved


def touch(event=0, pointer=0, x=0.0, y=0.0, pressure=0.0, major=0.0, minor=0.0, rotation=0xFFFF):
    return packet(TOUCH, struct.pack(
        "<BBHIfffff", event, 0, _u16(rotation), _u32(pointer), x, y, pressure, major, minor))


def pen(event=0, tool=1, buttons=0, x=0.0, y=0.0, pressure=0.0, rotation=0xFFFF, tilt=0xFF,
        major=0.0, minor=0.0):
    return packet(PEN, struct.pack(
        "<BBBBfffHBBff", event, tool, buttons, 0, x, y, pressure, _u16(rotation), tilt, 0, major, minor))


def controller_arrival(number=0, type=0, capabilities=0, supported=0):
    return packet(CONTROLLER_ARRIVAL, struct.pack("<BBHI", number, type, capabilities, _u32(supported)))


def controller_touch(number=0, event=0, pointer=0, x=0.0, y=0.0, pressure=0.0):
    return packet(CONTROLLER_TOUCH, struct.pack("<BBHIfff", number, event, 0, _u32(pointer), x, y, pressure))


def controller_motion(number=0, motion_type=1, x=0.0, y=0.0, z=0.0):
    return packet(CONTROLLER_MOTION, struct.pack("<BBHfff", number, motion_type, 0, x, y, z))


def controller_battery(number=0, state=0, percentage=0xFF):
    return packet(CONTROLLER_BATTERY, struct.pack("<BBBB", number, state, percentage, 0))


def generic_frame(version=1, kind=10, index=0, status=0, token=1, word=0, hex=""):
    """A generic-device frame packet: the 112-byte frame after the header."""
    payload = bytes.fromhex(hex)
    frame = struct.pack("<BBBBII", version, kind, index, status, _u32(token), _u32(word)) + payload
    frame = frame[:GENERIC_FRAME_SIZE].ljust(GENERIC_FRAME_SIZE, b"\0")
    return packet(GENERIC_FRAME, frame)


GD_CREATE = 1
GD_STATE = 2
GD_REMOVE = 3
GD_RESULT = 4
GD_KEEPALIVE = 10


def _numbers(text):
    return [int(v, 0) for v in text.split(",")] if text else []


def _gd(kind, index, token, word, payload=b"", status=0, version=1):
    return generic_frame(version, kind, index, status, token, word, payload.hex())


def gd_create(index=0, token=1, axes=0, buttons=0, hats=0, type=2, product=0, version=0, effects=0,
              waveforms=0, max_effects=0, ff_axes=0, ff_extras=0, name="", name_hex="", remap=0, initial="",
              layout=1, status=0):
    """A create frame; the name is cut to its 39 bytes."""
    name_bytes = bytes.fromhex(name_hex) if name_hex else name.encode()
    values = _numbers(initial)
    payload = struct.pack("<BBBBHHIIHBB", axes, buttons, hats, type, _u16(product), _u16(version), _u32(effects),
                          _u32(waveforms), _u16(max_effects), ff_axes, ff_extras)
    payload += name_bytes[:39].ljust(39, b"\0") + bytes([remap])
    payload += struct.pack("<16h", *(values + [0] * (16 - len(values))))
    return _gd(GD_CREATE, index, token, layout, payload, status)


def gd_state(index=0, token=1, sequence=0, values="", pressed="", hat_bytes=""):
    """A state frame: the axis values in order, the numbers of the buttons held, the hat bytes."""
    axes = _numbers(values)
    buttons = bytearray(16)
    for button in _numbers(pressed):
        buttons[button // 8] |= 1 << (button % 8)
    hats = bytes(_numbers(hat_bytes)).ljust(4, b"\0")
    payload = struct.pack("<16h", *(axes + [0] * (16 - len(axes)))) + bytes(buttons) + hats
    return _gd(GD_STATE, index, token, sequence, payload)


def gd_keepalive(index=0, token=1, sequence=0):
    return _gd(GD_KEEPALIVE, index, token, sequence)


def gd_remove(index=0, token=1):
    return _gd(GD_REMOVE, index, token, 0)


def gd_result(index=0, token=1, request=0, status=0):
    """The client's answer to the host's force-feedback frame `request`."""
    return _gd(GD_RESULT, index, token, request, status=status)


def raw(type=0, hex=""):
    """A packet of any type code with the given body."""
    return packet(type, bytes.fromhex(hex))


BUILDERS = {
    "key_down": key_down, "key_up": key_up,
    "rel_mouse": rel_mouse, "abs_mouse": abs_mouse,
    "button_down": button_down, "button_up": button_up,
    "vscroll": vscroll, "hscroll": hscroll, "text": text,
    "multi_controller": multi_controller, "touch": touch, "pen": pen,
    "controller_arrival": controller_arrival, "controller_touch": controller_touch,
    "controller_motion": controller_motion, "controller_battery": controller_battery,
    "generic_frame": generic_frame, "raw": raw,
    "gd_create": gd_create, "gd_state": gd_state, "gd_keepalive": gd_keepalive, "gd_remove": gd_remove,
    "gd_result": gd_result,
}

TEXT_ARGS = ("hex", "name", "name_hex", "values", "pressed", "hat_bytes", "initial")


def _value(name, text):
    if name in TEXT_ARGS:
        return text
    try:
        return int(text, 0)
    except ValueError:
        return float(text)


def build(line):
    """(name, bytes) of one "NAME KIND ARG=VALUE ..." line."""
    words = line.split()
    name, kind = words[0], words[1]
    args = {}
    for word in words[2:]:
        key, _, value = word.partition("=")
        args[key] = _value(key, value)
    return name, BUILDERS[kind](**args)


def main():
    for line in sys.stdin:
        if line.strip() and not line.lstrip().startswith("#"):
            name, data = build(line)
            print(name, data.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
