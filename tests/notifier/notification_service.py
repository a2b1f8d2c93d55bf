#!/usr/bin/python3
"""Stand-in desktop notification service for the tests: owns "org.freedesktop.Notifications" on the
session bus, records each Notify call as one JSON line, and then acts as the mode says.

usage: notification_service.py RECORD_FILE MODE
  open     emits ActionInvoked(id, "Open"), as when "Detail" is picked
  close    emits ActionInvoked(id, "Close"), as when "Closed" is picked
  dismiss  emits NotificationClosed(id, 2), as when the user dismisses it
  fail     answers Notify with a D-Bus error
  wait     does nothing more; CloseNotification(id) emits NotificationClosed(id, 3)
Prints "ready" once the name is owned.
"""
import json
import signal
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
INTERFACE_XML = f"""<node><interface name='{NAME}'>
  <method name='GetCapabilities'><arg type='as' direction='out'/></method>
  <method name='GetServerInformation'>
    <arg type='s' direction='out'/><arg type='s' direction='out'/>
    <arg type='s' direction='out'/><arg type='s' direction='out'/>
  </method>
  <method name='Notify'>
    <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
    <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
    <arg type='a{{sv}}' direction='in'/><arg type='i' direction='in'/>
    <arg type='u' direction='out'/>
  </method>
  <method name='CloseNotification'><arg type='u' direction='in'/></method>
  <signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>
  <signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>
</interface></node>"""
FIELDS = ("app_name", "replaces_id", "app_icon", "summary", "body", "actions", "hints",
          "expire_timeout")


def main():
    record, mode = sys.argv[1], sys.argv[2]
    loop = GLib.MainLoop()
    next_id = [1]

    def emit(conn, signal_name, args, signature):
        conn.emit_signal(None, PATH, NAME, signal_name, GLib.Variant(signature, args))
        return GLib.SOURCE_REMOVE

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(
                GLib.Variant("(ssss)", ("stand-in", "waypost tests", "1.0", "1.2")))
        elif method == "Notify":
            with open(record, "a", encoding="utf-8") as f:
                f.write(json.dumps(dict(zip(FIELDS, params.unpack()))) + "\n")
            if mode == "fail":
                invocation.return_dbus_error("org.freedesktop.Notifications.Error.Broken",
                                             "the stand-in refuses to show it")
                return
            nid = next_id[0]
            next_id[0] += 1
            invocation.return_value(GLib.Variant("(u)", (nid,)))
            # After the reply, as a real service sends them once the user acts.
            if mode == "open":
                GLib.timeout_add(100, emit, conn, "ActionInvoked", (nid, "Open"), "(us)")
            elif mode == "close":
                GLib.timeout_add(100, emit, conn, "ActionInvoked", (nid, "Close"), "(us)")
            elif mode == "dismiss":
                GLib.timeout_add(100, emit, conn, "NotificationClosed", (nid, 2), "(uu)")
        elif method == "CloseNotification":
            invocation.return_value(None)
            emit(conn, "NotificationClosed", (params.unpack()[0], 3), "(uu)")

    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE_XML)

    def on_bus(conn, name):
        conn.register_object(PATH, node.interfaces[0], on_call, None, None)

    def on_name(conn, name):
        print("ready", flush=True)

    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                     lambda *a: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
