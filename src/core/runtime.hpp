// The one asynchronous runtime: a multi-threaded Boost.Asio io_context that runs
// every task as a C++20 coroutine, plus a pool for blocking work (curl calls,
// frame grabs, file I/O) so that nothing blocking runs on the event loop.
//
//   Runtime rt;                                  // worker threads start at once
//   spawn(rt.executor(), some_task());           // detached; an escaping exception is fatal
//   auto r = co_await run_blocking([] { return grab(); });   // inside a task
//   rt.block_on(main_task());                    // run a task to completion from a plain thread
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace quorin {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

// Ends the process at once: message and cause to standard error, then abort.
// No destructor, flush or shutdown step runs.
[[noreturn]] void fatal(std::string_view message, std::string_view cause) noexcept;

class Runtime {
 public:
  // `workers` = 0 picks the number of hardware threads.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  asio::io_context& io_context() { return io_; }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Runs `task` on the runtime and blocks the calling (non-worker) thread until it ends.
  template <class T>
  T block_on(Task<T> task) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    return future.get();
  }

  // Stops the workers after the queued work; called by the destructor.
  void shutdown();

  // The process's runtime (the most recently constructed one still alive).
  static Runtime* current() noexcept;

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  Runtime* previous_ = nullptr;
};

// Starts `task` detached on `ex`. It never starts inside the call: the first
// step is posted, so a caller holding a lock cannot be re-entered by the task.
// An exception escaping it is a fatal failure of the whole process, never
// confined to the task.
template <class T>
void spawn(Executor ex, Task<T> task) {
  asio::post(ex, [ex, task = std::move(task)]() mutable {
    asio::co_spawn(ex, std::move(task), [](std::exception_ptr e, auto&&...) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        fatal("task failed", ex.what());
      } catch (...) {
        fatal("task failed", "unknown exception");
      }
    });
  });
}
inline void spawn(Executor ex, Task<void> task) { spawn<void>(std::move(ex), std::move(task)); }

// Runs `fn` on the runtime's blocking pool; the awaiting task resumes on its own
// executor with fn's result. `fn` must not throw.
//
// A plain function returning the operation (not a coroutine), so that `fn` and
// its captures are moved exactly once into the pool's work item.
template <class F, class R = std::invoke_result_t<F&>>
Task<R> run_blocking(F fn) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) fatal("run_blocking", "no runtime");
  auto& pool = rt->blocking_pool();
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&pool](auto handler, F work) {
          auto ex = asio::get_associated_executor(handler);
          // The work (and what it captured) is gone before the caller resumes.
          asio::post(pool, [ex, work = std::optional<F>(std::move(work)),
                            handler = std::move(handler)]() mutable {
            (*work)();
            work.reset();
            asio::post(ex, std::move(handler));
          });
        },
        asio::use_awaitable, std::move(fn));
  } else {
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [&pool](auto handler, F work) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(pool, [ex, work = std::optional<F>(std::move(work)),
                            handler = std::move(handler)]() mutable {
            R result = (*work)();
            work.reset();
            asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
              std::move(handler)(std::move(result));
            });
          });
        },
        asio::use_awaitable, std::move(fn));
  }
}

// Waits `d` on the current task's executor.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace quorin
