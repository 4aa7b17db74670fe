// Channel<T>: a bounded multi-producer queue between tasks.
//
//   Channel<Msg> ch(ex, 32);
//   co_await ch.send(msg);     // waits while the queue is full; false once closed
//   ch.try_send(msg);          // never waits (for callbacks on foreign threads)
//   auto m = co_await ch.receive();   // std::nullopt once closed and drained
//   auto r = co_await ch.receive_until(at);   // the same, or TimedOut at `at`
//   ch.close();
//   ch.discard();
//
// close() ends the channel for senders at once (pending and later sends fail);
// values already queued are still delivered, then receivers see std::nullopt —
// as when the last sender of a queue goes away. discard() ends it for both
// sides at once: what was queued is dropped unread. Safe to use from any
// thread. Built on Asio's concurrent_channel.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "core/runtime.hpp"

namespace quorin {

// receive_until's answer when the time came first.
struct TimedOut {};

template <class T>
class Channel {
 public:
  Channel(Executor ex, std::size_t capacity)
      : impl_(std::make_shared<Impl>(std::move(ex), capacity)) {}

  // Waits for room; returns false when the channel is closed.
  Task<bool> send(T value) const {
    auto impl = impl_;
    boost::system::error_code ec;
    co_await impl->ch.async_send(boost::system::error_code{}, std::optional<T>(std::move(value)),
                                 asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Queues without waiting; false when the queue is full or closed.
  bool try_send(T value) const {
    return impl_->ch.try_send(boost::system::error_code{}, std::optional<T>(std::move(value)));
  }

  // The next value, or std::nullopt when the channel is closed and drained.
  Task<std::optional<T>> receive() const {
    auto impl = impl_;
    if (auto left = impl->take_left()) co_return left;
    boost::system::error_code ec;
    std::optional<T> value =
        co_await impl->ch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return value;
    // Closed: what was queued before the close is kept aside.
    co_return impl->take_left();
  }

  // receive(), or TimedOut once `at` has come. A value taken from the queue
  // as the time came is returned, not dropped: racing receive() against a
  // timer with `||` loses it, since `||` keeps only the first to finish. Await
  // it on a strand (the caller's sequence): both sides of the race then run
  // there, and none can finish on one thread while it is cancelled from another.
  Task<std::variant<std::optional<T>, TimedOut>> receive_until(
      std::chrono::steady_clock::time_point at) const {
    return receive_or_time(at);
  }

  // A value if one is queued now.
  std::optional<T> try_receive() const {
    if (auto left = impl_->take_left()) return left;
    std::optional<T> out;
    impl_->ch.try_receive([&](boost::system::error_code ec, std::optional<T> value) {
      if (!ec) out = std::move(value);
    });
    return out;
  }

  void close() const {
    std::lock_guard lock(impl_->mutex);
    // Keep the queued values: Asio's close would discard them.
    while (impl_->ch.try_receive([&](boost::system::error_code ec, std::optional<T> value) {
      if (!ec && value) impl_->left.push_back(std::move(*value));
    })) {
    }
    impl_->ch.close();
  }
  // Ends the channel and drops what it holds; returns how many values that was.
  std::size_t discard() const {
    std::deque<T> dropped;
    {
      std::lock_guard lock(impl_->mutex);
      while (impl_->ch.try_receive([&](boost::system::error_code ec, std::optional<T> value) {
        if (!ec && value) dropped.push_back(std::move(*value));
      })) {
      }
      impl_->ch.close();
      dropped.insert(dropped.end(), std::make_move_iterator(impl_->left.begin()),
                     std::make_move_iterator(impl_->left.end()));
      impl_->left.clear();
    }
    return dropped.size();  // destroyed here, outside the lock
  }
  bool is_open() const { return impl_->ch.is_open(); }

 private:
  Task<std::variant<std::optional<T>, TimedOut>> receive_or_time(
      std::chrono::steady_clock::time_point at) const {
    namespace ex = asio::experimental;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, at);
    auto [order, failure, value, timer_ec] =
        co_await ex::make_parallel_group(asio::co_spawn(executor, receive(), asio::deferred),
                                         timer.async_wait(asio::deferred))
            .async_wait(ex::wait_for_one(), asio::deferred);
    (void)timer_ec;
    if (failure) std::rethrow_exception(failure);
    // The timer first: receive() was cancelled, unless it had its value then.
    // (Its std::nullopt may also mean closed; the next receive says so again.)
    if (order[0] == 1 && !value) co_return TimedOut{};
    co_return std::move(value);
  }

  struct Impl {
    Impl(Executor ex, std::size_t capacity) : ch(std::move(ex), capacity) {}
    std::optional<T> take_left() {
      std::lock_guard lock(mutex);
      if (left.empty()) return std::nullopt;
      std::optional<T> v(std::move(left.front()));
      left.pop_front();
      return v;
    }
    // Values travel as optionals so that T need not be default-constructible.
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)> ch;
    std::mutex mutex;
    std::deque<T> left;  // values queued when the channel was closed
  };
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorin
