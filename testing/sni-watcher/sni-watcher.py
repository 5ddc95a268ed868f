#!/usr/bin/python3
"""A stand-in StatusNotifierWatcher for the desktop program's tray tests.

Run it on a session bus (dbus-run-session). It takes the watcher's name, accepts item
registrations, and answers commands on stdin, one JSON line each on stdout:
  state            {"items": N, "title": ..., "icon": ..., "status": ..., "menu": [labels]}
  click LABEL      sends the menu's "clicked" event to the item labelled LABEL: {"clicked": true|false}
It prints {"ready": true} once it owns the name.
"""
import json
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

items = []  # (bus name, object path)
bus = None


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        arg = params.unpack()[0]
        item = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
        if item not in items:
            items.append(item)
        conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                         GLib.Variant("(s)", (item[0] + item[1],)))
    invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [n + p for n, p in items])
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def call(name, path, iface, method, args, reply):
    return bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()


def item_props():
    name, path = items[-1]
    return name, call(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                      GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")[0]


def menu_entries(name, menu_path):
    layout = call(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                  GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")[1]
    out = []
    for child in layout[2]:
        cid, props, _ = child
        if props.get("visible", True) and props.get("type", "standard") != "separator":
            out.append((cid, props.get("label", "").replace("_", "")))
    return out


def state():
    if not items:
        return {"items": 0}
    try:
        name, props = item_props()
        menu = menu_entries(name, props.get("Menu", "/"))
    except GLib.Error as e:
        return {"items": len(items), "error": e.message}
    return {"items": len(items), "title": props.get("Title", ""), "icon": props.get("IconName", ""),
            "status": props.get("Status", ""), "menu": [label for _, label in menu]}


def click(label):
    name, props = item_props()
    for cid, text in menu_entries(name, props.get("Menu", "/")):
        if text == label:
            call(name, props["Menu"], "com.canonical.dbusmenu", "Event",
                 GLib.Variant("(isvu)", (cid, "clicked", GLib.Variant("i", 0), 0)), None)
            return {"clicked": True}
    return {"clicked": False}


def on_input(source, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    words = line.strip().split(" ", 1)
    try:
        if words[0] == "state":
            out = state()
        elif words[0] == "click" and len(words) == 2:
            out = click(words[1])
        else:
            out = {"error": "unknown command"}
    except Exception as e:  # a broken item must not end the watcher
        out = {"error": str(e)}
    print(json.dumps(out), flush=True)
    return True


def on_bus(conn, name):
    global bus
    bus = conn
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)


def on_name(conn, name):
    print(json.dumps({"ready": True}), flush=True)


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, WATCHER, Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 lambda c, n: loop.quit())
GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
loop.run()
