// A video sink for the capture loop's tests: each picture goes to a function,
// and the viewer never asks for a key frame.
#pragma once

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "media/video_sink.hpp"

namespace quorin::session::testing {

class WritingSink final : public media::VideoSink {
 public:
  using Write = std::function<Result<void>(const media::EncodedFrame&, std::chrono::microseconds)>;
  static std::shared_ptr<WritingSink> make(Write write) {
    return std::make_shared<WritingSink>(std::move(write));
  }
  explicit WritingSink(Write write) : write_(std::move(write)) {}

  Result<void> write_sample(const media::EncodedFrame& frame,
                            std::chrono::microseconds duration) const override {
    return write_(frame, duration);
  }
  bool take_key_frame_request() const override { return false; }
  Task<void> key_frame_requested() const override {
    asio::steady_timer never(co_await asio::this_coro::executor,
                             std::chrono::steady_clock::time_point::max());
    boost::system::error_code ec;
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  Write write_;
};

}  // namespace quorin::session::testing
