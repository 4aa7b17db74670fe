// Work serialised on a strand: whatever runs through one strand never runs
// concurrently with anything else on it, in the order it was handed over.
//
//   Strand strand = asio::make_strand(ex);
//   int n = co_await on_strand(strand, [&] { return ++count; });   // awaited
//   asio::post(strand, [] { ... });                                 // fire and forget
#pragma once

#include <boost/asio/strand.hpp>

#include <optional>
#include <type_traits>

#include "core/runtime.hpp"

namespace quorin {

using Strand = asio::strand<Executor>;

// Runs `fn` on `strand`; the awaiting task resumes on its own executor with
// fn's result. `fn` must not throw.
template <class F, class R = std::invoke_result_t<F&>>
Task<R> on_strand(Strand strand, F fn) {
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [strand](auto handler, F work) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(strand, [ex, work = std::move(work), handler = std::move(handler)]() mutable {
            work();
            asio::post(ex, std::move(handler));
          });
        },
        asio::use_awaitable, std::move(fn));
  } else {
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [strand](auto handler, F work) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(strand, [ex, work = std::move(work), handler = std::move(handler)]() mutable {
            R result = work();
            asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
              std::move(handler)(std::move(result));
            });
          });
        },
        asio::use_awaitable, std::move(fn));
  }
}

}  // namespace quorin
