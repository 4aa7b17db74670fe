// A display that ends under the agent (the X server goes at logout, or
// crashes): the process cannot go on without it, but it ends in order and
// says why instead of vanishing. The toolkit's own handler would end the
// process at once, silently, with status 1.
//
//   platform::on_display_loss([](const platform::DisplayLoss& loss) { /* end the session */ });
#pragma once

#include <functional>
#include <string>

namespace quorin::platform {

// The exit status of an agent whose display ended (README: "Exit status").
inline constexpr int kDisplayLostExitStatus = 3;

struct DisplayLoss {
  std::string display;  // ":0"
  std::string cause;    // what the system reported
};

// What runs between the ERROR line and the exit: the time to end what is
// running in order. It runs once, on the thread that met the loss (the
// toolkit's, which it blocks): it must not wait for that thread, and it bounds
// its own waits.
using DisplayLossHook = std::function<void(const DisplayLoss&)>;

// From now on, the loss of the toolkit's display connection logs one ERROR
// naming the display and the cause, runs `hook` and exits the process with
// kDisplayLostExitStatus. Call once, after the toolkit opened its display.
void on_display_loss(DisplayLossHook hook);

}  // namespace quorin::platform
