// CancellationSignal: a one-way, many-waiter signal that ends long-lived loops.
//
//   CancellationSignal stop(ex);
//   spawn(ex, loop(stop));                 // loop: co_await (tick() || stop.wait())
//   stop.cancel();                         // from any thread, any number of times
//
// Once cancelled it stays cancelled; wait() then completes at once.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>

#include "core/runtime.hpp"

namespace quorin {

class CancellationSignal {
 public:
  explicit CancellationSignal(Executor ex) : impl_(std::make_shared<Impl>(std::move(ex))) {}

  void cancel() const {
    impl_->cancelled.store(true);
    impl_->ch.close();  // wakes every waiter, now and later
  }
  bool is_cancelled() const { return impl_->cancelled.load(); }

  // Completes when the signal is cancelled.
  Task<void> wait() const {
    auto impl = impl_;
    if (impl->cancelled.load()) co_return;
    boost::system::error_code ec;
    co_await impl->ch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  struct Impl {
    explicit Impl(Executor ex) : ch(std::move(ex), 0) {}
    std::atomic<bool> cancelled{false};
    // Nothing is ever sent: close() is the signal.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
  };
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorin
