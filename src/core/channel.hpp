// Channel<T>: a bounded multi-producer queue between tasks.
//
//   Channel<Msg> ch(ex, 32);
//   co_await ch.send(msg);     // waits while the queue is full; false once closed
//   ch.try_send(msg);          // never waits (for callbacks on foreign threads)
//   auto m = co_await ch.receive();   // std::nullopt once closed and drained
//   ch.close();
//
// Safe to use from any thread. Built on Asio's concurrent_channel.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

#include "core/runtime.hpp"

namespace quorin {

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

  // The next value, or std::nullopt when the channel is closed.
  Task<std::optional<T>> receive() const {
    auto impl = impl_;
    boost::system::error_code ec;
    std::optional<T> value =
        co_await impl->ch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    co_return value;
  }

  // A value if one is queued now.
  std::optional<T> try_receive() const {
    std::optional<T> out;
    impl_->ch.try_receive([&](boost::system::error_code ec, std::optional<T> value) {
      if (!ec) out = std::move(value);
    });
    return out;
  }

  // Ends the channel: pending and later sends fail, receivers see std::nullopt.
  void close() const { impl_->ch.close(); }
  bool is_open() const { return impl_->ch.is_open(); }

 private:
  struct Impl {
    Impl(Executor ex, std::size_t capacity) : ch(std::move(ex), capacity) {}
    // Values travel as optionals so that T need not be default-constructible.
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)> ch;
  };
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorin
