#!/usr/bin/python3
# A screen-saver service for the sleep-inhibition tests. Run it inside `dbus-run-session`:
#
#   power_screensaver_mock.py SERVICE [PATH...]
#
# It owns SERVICE on the session bus (unless SERVICE is "-"), serves Inhibit(app, reason) -> cookie
# and UnInhibit(cookie) with interface SERVICE at each PATH, and writes one line per call:
#   Inhibit PATH APP REASON COOKIE
#   UnInhibit PATH COOKIE
# The first line is "READY <bus address>". It stops when its standard input closes.
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

service = sys.argv[1]
paths = sys.argv[2:]
interface = service if service != "-" else "org.freedesktop.ScreenSaver"

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
names = [dbus.service.BusName(service, bus, do_not_queue=True)] if service != "-" else []

cookies = [0]


class ScreenSaver(dbus.service.Object):
    def __init__(self, path):
        super().__init__(bus, path)
        self.path = path

    @dbus.service.method(interface, in_signature="ss", out_signature="u")
    def Inhibit(self, app, reason):
        cookies[0] += 1
        print(f"Inhibit {self.path} {app} {reason} {cookies[0]}", flush=True)
        return cookies[0]

    @dbus.service.method(interface, in_signature="u", out_signature="")
    def UnInhibit(self, cookie):
        print(f"UnInhibit {self.path} {cookie}", flush=True)


objects = [ScreenSaver(p) for p in paths]
loop = GLib.MainLoop()
GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, lambda *a: loop.quit())
print("READY " + os.environ["DBUS_SESSION_BUS_ADDRESS"], flush=True)
loop.run()
