"""What the desktop stub peers share: JSON lines out, requests in.

A peer prints each record as one JSON line at once (flushed), so that a test
can wait for it, and reads requests "<id> <command> [arguments]" one per line
on standard input, answering each with a record {"reply": id, ...}.
"""
import json
import os

import dbus
from gi.repository import GLib


def emit(record):
    print(json.dumps(record, sort_keys=True), flush=True)


def plain(value):
    """A D-Bus value as a JSON value."""
    if isinstance(value, (dbus.Boolean, bool)):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, int)):
        return int(value)
    if isinstance(value, (dbus.Double, float)):
        return float(value)
    if isinstance(value, dbus.Array) and value.signature == "y":
        return len(value)  # pixmap bytes: only their count matters here
    if isinstance(value, (dbus.Array, list, dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    return str(value)


def serve_requests(loop, handle):
    """Calls handle(command, argument text) for every request line and emits
    its reply with the request's id; the loop ends when standard input does.
    A failing request answers with its error."""
    pending = bytearray()

    def on_input(fd, condition):
        chunk = os.read(fd, 65536)
        if not chunk:
            loop.quit()
            return False
        pending.extend(chunk)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            ident, _, request = line.decode().strip().partition(" ")
            command, _, argument = request.partition(" ")
            reply = {"reply": int(ident)}
            try:
                reply.update(handle(command, argument))
            except Exception as e:  # the test reads the reason
                reply["error"] = "%s: %s" % (type(e).__name__, e)
            emit(reply)
        return True

    GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, 0, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
