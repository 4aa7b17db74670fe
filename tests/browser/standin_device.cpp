// A headless device for the browser tests while no desktop is wanted: the
// agent's own enrolment, session manager, background loops and session poll,
// without the window and tray. Prints "ENROLLED <address>" once enrolled.
#include <fmt/format.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>

#include "backend/commands.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "session/background_loops.hpp"
#include "session/manager.hpp"
#include "session/session_poll.hpp"
#include "session/session_task.hpp"

namespace {

quorin::Task<int> device_main() {
  using namespace quorin;
  if (auto installed = log::install(log::config_from_env()); !installed) {
    std::fprintf(stderr, "log: %s\n", installed.error().c_str());
    co_return 1;
  }
  auto ex = co_await asio::this_coro::executor;
  auto enrolled = co_await backend::ensure_enrolled();
  if (!enrolled) {
    std::fprintf(stderr, "enrolment failed: %s\n", enrolled.error().display().c_str());
    co_return 1;
  }
  std::printf("ENROLLED %s\n", enrolled->quorinId.c_str());
  std::fflush(stdout);

  const session::SessionManager manager =
      session::SessionManager::create(ex, session::session_task);
  session::start_background_loops(manager);
  spawn(ex, session::run_session_poll(manager));

  asio::signal_set signals(ex, SIGINT, SIGTERM);
  co_await signals.async_wait(asio::use_awaitable);
  co_return 0;
}

}  // namespace

int main() {
  quorin::Runtime runtime;
  return runtime.block_on(device_main());
}
