#!/usr/bin/python3
"""Answers for the desktop's accessibility bus on one session bus: owns org.a11y.Bus there and names the one
accessibility bus both instances share, with accessibility on, as a desktop session's bus launcher would.
Each profile keeps its own session bus (for its keychain), so each gets one of these.

  accessibility_bus_name.py <session bus address> <accessibility bus address>"""

import signal
import sys

from gi.repository import Gio, GLib

_INTERFACES = """<node>
  <interface name="org.a11y.Bus">
    <method name="GetAddress"><arg type="s" name="address" direction="out"/></method>
  </interface>
  <interface name="org.a11y.Status">
    <property name="IsEnabled" type="b" access="readwrite"/>
    <property name="ScreenReaderEnabled" type="b" access="readwrite"/>
  </interface>
</node>"""


def main():
    session, accessibility = sys.argv[1], sys.argv[2]
    loop = GLib.MainLoop()
    connection = Gio.DBusConnection.new_for_address_sync(
        session, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    connection.connect("closed", lambda *_: loop.quit())
    node = Gio.DBusNodeInfo.new_for_xml(_INTERFACES)

    def method_call(_connection, _sender, _path, _interface, method, _parameters, invocation):
        if method == "GetAddress":
            invocation.return_value(GLib.Variant("(s)", (accessibility,)))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def get_property(_connection, _sender, _path, _interface, _name):
        return GLib.Variant("b", True)

    def set_property(*_arguments):
        return False

    connection.register_object("/org/a11y/bus", node.interfaces[0], method_call, None, None)
    connection.register_object("/org/a11y/bus", node.interfaces[1], None, get_property, set_property)
    connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                         GLib.Variant("(su)", ("org.a11y.Bus", 4)), None, Gio.DBusCallFlags.NONE, -1, None)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
