// The toolkit (GDK) talks to the X server through Xlib, whose fatal I/O error
// handler is the one place a lost connection is reported. GDK's handler ends
// the process with _exit(1) before anything else runs (libX11 1.8's exit
// handler comes after it, too late), so this one replaces it; it never
// returns, since Xlib cannot go on with a dead connection.
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>

#include "core/log.hpp"
#include "platform/display_loss.hpp"
#include "platform/linux/x11_connection.hpp"

namespace quorin::platform {
namespace {

constexpr const char* kTarget = "quorin_agent::display";

DisplayLossHook& hook_slot() {
  static DisplayLossHook hook;
  return hook;
}

std::atomic<bool> ending{false};

int on_fatal_io_error(Display* display) {
  // Only the first thread ends the process; another one that meets the loss
  // meanwhile waits for that end.
  if (ending.exchange(true)) {
    for (;;) ::pause();
  }
  DisplayLoss loss;
  const char* name = display != nullptr ? DisplayString(display) : nullptr;
  loss.display = name != nullptr ? name : "";
  // What XCB, under Xlib, knows of the connection; errno is no guide here (it
  // holds whatever an earlier call left).
  xcb_connection_t* conn = display != nullptr ? XGetXCBConnection(display) : nullptr;
  loss.cause = conn != nullptr && xcb_connection_has_error(conn) != 0
                   ? x11::broken_connection_text(conn)
                   : "fatal I/O error on the X display connection";
  QLOG_ERROR(kTarget, "the X display ended; the agent exits", log::field("display", loss.display),
             log::field("cause", loss.cause), log::field("exit_status", kDisplayLostExitStatus));
  if (hook_slot()) hook_slot()(loss);
  ::_exit(kDisplayLostExitStatus);
}

}  // namespace

void on_display_loss(DisplayLossHook hook) {
  hook_slot() = std::move(hook);
  XSetIOErrorHandler(on_fatal_io_error);
}

}  // namespace quorin::platform
