#include "app/startup.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <variant>

#include "app/glib_log_bridge.hpp"
#include "app/setup.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "media/stack_rehearsal.hpp"
#include "media/stack_warmup.hpp"
#include "platform/display_loss.hpp"
#include "session/manager.hpp"
#include "session/session_task.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/dispatcher.hpp"

namespace quorin::app {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// How long an exit waits for the running session to end in order.
constexpr auto kExitEndLimit = std::chrono::seconds(5);

// The running session ends in order before the process exits: its bye to the
// viewer, then its "session ended" line. Called on the toolkit's thread (a
// stop signal, the display's end), which the end never needs: it runs on the
// runtime, and this thread waits at most kExitEndLimit for it.
void end_session_for_exit(const session::SessionManager& manager) {
  if (std::holds_alternative<session::status::Idle>(manager.status())) return;
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> waited = ended->get_future();
  spawn(manager.executor(),
        [](session::SessionManager m, std::shared_ptr<std::promise<void>> done) -> Task<void> {
          co_await m.stop();
          done->set_value();
        }(manager, ended));
  if (waited.wait_for(kExitEndLimit) != std::future_status::ready) {
    QLOG_WARN("quorin_agent", "the session did not end in time; the agent exits",
              log::field("waited_ms", static_cast<std::uint64_t>(
                                          std::chrono::milliseconds(kExitEndLimit).count())));
  }
}

void* build_context_thread(void* out) {
  *static_cast<shell::AppContext*>(out) = shell::build_app_context();
  return nullptr;
}

}  // namespace

void init_logging() {
  auto installed = log::install(log::config_from_env());
  if (!installed) fatal("Unable to install global subscriber", installed.error());
  forward_glib_logging();
}

void log_startup() {
  QLOG_INFO("quorin_agent", fmt::format("quorin-agent v{}", kAgentVersion),
            log::field("version", kAgentVersion));
  QLOG_INFO("quorin_agent", kBuildNote);
}

shell::AppContext build_app_context_on_large_stack() {
  shell::AppContext context;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context_thread, &context);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack", std::strerror(rc));
  pthread_join(thread, nullptr);
  return context;
}

void run_agent(Runtime& runtime) {
  shell::install_stop_signal_handlers();
  init_logging();
  log_startup();
  // The WebRTC stack starts now, beside the toolkit, so that the first session
  // does not wait for it, nor for what webrtcbin sets up at its first offer;
  // GStreamer's own init first, on this thread (see init_gstreamer).
  media::init_gstreamer();
  spawn(runtime.executor(), []() -> Task<void> {
    co_await run_blocking([] { media::warm_webrtc_stack(); });
    co_await media::rehearse_answer();
  }());
  // The one session manager; the set-up hook starts the tasks that use it.
  const session::SessionManager manager =
      session::SessionManager::create(runtime.executor(), session::session_task);
  shell::AppContext context = build_app_context_on_large_stack();

  if (auto toolkit = shell::init_toolkit(); !toolkit) {
    fatal("error while running quorin agent application", toolkit.error());
  }
  // The display ending (logout, an X server crash) ends the agent in order.
  platform::on_display_loss([manager](const platform::DisplayLoss&) {
    end_session_for_exit(manager);
    log::flush_suppressed();
  });
  shell::on_stop_request([manager] { end_session_for_exit(manager); });

  // Managed state and the tray live for the whole run (the process never
  // returns from here).
  static shell::ManagedState state{.manager = manager, .executor = runtime.executor()};
  static std::optional<shell::InstalledTray> tray;
  static shell::DesktopShell shell(
      std::move(context),
      shell::ShellCallbacks{
          .invoke = [](shell::InvokeMessage m) { return invoke_handler(state, std::move(m)); },
          .setup = [](shell::WindowHost& host) { run_setup(host, state, tray); },
          .open_url = {},
      });
  state.windows = &shell;
  shell.run();
}

}  // namespace quorin::app
