#!/usr/bin/python3
"""Stand-in progress service for the tests: owns "org.zarn.service" on the session bus and serves
EmitProgress at /org/zarn/service, appending each value it receives as one JSON line to a file.

usage: progress_service.py RECORD_FILE [MODE]
  int      EmitProgress(i) records the value (default)
  text     EmitProgress(s) records the value
  fail     EmitProgress(i) answers with a D-Bus error
  nomethod the object declares only Ping(), no EmitProgress
  hang     EmitProgress(i) records the value and never answers
Prints "ready" once the name is owned.
"""
import json
import signal
import sys

from gi.repository import Gio, GLib

SIGNATURES = {"int": "i", "text": "s", "fail": "i", "hang": "i"}


def interface_xml(mode):
    if mode == "nomethod":
        method = "<method name='Ping'/>"
    else:
        method = (f"<method name='EmitProgress'><arg type='{SIGNATURES[mode]}' name='progress' "
                  "direction='in'/></method>")
    return f"<node><interface name='org.zarn.service'>{method}</interface></node>"


def main():
    record, mode = sys.argv[1], (sys.argv[2] if len(sys.argv) > 2 else "int")
    loop = GLib.MainLoop()
    pending = []  # invocations a hanging service keeps unanswered

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method != "EmitProgress":
            invocation.return_value(None)
            return
        value = params.unpack()[0]
        with open(record, "a", encoding="utf-8") as f:
            f.write(json.dumps(value) + "\n")
        if mode == "fail":
            invocation.return_dbus_error("org.zarn.service.Error.Broken", "progress display broken")
        elif mode == "hang":
            pending.append(invocation)
        else:
            invocation.return_value(None)

    node = Gio.DBusNodeInfo.new_for_xml(interface_xml(mode))

    def on_bus(conn, name):
        conn.register_object("/org/zarn/service", node.interfaces[0], on_call, None, None)

    def on_name(conn, name):
        print("ready", flush=True)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.zarn.service", Gio.BusNameOwnerFlags.NONE,
                     on_bus, on_name, lambda *a: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
