#!/usr/bin/python3
"""A bus peer that is not built on the library: it sends messages described
on its stdin (one JSON object per line) and prints every message of the
modules' interface that reaches it, with its wire details."""
import json
import os
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

IFACE = "quorvia.dlk.Tornvale"
TYPES = {"u": dbus.UInt32, "s": dbus.String, "i": dbus.Int32, "y": dbus.Byte}


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def on_message(_bus, msg):
    if msg.get_interface() != IFACE:
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
    kind = "call" if msg.get_type() == dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL else "signal"
    if msg.get_type() not in (dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL,
                              dbus.lowlevel.MESSAGE_TYPE_SIGNAL):
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
    if msg.get_sender() == _bus.get_unique_name():
        return dbus.lowlevel.HANDLER_RESULT_HANDLED  # our own broadcast
    args = [str(a)[:200] for a in msg.get_args_list()]
    out("WIRE type=%s path=%s iface=%s member=%s sig=%s noreply=%d dest=%s args=%s" % (
        kind, msg.get_path(), msg.get_interface(), msg.get_member(), msg.get_signature(),
        1 if msg.get_no_reply() else 0, msg.get_destination(), "|".join(args)))
    return dbus.lowlevel.HANDLER_RESULT_HANDLED


def build(cmd):
    if cmd["kind"] == "call":
        msg = dbus.lowlevel.MethodCallMessage(cmd["dest"], cmd["path"], cmd.get("iface", IFACE),
                                              cmd.get("member", "API"))
    else:
        msg = dbus.lowlevel.SignalMessage(cmd["path"], cmd.get("iface", IFACE),
                                          cmd.get("member", "Notify"))
    msg.set_no_reply(True)
    values = []
    sig = ""
    for t, v in cmd["args"]:
        if t == "big":  # a long text: v characters
            values.append(dbus.String("x" * v))
            sig += "s"
        else:
            values.append(TYPES[t](v))
            sig += t
    if values:
        msg.append(*values, signature=sig)
    return msg


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = sys.argv[1] if len(sys.argv) > 1 else ""
    if name:
        flags = dbus.bus.NAME_FLAG_DO_NOT_QUEUE
        if len(sys.argv) > 2 and sys.argv[2] == "--allow-replacement":
            flags |= dbus.bus.NAME_FLAG_ALLOW_REPLACEMENT
        bus.request_name(name, flags)
    bus.add_match_string("type='signal',interface='%s'" % IFACE)
    bus.add_message_filter(on_message)
    loop = GLib.MainLoop()

    pending = [b""]

    def run(line):
        cmd = json.loads(line)
        if cmd["kind"] == "ping":
            out("PONG %s" % cmd.get("text", ""))
            return
        bus.send_message(build(cmd))
        bus.flush()
        out("SENT")

    def on_stdin(_source, _cond):
        # Read the descriptor itself: a buffered reader would keep lines
        # that the watch never reports again.
        data = os.read(0, 1 << 20)
        if not data:
            loop.quit()
            return False
        pending[0] += data
        while b"\n" in pending[0]:
            line, pending[0] = pending[0].split(b"\n", 1)
            line = line.strip()
            if line:
                run(line.decode())
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_stdin)
    out("READY %s" % bus.get_unique_name())
    loop.run()


if __name__ == "__main__":
    main()
