"""Prints the texts a person reads in a window, from the accessibility tree.

    window-texts.py TITLE-PREFIX SECONDS [TEXT...]

Waits up to SECONDS for a top-level window whose name begins with the
prefix in the accessibility tree of the session (AT-SPI over the D-Bus
session bus the tested program was started in) that shows every TEXT as
one of its labels, then prints its name and the text of every label inside
it, one per line.  Exit 1 when no such window appears in time (what was
last seen is printed).  GTK 3 gives each label's text as its accessible
name, so the lines are what the window shows, without reading pixels.

Runs with the system's Python: the AT-SPI bindings (python3-gi,
gir1.2-atspi-2.0) are Debian packages.
"""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def labels(node, found):
    try:
        role = node.get_role_name()
        name = node.get_name()
    except gi.repository.GLib.Error:
        return
    if role == "label" and name:
        found.append(name)
    for index in range(node.get_child_count()):
        child = node.get_child_at_index(index)
        if child is not None:
            labels(child, found)


def find(prefix):
    desktop = Atspi.get_desktop(0)
    for a in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(a)
        if application is None:
            continue
        for w in range(application.get_child_count()):
            window = application.get_child_at_index(w)
            if window is not None and (window.get_name() or "").startswith(prefix):
                return window
    return None


def main():
    prefix, seconds, wanted = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
    until = time.monotonic() + seconds
    seen = []
    while True:
        window = find(prefix)
        if window is not None:
            found = []
            labels(window, found)
            seen = [window.get_name()] + found
            # A window still being filled shows its texts a moment later.
            if found and all(text in found for text in wanted):
                break
        if time.monotonic() >= until:
            print("\n".join(seen) if seen else "no window '%s...'" % prefix)
            return 1
        time.sleep(0.1)
    print("\n".join(seen))
    return 0


sys.exit(main())
