/*
 * Starts the threads that drive one io_context beside a separate pool for blocking work, and
 * publishes the newest runtime through a process-wide atomic pointer. Shutdown joins the
 * event-loop threads first, then the pool. Failures that cannot be handled go straight to standard
 * error and abort.
 */
#include "core/runtime.hpp"

#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace quorin {

namespace {
std::atomic<Runtime*> g_current{nullptr};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // A write may take only part of the text, so the loop resumes at the first unwritten byte.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

void fatal(std::string_view message, std::string_view cause) noexcept {
  // write(2) directly: no stdio buffer, no locale, usable on any thread.
  write_all(STDERR_FILENO, message);
  if (!cause.empty()) {
    write_all(STDERR_FILENO, ": ");
    write_all(STDERR_FILENO, cause);
  }
  write_all(STDERR_FILENO, "\n");
  std::abort();
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : io_(),
      work_(asio::make_work_guard(io_)),
      blocking_(blocking_threads != 0 ? blocking_threads
                                      : std::max(8u, 2 * std::thread::hardware_concurrency())) {
  // hardware_concurrency() may return 0 when unknown; the floor still gives two workers.
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
  previous_ = g_current.exchange(this);
}

Runtime::~Runtime() {
  shutdown();
  Runtime* self = this;
  // Restores the predecessor only if this runtime is still current; a newer one stays in place.
  g_current.compare_exchange_strong(self, previous_);
}

void Runtime::shutdown() {
  // An empty list means shutdown already ran, so the destructor may follow an explicit call.
  if (workers_.empty()) return;
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  blocking_.stop();
  blocking_.join();
}

Runtime* Runtime::current() noexcept { return g_current.load(); }

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  // Cancellation lands in ec instead of throwing, so an interrupted sleep simply returns early.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace quorin
