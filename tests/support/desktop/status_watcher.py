#!/usr/bin/python3
"""A status-area host for tests: the org.kde.StatusNotifierWatcher service.

It records every item that registers and reads the item's properties and its
com.canonical.dbusmenu layout on request. Events: {"event": "registered", ...}
and {"event": "item_signal", "signal": ...} for the item's New* signals.
Requests (see peer.py):
  props           the last registered item's StatusNotifierItem properties
  layout          the item's whole menu as a tree of entries
  click <path>    sends the "clicked" event to the entry whose labels, from the
                  top, are the "/"-separated path
"""
import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

from peer import emit, plain, serve_requests

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []  # (service argument, sender)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append((str(service), str(sender)))
        emit({"event": "registered", "service": str(service), "sender": str(sender)})
        self.StatusNotifierItemRegistered(self.item_name(len(self.items) - 1))
        name, path = self.item_address()
        for signal in ("NewIcon", "NewStatus", "NewTitle", "NewToolTip"):
            self.bus.add_signal_receiver(lambda *args, s=signal: emit({"event": "item_signal", "signal": s}),
                                         signal_name=signal, dbus_interface=ITEM, bus_name=name, path=path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, name):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, name):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def watcher_props(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([self.item_name(i) for i in range(len(self.items))],
                                                        signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.watcher_props()[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.watcher_props()

    def item_name(self, index):
        service, sender = self.items[index]
        return sender + service if service.startswith("/") else service

    def item_address(self):
        """(bus name, object path) of the last registered item."""
        if not self.items:
            raise LookupError("no item registered")
        service, sender = self.items[-1]
        if service.startswith("/"):
            return sender, service
        return service, "/StatusNotifierItem"

    def props(self):
        name, path = self.item_address()
        return plain(self.bus.get_object(name, path).GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE))

    def menu(self):
        name, path = self.item_address()
        menu_path = self.bus.get_object(name, path).Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
        return self.bus.get_object(name, str(menu_path))

    def layout(self):
        _, root = self.menu().GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        return entry(root)

    def click(self, path):
        node = self.layout()
        for label in path.split("/"):
            matches = [c for c in node["children"] if c.get("label") == label]
            if not matches:
                raise LookupError("no entry " + label)
            node = matches[0]
        self.menu().Event(dbus.Int32(node["id"]), "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
                          dbus_interface=MENU)
        return node["id"]


def entry(node):
    """A dbusmenu layout node as {"id", "label", ..., "children"}."""
    ident, props, children = node
    out = {"id": int(ident)}
    out.update(plain(props))
    out["children"] = [entry(c) for c in children]
    return out


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    # The name last: a client that sees it finds the object in place.
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    requests = {
        "props": lambda argument: {"props": watcher.props()},
        "layout": lambda argument: {"layout": watcher.layout()},
        "click": lambda argument: {"clicked": watcher.click(argument)},
    }
    serve_requests(loop, lambda command, argument: requests[command](argument))
    emit({"event": "ready", "name": WATCHER, "unique_name": bus.get_unique_name()})
    loop.run()
    del name


if __name__ == "__main__":
    main()
