#!/usr/bin/python3
"""Keeps an X screen changing for tests that count a steady stream of frames:
a 16x16 square in the bottom-right corner of the root window (of the size the
screen has at each tick) flips between two colours every --period-ms. Prints {"type": "ready"} once painting.

Run with Debian's /usr/bin/python3 (python3-xlib) with DISPLAY set; with
--server-pid, the X server's process: the ticker then reconnects only while it
runs, and never paints on the next server to take its display's number.
"""

import argparse
import json
import os
import sys
import time

import Xlib.protocol.display
import Xlib.protocol.event
from Xlib import X, display, error

SIZE = 16


def server_alive(pid):
    if pid is None:
        return True
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def paint(period_ms, server_pid, state):
    # python-xlib keeps the extensions' event codes in one table for every
    # connection of the process: a second connection must start from a clean
    # one, or a server whose codes differ makes it throw.
    Xlib.protocol.display.Display.event_classes = Xlib.protocol.event.event_class.copy()
    d = display.Display()
    # Its number is its server's while that server runs: a connection made
    # while it still runs reached it, one made after may have reached the next.
    if not server_alive(server_pid):
        d.close()
        sys.exit(0)
    screen = d.screen()
    root = screen.root
    gcs = [root.create_gc(foreground=colour, subwindow_mode=X.IncludeInferiors)
           for colour in (0x101010, 0xf0f0f0)]
    if not state["announced"]:
        print(json.dumps({"type": "ready"}), flush=True)
        state["announced"] = True
    n = 0
    while True:
        # The corner of the screen as it is now: its size may change (RandR).
        geometry = root.get_geometry()
        root.fill_rectangle(gcs[n % 2], geometry.width - SIZE, geometry.height - SIZE, SIZE, SIZE)
        d.sync()
        n += 1
        time.sleep(period_ms / 1000.0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--period-ms", type=float, default=15.0)
    parser.add_argument("--server-pid", type=int, default=None)
    args = parser.parse_args()
    # An X server without -noreset resets when its last client leaves, and
    # drops whoever connected during the reset: connect again.
    state = {"announced": False}
    for _ in range(50):
        try:
            paint(args.period_ms, args.server_pid, state)
        except (ConnectionError, error.ConnectionClosedError, error.DisplayError):
            if not server_alive(args.server_pid):
                sys.exit(0)  # its server is gone
            time.sleep(0.1)
    sys.exit("screen_ticker: the X server keeps closing the connection")


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
