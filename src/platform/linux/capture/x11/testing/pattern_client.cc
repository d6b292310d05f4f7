// A small X client for the capture tests: covers the desktop rectangle given on
// its command line with the test pattern (a window whose background the server
// repaints by itself), prints "ready" once the server has shown it, and keeps
// the window until its standard input closes or it is stopped.
//
//   vt_x11_pattern_client X Y WIDTH HEIGHT SEED
#include "src/platform/linux/capture/x11/testing/pattern.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s X Y WIDTH HEIGHT SEED\n", argv[0]);
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const int width = std::atoi(argv[3]), height = std::atoi(argv[4]), seed = std::atoi(argv[5]);
  Display *display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  Visual *visual = DefaultVisual(display, screen);
  const int depth = DefaultDepth(display, screen);
  if (depth != 24 && depth != 32) {
    std::fprintf(stderr, "needs a 24- or 32-bit screen, not %d\n", depth);
    return 1;
  }

  auto *pixels = static_cast<std::uint32_t *>(std::malloc(static_cast<size_t>(width) * height * 4));
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      pixels[row * width + col] = vt::test::pattern_pixel(x + col, y + row, seed);
    }
  }
  XImage *image = XCreateImage(display, visual, depth, ZPixmap, 0, reinterpret_cast<char *>(pixels), width, height,
                               32, width * 4);
  const Pixmap pixmap = XCreatePixmap(display, root, width, height, depth);
  const GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, width, height);

  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixmap = pixmap;
  const Window window = XCreateWindow(display, root, x, y, width, height, 0, depth, InputOutput, visual,
                                      CWOverrideRedirect | CWBackPixmap, &attrs);
  XMapRaised(display, window);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);

  char buf[64];
  while (read(0, buf, sizeof(buf)) > 0) {
  }
  XDestroyImage(image);  // frees the pixels too
  XFreeGC(display, gc);
  XFreePixmap(display, pixmap);
  XCloseDisplay(display);
  return 0;
}
