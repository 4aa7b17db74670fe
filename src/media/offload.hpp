// Runs a blocking call on the runtime's blocking pool and resumes the awaiting
// task with its result. The result travels through a one-slot channel, so the
// task is resumed exactly once, on its own executor, whatever thread finished.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quorin::media {

template <class F, class R = std::invoke_result_t<F&>>
Task<R> offload(F fn) {
  using Value = std::conditional_t<std::is_void_v<R>, Unit, R>;
  Runtime* rt = Runtime::current();
  if (rt == nullptr) fatal("offload", "no runtime");
  auto ex = co_await asio::this_coro::executor;
  using Slot =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Value>)>;
  auto slot = std::make_shared<Slot>(ex, 1);
  asio::post(rt->blocking_pool(), [slot, fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      slot->try_send(boost::system::error_code{}, std::optional<Value>(Unit{}));
    } else {
      slot->try_send(boost::system::error_code{}, std::optional<Value>(fn()));
    }
  });
  std::optional<Value> value = co_await slot->async_receive(asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace quorin::media
