#!/usr/bin/python3
"""A desktop that costs bandwidth: an X client that covers the screen and
shows, in a region at its centre, a new picture of noise on every tick (a few
pre-rendered pixmaps in turn), so that the encoder's output is limited by its
bitrate, not by the content. Prints {"type": "ready"} once it shows.

  busy_screen.py [--fps 30] [--region 960x540]

Run with Debian's /usr/bin/python3 (python3-xlib) with DISPLAY set.
"""

import argparse
import json
import os
import sys
import time

from Xlib import X, display

PICTURES = 6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fps", type=float, default=30)
    parser.add_argument("--region", default="960x540")
    args = parser.parse_args()
    width, height = (int(v) for v in args.region.split("x"))

    d = display.Display()
    screen = d.screen()
    sw, sh = screen.width_in_pixels, screen.height_in_pixels
    window = screen.root.create_window(
        0, 0, sw, sh, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
        background_pixel=0x306090, override_redirect=True, event_mask=X.ExposureMask)
    gc = window.create_gc()
    pixmaps = []
    for _ in range(PICTURES):
        pixmap = window.create_pixmap(width, height, screen.root_depth)
        data = os.urandom(width * height * 4)
        # put_image requests are bounded in size: send the picture in bands.
        band = max(1, 65536 // (width * 4))
        for y in range(0, height, band):
            rows = min(band, height - y)
            pixmap.put_image(gc, 0, y, width, rows, X.ZPixmap, screen.root_depth, 0,
                             data[y * width * 4:(y + rows) * width * 4])
        pixmaps.append(pixmap)
    window.map()
    d.sync()
    x0, y0 = (sw - width) // 2, (sh - height) // 2
    print(json.dumps({"type": "ready", "width": sw, "height": sh}), flush=True)

    period = 1.0 / args.fps
    tick = 0
    next_tick = time.monotonic()
    while True:
        while d.pending_events():
            d.next_event()
        window.copy_area(gc, pixmaps[tick % PICTURES], 0, 0, width, height, x0, y0)
        if tick % 30 == 0:
            window.configure(stack_mode=X.Above)
        d.flush()
        tick += 1
        next_tick = max(next_tick + period, time.monotonic())
        time.sleep(max(0.0, next_tick - time.monotonic()))


if __name__ == "__main__":
    try:
        main()
    except (BrokenPipeError, KeyboardInterrupt):
        sys.exit(0)
