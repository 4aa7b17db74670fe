// What a chosen tray entry does. Runs on the GTK main thread, where the tray
// delivers its menu events.
#pragma once

#include <functional>
#include <string_view>

namespace quorin::shell {

// What the shell offers the tray: bring window `main` to the front (show, then
// focus; failures ignored) and end the process with exit code 0.
struct TrayCallbacks {
  std::function<void()> show_main;
  std::function<void()> quit;
};

// Quit calls `quit`; "device_status", "plan_tier" and unknown ids do nothing;
// every other entry calls `show_main` and writes the debug event
// "tray menu action routed to main window" with the action's name.
void on_tray_menu_event(std::string_view id, const TrayCallbacks& callbacks);

}  // namespace quorin::shell
