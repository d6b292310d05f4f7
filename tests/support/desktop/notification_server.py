#!/usr/bin/python3
"""A desktop notification server for tests: org.freedesktop.Notifications.

Every Notify and CloseNotification call is printed as one record
{"event": "notify" | "close", ...}, in the order the calls arrived. Requests
(see peer.py):
  action <notification id> <key>   emits ActionInvoked; a click on the
                                   notification's body is the key "default"
"""
import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

from peer import emit, plain, serve_requests

NOTIFICATIONS = "org.freedesktop.Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.last_id = 0
        self.shown = set()

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("test-notifications", "vantorel tests", "1.0", "1.2")

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u", sender_keyword="sender")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, sender=None):
        self.last_id += 1
        self.shown.add(self.last_id)
        emit({"event": "notify", "id": self.last_id, "app_name": str(app_name), "replaces_id": int(replaces_id),
              "app_icon": str(app_icon), "summary": str(summary), "body": str(body), "actions": plain(actions),
              "hints": sorted(str(k) for k in hints.keys()), "expire_timeout": int(expire_timeout),
              "sender": str(sender)})
        return dbus.UInt32(self.last_id)

    @dbus.service.method(NOTIFICATIONS, in_signature="u", out_signature="")
    def CloseNotification(self, ident):
        emit({"event": "close", "id": int(ident)})
        if int(ident) in self.shown:
            self.shown.discard(int(ident))
            self.NotificationClosed(ident, dbus.UInt32(3))  # closed by a call

    @dbus.service.signal(NOTIFICATIONS, signature="uu")
    def NotificationClosed(self, ident, reason):
        pass

    @dbus.service.signal(NOTIFICATIONS, signature="us")
    def ActionInvoked(self, ident, key):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus)
    name = dbus.service.BusName(NOTIFICATIONS, bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def handle(command, argument):
        if command != "action":
            raise LookupError("unknown request " + command)
        ident, key = argument.split()
        server.ActionInvoked(dbus.UInt32(int(ident)), key)
        return {"invoked": [int(ident), key]}

    serve_requests(loop, handle)
    emit({"event": "ready", "name": NOTIFICATIONS, "unique_name": bus.get_unique_name()})
    loop.run()
    del name


if __name__ == "__main__":
    main()
