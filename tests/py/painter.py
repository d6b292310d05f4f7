#!/usr/bin/python3
"""A moving picture for stream tests: fills 96 rectangles of random colours
at random places of an X display's root window 60 times a second, until the
server goes away or the process is stopped.

  painter.py DISPLAY WIDTHxHEIGHT
"""
import ctypes
import random
import sys
import time

FPS = 60


def paint(display, width, height):
    """Fills 96 rectangles of random colours at random places of the root
    window 60 times a second, until the server goes away."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
    x11.XRootWindow.restype = ctypes.c_ulong
    x11.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XDefaultGC.restype = ctypes.c_void_p
    x11.XDefaultGC.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
    x11.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                   ctypes.c_uint, ctypes.c_uint]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        return 1
    screen = x11.XDefaultScreen(dpy)
    root, gc = x11.XRootWindow(dpy, screen), x11.XDefaultGC(dpy, screen)
    rng = random.Random(7)
    next_frame = time.monotonic()
    while True:
        for _ in range(96):
            x11.XSetForeground(dpy, gc, rng.getrandbits(24))
            x11.XFillRectangle(dpy, root, gc, rng.randrange(width), rng.randrange(height), 40 + rng.randrange(200),
                               20 + rng.randrange(120))
        x11.XSync(dpy, 0)  # drawn before the wait
        next_frame += 1 / FPS
        time.sleep(max(0, next_frame - time.monotonic()))


if __name__ == "__main__":
    w, h = (int(v) for v in sys.argv[2].split("x"))
    sys.exit(paint(sys.argv[1], w, h))
