#!/usr/bin/python3
"""The desktop side of the browser tests: another X client, sharing no code
with the agent.

It covers the whole X screen with one override-redirect window and paints on
it, per monitor, a known moving pattern: the monitor's own background colour
with a white bar that moves right every tick. It reports, as JSON lines on
standard output, every button and key press the window receives (root
coordinates, keysym), and answers commands read as JSON lines on standard input:
  {"cmd": "set_clipboard", "text": ...}  owns CLIPBOARD and serves the text
  {"cmd": "get_clipboard"}               -> {"type": "clipboard", "text": ...|null}
  {"cmd": "find_colour", "rgb": [r, g, b], "min_run": n}
       -> {"type": "regions", "regions": [[x0, y0, x1, y1], ...]}: the boxes of
          rows holding a run of at least n pixels of that colour (+-8 each),
          top to bottom (on-screen buttons of the agent's page)
  {"cmd": "click", "x": ..., "y": ...}   a left click through XTest
  {"cmd": "windows"}  -> {"type": "windows", "windows": [{"name", "x", "y", "w", "h"}, ...]}:
          the window manager's client windows (_NET_CLIENT_LIST), root geometry
  {"cmd": "window_state", "name": ..., "instance": ...} -> {"type": "window_state", "name",
          "state": "viewable" | "unmapped" | "absent"}: the top-level window of that title
          (WM_NAME) and, when given, that WM_CLASS instance (the program's name), under a
          window manager's frame or not
  {"cmd": "close_window", "name": ..., "instance": ...} -> {"type": "closed_window", "name",
          "sent": bool}: asks that window to close (WM_DELETE_WINDOW), as its close
          button does
It prints {"type": "ready"} once the window is mapped and has the focus. With
--passive it shows no window and only answers commands. With --busy N it also
scatters N small squares of random colours over each monitor every tick: a
picture whose every frame costs many packets. With --window X,Y,W,H it shows,
instead of the pattern, one ordinary top-level window there, for the window
manager to place and focus: it never takes the focus itself, and its ready line
gives the window's root geometry ("window": [x, y, w, h]). Key presses carry
the text they type ("text", with Shift).

Run with Debian's /usr/bin/python3 (python3-xlib) with DISPLAY set.
"""

import argparse
import json
import os
import random
import select
import sys
import time

from Xlib import X, Xatom, Xutil, display, error

COLOURS = [(0xC0, 0x20, 0x20), (0x20, 0x40, 0xC0), (0x20, 0xA0, 0x40), (0xA0, 0xA0, 0x20)]
BAR_WIDTH = 80
BAR_STEP = 24


def emit(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def pixel(rgb):
    r, g, b = rgb
    return (r << 16) | (g << 8) | b


class Desktop:
    def __init__(self, monitors, fps, passive=False, busy=0, window=None):
        self.busy = busy
        self.managed = window
        self.d = display.Display()
        self.screen = self.d.screen()
        self.root = self.screen.root
        self.monitors = monitors
        self.period = 1.0 / fps
        self.passive = passive
        width = self.screen.width_in_pixels
        height = self.screen.height_in_pixels
        events = X.ButtonPressMask | X.KeyPressMask | X.ExposureMask | X.PropertyChangeMask
        if window:
            x, y, w, h = window
            self.window = self.root.create_window(
                x, y, w, h, 0, self.screen.root_depth, X.InputOutput, X.CopyFromParent,
                background_pixel=pixel(COLOURS[3]), event_mask=events | X.StructureNotifyMask)
            self.window.set_wm_name("Quorin test client")
            self.window.set_wm_hints(flags=Xutil.InputHint, input=True)
            self.window.set_wm_normal_hints(flags=Xutil.USPosition | Xutil.USSize, x=x, y=y,
                                            width=w, height=h)
        else:
            self.window = self.root.create_window(
                0, 0, width, height, 0, self.screen.root_depth, X.InputOutput, X.CopyFromParent,
                background_pixel=self.screen.black_pixel, override_redirect=True,
                event_mask=events)
        self.gcs = [self.window.create_gc(foreground=pixel(c)) for c in COLOURS]
        self.white = self.window.create_gc(foreground=pixel((0xFF, 0xFF, 0xFF)))
        self.atoms = {name: self.d.intern_atom(name) for name in
                      ("CLIPBOARD", "UTF8_STRING", "TARGETS", "_DESKTOP_CLIPBOARD")}
        self.clipboard_text = None
        self.tick = 0
        if passive:
            return
        if window:
            self.window.map()
            self.d.sync()
            return
        self.window.map()
        self.d.sync()
        self.window.set_input_focus(X.RevertToParent, X.CurrentTime)
        self.paint_all()
        self.d.sync()

    # ---- the pattern
    def paint_all(self):
        for i, (x, y, w, h) in enumerate(self.monitors):
            self.window.fill_rectangle(self.gcs[i % len(self.gcs)], x, y, w, h)
        self.paint_bars(previous=None)

    def bar_x(self, monitor, tick):
        x, _, w, _ = monitor
        return x + (tick * BAR_STEP) % (w - BAR_WIDTH)

    def paint_bars(self, previous):
        for i, m in enumerate(self.monitors):
            x, y, w, h = m
            if previous is not None:
                self.window.fill_rectangle(self.gcs[i % len(self.gcs)], self.bar_x(m, previous), y,
                                           BAR_WIDTH, h)
            self.window.fill_rectangle(self.white, self.bar_x(m, self.tick), y, BAR_WIDTH, h)

    def advance(self):
        if self.passive or self.managed:
            return
        previous = self.tick
        self.tick += 1
        self.paint_bars(previous)
        if self.busy:
            self.scatter()
        if self.tick % 30 == 0:
            # Stay above the agent's own windows, and keep the keyboard.
            self.window.configure(stack_mode=X.Above)
            self.window.set_input_focus(X.RevertToParent, X.CurrentTime)
        self.d.flush()

    def scatter(self):
        gcs = self.gcs + [self.white]
        for x, y, w, h in self.monitors:
            squares = [[] for _ in gcs]
            for _ in range(self.busy):
                squares[random.randrange(len(gcs))].append(
                    (x + random.randrange(w - 16), y + random.randrange(h - 16), 16, 16))
            for gc, rects in zip(gcs, squares):
                if rects:
                    self.window.poly_fill_rectangle(gc, rects)

    # ---- events
    def handle(self, event):
        if event.type == X.ButtonPress:
            emit({"type": "button", "button": event.detail, "x": event.root_x, "y": event.root_y})
        elif event.type == X.KeyPress:
            keysym = self.d.keycode_to_keysym(event.detail, 0)
            typed = self.d.keycode_to_keysym(event.detail, 1 if event.state & X.ShiftMask else 0)
            emit({"type": "key", "keycode": event.detail, "keysym": keysym, "state": event.state,
                  "text": self.d.lookup_string(typed) or ""})
        elif event.type == X.Expose and event.count == 0 and not self.managed:
            self.paint_all()
        elif event.type == X.SelectionRequest:
            self.serve_selection(event)
        elif event.type == X.SelectionClear:
            self.clipboard_text = None
        elif event.type == X.MappingNotify:
            self.d.refresh_keyboard_mapping(event)

    def serve_selection(self, request):
        from Xlib.protocol import event as xevent
        prop = request.property or request.target
        if self.clipboard_text is None:
            prop = X.NONE
        elif request.target == self.atoms["TARGETS"]:
            request.requestor.change_property(prop, Xatom.ATOM, 32,
                                              [self.atoms["TARGETS"], self.atoms["UTF8_STRING"]])
        elif request.target in (self.atoms["UTF8_STRING"], Xatom.STRING):
            request.requestor.change_property(prop, request.target, 8,
                                              self.clipboard_text.encode("utf-8"))
        else:
            prop = X.NONE
        request.requestor.send_event(xevent.SelectionNotify(
            time=request.time, requestor=request.requestor, selection=request.selection,
            target=request.target, property=prop))
        self.d.flush()

    def read_clipboard(self, deadline=3.0):
        owner = self.d.get_selection_owner(self.atoms["CLIPBOARD"])
        if owner == X.NONE:
            return None
        if owner == self.window:
            return self.clipboard_text
        self.window.convert_selection(self.atoms["CLIPBOARD"], self.atoms["UTF8_STRING"],
                                      self.atoms["_DESKTOP_CLIPBOARD"], X.CurrentTime)
        self.d.flush()
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            while self.d.pending_events():
                event = self.d.next_event()
                if event.type == X.SelectionNotify:
                    if event.property == X.NONE:
                        return None
                    value = self.window.get_full_property(self.atoms["_DESKTOP_CLIPBOARD"],
                                                          X.AnyPropertyType)
                    self.window.delete_property(self.atoms["_DESKTOP_CLIPBOARD"])
                    data = value.value if value else b""
                    return data.decode("utf-8", "replace") if isinstance(data, bytes) else str(data)
                self.handle(event)
            time.sleep(0.01)
        return None

    def command(self, line):
        order = json.loads(line)
        if order["cmd"] == "set_clipboard":
            self.clipboard_text = order["text"]
            self.window.set_selection_owner(self.atoms["CLIPBOARD"], X.CurrentTime)
            self.d.flush()
            emit({"type": "clipboard_set"})
        elif order["cmd"] == "get_clipboard":
            emit({"type": "clipboard", "text": self.read_clipboard()})
        elif order["cmd"] == "find_colour":
            emit({"type": "regions", "regions": self.find_colour(order["rgb"], order["min_run"])})
        elif order["cmd"] == "windows":
            emit({"type": "windows", "windows": self.client_windows()})
        elif order["cmd"] == "window_state":
            found = self.find_top_level(order["name"], order.get("instance"))
            state = "absent"
            if found is not None:
                viewable = found.get_attributes().map_state == X.IsViewable
                state = "viewable" if viewable else "unmapped"
            emit({"type": "window_state", "name": order["name"], "state": state})
        elif order["cmd"] == "close_window":
            found = self.find_top_level(order["name"], order.get("instance"))
            if found is not None:
                from Xlib.protocol import event as xevent
                protocols = self.d.intern_atom("WM_PROTOCOLS")
                delete = self.d.intern_atom("WM_DELETE_WINDOW")
                found.send_event(xevent.ClientMessage(window=found, client_type=protocols,
                                                      data=(32, [delete, X.CurrentTime, 0, 0, 0])))
                self.d.sync()
            emit({"type": "closed_window", "name": order["name"], "sent": found is not None})
        elif order["cmd"] == "click":
            from Xlib.ext import xtest
            xtest.fake_input(self.d, X.MotionNotify, x=int(order["x"]), y=int(order["y"]))
            xtest.fake_input(self.d, X.ButtonPress, 1)
            xtest.fake_input(self.d, X.ButtonRelease, 1)
            self.d.sync()
            emit({"type": "clicked"})

    def geometry(self, window):
        g = window.get_geometry()
        origin = window.translate_coords(self.root, 0, 0)
        return [-origin.x, -origin.y, g.width, g.height]

    def client_windows(self):
        listed = self.root.get_full_property(self.d.intern_atom("_NET_CLIENT_LIST"), Xatom.WINDOW)
        out = []
        for wid in (listed.value if listed else []):
            window = self.d.create_resource_object("window", wid)
            x, y, w, h = self.geometry(window)
            out.append({"name": window.get_wm_name() or "", "x": x, "y": y, "w": w, "h": h})
        return out

    def find_top_level(self, name, instance=None):
        """The client window titled `name` (of the program `instance`, when
        given): a child of the root, or of a window manager's frame there."""
        for child in self.root.query_tree().children:
            try:
                candidates = [child] + list(child.query_tree().children)
            except error.XError:  # gone meanwhile
                continue
            for window in candidates:
                try:
                    if window.get_wm_name() != name:
                        continue
                    wm_class = window.get_wm_class()
                    if instance is None or (wm_class and wm_class[0] == instance):
                        return window
                except error.XError:
                    continue
        return None

    def wait_mapped(self, seconds=10.0):
        """The window's root geometry once the window manager has mapped it
        (wherever it placed it, under its frame)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            while self.d.pending_events():
                event = self.d.next_event()
                if event.type == X.MapNotify and event.window == self.window:
                    return self.geometry(self.window)
                self.handle(event)
            time.sleep(0.01)
        raise SystemExit("the test client's window was not mapped")

    def find_colour(self, rgb, min_run, tolerance=8):
        width = self.screen.width_in_pixels
        height = self.screen.height_in_pixels
        image = self.root.get_image(0, 0, width, height, X.ZPixmap, 0xFFFFFFFF)
        data = image.data
        stride = len(data) // height
        regions = []
        current = None
        for y in range(height):
            row = data[y * stride:y * stride + width * 4]
            best = (0, 0, 0)  # run length, start, end
            start = None
            for x in range(width + 1):
                match = False
                if x < width:
                    b, g, r = row[4 * x], row[4 * x + 1], row[4 * x + 2]
                    match = (abs(r - rgb[0]) <= tolerance and abs(g - rgb[1]) <= tolerance and
                             abs(b - rgb[2]) <= tolerance)
                if match and start is None:
                    start = x
                elif not match and start is not None:
                    if x - start > best[0]:
                        best = (x - start, start, x - 1)
                    start = None
            if best[0] >= min_run:
                if current is None:
                    current = [best[1], y, best[2], y]
                else:
                    current = [min(current[0], best[1]), current[1], max(current[2], best[2]), y]
            elif current is not None:
                regions.append(current)
                current = None
        if current is not None:
            regions.append(current)
        return regions

    def run(self):
        ready = {"type": "ready", "width": self.screen.width_in_pixels,
                 "height": self.screen.height_in_pixels}
        if self.managed:
            ready["window"] = self.wait_mapped()
        emit(ready)
        next_tick = time.monotonic()
        stdin = sys.stdin.fileno()
        buffered = b""
        while True:
            while self.d.pending_events():
                self.handle(self.d.next_event())
            timeout = max(0.0, next_tick - time.monotonic())
            readable, _, _ = select.select([self.d.fileno(), stdin], [], [], timeout)
            if stdin in readable:
                chunk = os.read(stdin, 65536)
                if not chunk:
                    return
                buffered += chunk
                while b"\n" in buffered:
                    line, buffered = buffered.split(b"\n", 1)
                    if line.strip():
                        self.command(line.decode("utf-8"))
            if time.monotonic() >= next_tick:
                self.advance()
                next_tick = max(next_tick + self.period, time.monotonic())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--monitor", action="append", default=[],
                        help="x,y,width,height of one monitor (root coordinates); repeatable")
    parser.add_argument("--fps", type=float, default=30)
    parser.add_argument("--passive", action="store_true")
    parser.add_argument("--busy", type=int, default=0)
    parser.add_argument("--window", help="x,y,width,height of an ordinary top-level window instead")
    args = parser.parse_args()
    d = display.Display()
    s = d.screen()
    monitors = [tuple(int(v) for v in m.split(",")) for m in args.monitor] or \
        [(0, 0, s.width_in_pixels, s.height_in_pixels)]
    d.close()
    window = tuple(int(v) for v in args.window.split(",")) if args.window else None
    Desktop(monitors, args.fps, args.passive, args.busy, window).run()


if __name__ == "__main__":
    main()
