/*
 * Resolves a chosen entry's id to an action, then either quits, does nothing or brings up the main
 * window.
 */
#include "shell/tray_runtime.hpp"

#include "core/log.hpp"
#include "shell/tray_model.hpp"

namespace quorin::shell {

void on_tray_menu_event(std::string_view id, const TrayCallbacks& callbacks) {
  const TrayAction action = tray_action_for_id(id);
  switch (action) {
    case TrayAction::QuitApp:
      // Nothing is stopped first: a running session ends with the process.
      if (callbacks.quit) callbacks.quit();
      return;
    case TrayAction::Noop:
      return;
    // The remaining actions share one outcome, ToggleScreenShare included; they differ only in the
    // name logged, which is written even when show_main is empty.
    default:
      if (callbacks.show_main) callbacks.show_main();
      QLOG_DEBUG("quorin_agent::tray_runtime", "tray menu action routed to main window",
                 log::display("other", tray_action_name(action)));
      return;
  }
}

}  // namespace quorin::shell
