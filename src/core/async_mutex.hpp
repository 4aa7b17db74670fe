// AsyncMutex: a mutex whose lock is awaited, for the rare lock that is held
// across a co_await (the session manager's). Waiters are served in order.
//
//   AsyncMutex m(ex);
//   auto guard = co_await m.lock();      // released when `guard` goes out of scope
//
// A std::mutex held across a co_await would block a worker thread; never do that.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

#include "core/runtime.hpp"

namespace quorin {

class AsyncMutex {
  struct Impl {
    explicit Impl(Executor ex) : slots(std::move(ex), 1) {}
    // One slot: a successful send takes the lock, a receive gives it back.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> slots;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    Guard(Guard&& o) noexcept : impl_(std::exchange(o.impl_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        impl_ = std::exchange(o.impl_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (impl_) impl_->slots.try_receive([](boost::system::error_code) {});
      impl_.reset();
    }
    bool owns_lock() const { return impl_ != nullptr; }

   private:
    std::shared_ptr<Impl> impl_;
  };

  explicit AsyncMutex(Executor ex) : impl_(std::make_shared<Impl>(std::move(ex))) {}

  Task<Guard> lock() {
    auto impl = impl_;
    co_await impl->slots.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Guard(impl);
  }

  // The lock if it is free now.
  std::optional<Guard> try_lock() {
    if (impl_->slots.try_send(boost::system::error_code{})) return Guard(impl_);
    return std::nullopt;
  }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorin
