// What commands and the tray need of the shell's windows. The operations run
// on the shell's main (event-loop) thread; `post` is the way there from any
// other thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/oneshot.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "shell/app_context.hpp"

namespace quorin::shell {

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Queues `fn` onto the main thread; callable from any thread.
  virtual void post(std::function<void()> fn) = 0;

  // Main thread only.
  virtual bool has_window(std::string_view label) = 0;
  // Show, then take the keyboard focus; false when there is no such window.
  virtual bool show_and_focus(std::string_view label) = 0;
  // Asks the window to take the focus without showing it; false when absent.
  virtual bool focus(std::string_view label) = 0;
  // Shows the window (a close only hid it) above the others without taking
  // the keyboard focus from where the person at the computer works; false
  // when there is no such window.
  virtual bool reveal(std::string_view label) = 0;
  // While kept shown, a close leaves the window up; false when absent.
  virtual bool keep_shown(std::string_view label, bool kept) = 0;
  // Shows the window again (a close only hid it) on `url`, loading it when it
  // differs from the address last given for that window, then takes the
  // focus; false when there is no such window.
  virtual bool show_on(std::string_view label, std::string_view url) = 0;
  // A web-view window on an outside page: no bridge, no built-in commands, no
  // downloads; it loads only pages of its address's origin, and a link the
  // user follows elsewhere opens in the user's browser.
  virtual Result<void, std::string> create_external_window(const WindowDescription& window) = 0;
  // Ends the process at once with `code`.
  [[noreturn]] virtual void exit(int code) = 0;
};

// Runs `fn` on the main thread and resumes the calling task with its result.
template <class F, class R = std::invoke_result_t<F&>>
Task<R> on_main_thread(WindowHost& host, F fn) {
  auto ex = co_await asio::this_coro::executor;
  auto channel = make_oneshot<R>(ex);
  auto tx = std::make_shared<OneShotSender<R>>(std::move(channel.first));
  host.post([fn = std::move(fn), tx]() mutable { tx->send(fn()); });
  auto result = co_await channel.second.receive();
  if (!result) fatal("main-thread call", "the shell dropped a queued call");
  co_return std::move(*result);
}

}  // namespace quorin::shell
