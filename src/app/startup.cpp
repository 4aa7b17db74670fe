#include "app/startup.hpp"

#include <fmt/format.h>
#include <boost/asio/signal_set.hpp>

#include <csignal>

#include "app/glib_log_bridge.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "session/manager.hpp"
#include "session/session_task.hpp"

namespace quorin::app {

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

Task<int> async_main() {
  init_logging();
  log_startup();
  auto ex = co_await asio::this_coro::executor;
  // The one session manager; the shell's set-up hook starts the tasks that use it.
  const session::SessionManager manager =
      session::SessionManager::create(ex, session::session_task);

  // Until the shell runs the main thread: wait until the process is told to stop.
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  const int signal = co_await signals.async_wait(asio::use_awaitable);
  QLOG_INFO("quorin_agent", "stop requested", log::field("signal", signal));
  co_return 0;
}

}  // namespace quorin::app
