#!/usr/bin/python3
"""Another X client that records every input event the X server takes, from
any client and for any window: XInput2 raw events on the root window (key and
button presses and releases, pointer motion), each with the server's time.

It writes JSON lines on standard output:
  {"type": "ready", "clock_offset_s": ...}
  {"type": "input", "kind": "key_press"|"key_release"|"button_press"|
   "button_release"|"motion", "detail": n, "server_ms": t, "wall": w}
`wall` is the event's time on the system clock (seconds since 1970): the
server stamps events with its monotonic clock in milliseconds (Xorg's
GetTimeInMillis), and `clock_offset_s` is the system clock minus the
monotonic one, taken at start. A test compares `wall` with the times of the
agent's log lines.

Run with Debian's /usr/bin/python3 (python3-xlib) with DISPLAY set; it runs
until its standard input closes or it is signalled.
"""

import json
import select
import sys
import time

from Xlib import display
from Xlib.ext import xinput
from Xlib.protocol import rq

KINDS = {
    xinput.RawKeyPress: "key_press",
    xinput.RawKeyRelease: "key_release",
    xinput.RawButtonPress: "button_press",
    xinput.RawButtonRelease: "button_release",
    xinput.RawMotion: "motion",
}

# The fixed head of an XIRawEvent; the valuators that follow are not read.
RawEventData = rq.Struct(
    rq.Card16("deviceid"),
    rq.Card32("time"),
    rq.Card32("detail"),
    rq.Card16("sourceid"),
    rq.Card16("valuators_len"),
    rq.Card32("flags"),
    rq.Pad(4),
)


def emit(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def main():
    d = display.Display()
    info = d.query_extension("XInputExtension")
    if not info.present:
        raise SystemExit("the X server has no XInputExtension")
    for kind in KINDS:
        d.ge_add_event_data(info.major_opcode, kind, RawEventData)
    # XI 2.1 or later: raw events come whatever grab is active (a client that
    # announces 2.0 gets none while, for one, a button is down on a window).
    xinput.XIQueryVersion(display=d.display, opcode=info.major_opcode, major_version=2,
                          minor_version=2)
    mask = 0
    for kind in KINDS:
        mask |= 1 << kind
    # The master devices' events: one for each event, whichever device made it.
    d.screen().root.xinput_select_events([(xinput.AllMasterDevices, mask)])
    d.sync()
    offset = time.time() - time.clock_gettime(time.CLOCK_MONOTONIC)
    emit({"type": "ready", "clock_offset_s": offset})
    stdin = sys.stdin.fileno()
    while True:
        while d.pending_events():
            event = d.next_event()
            kind = KINDS.get(getattr(event, "evtype", None))
            if kind is None or event.type != 35:  # GenericEvent
                continue
            data = event.data
            # The server's clock is 32 bits of milliseconds; it wraps after 49 days.
            now_ms = time.clock_gettime(time.CLOCK_MONOTONIC) * 1000
            server_ms = data.time + (int(now_ms) // (1 << 32)) * (1 << 32)
            if server_ms > now_ms + (1 << 31):
                server_ms -= 1 << 32
            emit({"type": "input", "kind": kind, "detail": data.detail, "server_ms": server_ms,
                  "wall": offset + server_ms / 1000.0})
        readable, _, _ = select.select([d.fileno(), stdin], [], [], 1.0)
        if stdin in readable and not sys.stdin.buffer.read1(4096):
            return


if __name__ == "__main__":
    main()
