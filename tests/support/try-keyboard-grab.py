#!/usr/bin/python3
# Another program of the display tries to take the keyboard: prints GDK's
# answer to a keyboard grab of a window of its own ("success",
# "already-grabbed", ...).  Used while a dialog holds the input.
import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

window = Gtk.Window()
window.show_all()
while Gtk.events_pending():
    Gtk.main_iteration()
seat = Gdk.Display.get_default().get_default_seat()
status = seat.grab(window.get_window(), Gdk.SeatCapabilities.KEYBOARD, False, None, None, None, None)
print(status.value_nick)
