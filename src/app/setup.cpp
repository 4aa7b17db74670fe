/*
 * Starts the agent's background tasks and connects the session state to the window and tray. The
 * tasks are spawned on the state's executor, while autostart and the tray are set up directly in
 * run_setup. The presence watcher comes last and uses the host and the tray slot by reference, so
 * both must outlive it.
 */
#include "app/setup.hpp"

#include "backend/heartbeat.hpp"
#include "backend/plan_tier.hpp"
#include "core/log.hpp"
#include "session/background_loops.hpp"
#include "session/session_poll.hpp"
#include "shell/app_icon.hpp"
#include "shell/autostart.hpp"
#include "shell/session_presence.hpp"

namespace quorin::app {

namespace {

// The manager is taken by value so that the coroutine frame holds its own copy after run_setup has
// returned.
Task<void> start_loops(session::SessionManager manager) {
  // The guard lives until the coroutine ends, so the loops are started with the manager's lock
  // held.
  auto guard = co_await manager.lock();
  session::start_background_loops(manager);
}

}  // namespace

void run_setup(shell::WindowHost& host, const shell::ManagedState& state,
               std::optional<shell::InstalledTray>& tray) {
  const session::SessionManager& manager = state.manager;
  spawn(state.executor, start_loops(manager));
  spawn(state.executor, session::run_session_poll(manager));
  spawn(state.executor, backend::heartbeat_loop(backend::new_plan_tier_cell()));

  shell::register_autostart();

  // Both callbacks keep a reference to host, which therefore has to outlive the installed tray.
  shell::TrayCallbacks callbacks{
      .show_main = [&host] { host.show_and_focus(shell::kMainWindowLabel); },
      .quit = [&host] { host.exit(0); },
  };
  const shell::TrayIconImage icon{shell::kIconSize, shell::kIconSize, shell::default_icon_rgba()};
  auto installed = shell::install_tray(shell::TrayModel::initial(), std::move(callbacks), icon);
  if (installed) {
    // The slot is filled only on success; after a failure it stays empty and the watcher below has
    // to cope with that.
    tray.emplace(std::move(*installed));
  } else {
    QLOG_WARN("quorin_agent", "tray install failed (continuing without tray)",
              log::field("error", installed.error()));
  }
  // The window and the tray show whether this computer is being viewed, for as
  // long as it runs.
  spawn(state.executor, shell::watch_session_presence(manager, host, [&tray, &host](bool active) {
          shell::show_while_viewed(host, active);
          // Each change starts from the initial model and sets one flag, so nothing carries over
          // from the previous update.
          auto model = shell::TrayModel::initial();
          model.has_active_connection = active;
          // Checked at every call because the tray is optional; without one the window is still
          // updated.
          if (tray) tray->update(model);
        }));
}

}  // namespace quorin::app
