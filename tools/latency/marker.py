#!/usr/bin/python3
"""Paints a clock on the X screen for the glass-to-glass latency benchmark.

A full-screen override-redirect window shows, every --period-ms, the wall-clock
time in milliseconds (CLOCK_REALTIME, modulo 2**32) as a row of black and white
blocks, followed by an 8-bit check; a moving bar below keeps the rest of the
picture changing as a screen does. Each picture is drawn into a pixmap and
copied in one request, so a screen grab never sees half of one.

Layout (screen pixels): BLOCK x BLOCK blocks from (ORIGIN, ORIGIN), most
significant bit first: 32 time bits, then 8 check bits (the four time bytes
summed, XOR 0xA5). Prints {"type": "ready"} once painting.

Run with Debian's /usr/bin/python3 (python3-xlib) with DISPLAY set.
"""

import argparse
import json
import sys
import time

from Xlib import X, display

BLOCK = 24
ORIGIN = 48
BITS = 40


def check_byte(value):
    total = ((value >> 24) & 0xFF) + ((value >> 16) & 0xFF) + ((value >> 8) & 0xFF) + (value & 0xFF)
    return (total & 0xFF) ^ 0xA5


def bits_of(value):
    word = (value << 8) | check_byte(value)
    return [(word >> (BITS - 1 - i)) & 1 for i in range(BITS)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--period-ms", type=float, default=4.0)
    args = parser.parse_args()

    d = display.Display()
    screen = d.screen()
    width, height = screen.width_in_pixels, screen.height_in_pixels
    window = screen.root.create_window(
        0, 0, width, height, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
        background_pixel=screen.black_pixel, override_redirect=True)
    window.map()
    strip_h = BLOCK * 2 + ORIGIN * 2
    pixmap = window.create_pixmap(width, strip_h, screen.root_depth)
    grey = window.create_gc(foreground=0x404040)
    white = window.create_gc(foreground=0xFFFFFF)
    black = window.create_gc(foreground=0x000000)
    window.fill_rectangle(grey, 0, 0, width, height)
    d.sync()
    sys.stdout.write(json.dumps({"type": "ready", "width": width, "height": height}) + "\n")
    sys.stdout.flush()

    period = args.period_ms / 1000.0
    next_paint = time.monotonic()
    frame = 0
    while True:
        now_ms = int(time.time() * 1000) & 0xFFFFFFFF
        pixmap.fill_rectangle(grey, 0, 0, width, strip_h)
        ones = []
        zeros = []
        for i, bit in enumerate(bits_of(now_ms)):
            (ones if bit else zeros).append((ORIGIN + i * BLOCK, ORIGIN, BLOCK, BLOCK))
        if ones:
            pixmap.poly_fill_rectangle(white, ones)
        if zeros:
            pixmap.poly_fill_rectangle(black, zeros)
        # A bar that moves along under the clock.
        bar_x = (frame * 8) % max(1, width - 64)
        pixmap.fill_rectangle(white, bar_x, ORIGIN + BLOCK + 12, 64, BLOCK)
        window.copy_area(white, pixmap, 0, 0, width, strip_h, 0, 0)
        d.flush()
        frame += 1
        next_paint += period
        delay = next_paint - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        else:
            next_paint = time.monotonic()
        if frame % 250 == 0:
            window.configure(stack_mode=X.Above)
            d.sync()  # keep the request queue short


if __name__ == "__main__":
    main()
