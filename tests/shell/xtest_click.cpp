/*
 * Queues an XTest motion, press and release on a connection opened per call, and syncs so that the
 * server has processed them before it closes.
 */
#include "xtest_click.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quorin::testing {

bool xtest_click(const char* display_name, int x, int y) {
  Display* display = XOpenDisplay(display_name);
  if (display == nullptr) return false;
  XTestFakeMotionEvent(display, -1, x, y, 0);
  XTestFakeButtonEvent(display, 1, True, 0);
  XTestFakeButtonEvent(display, 1, False, 0);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

}  // namespace quorin::testing
