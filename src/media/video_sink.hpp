// Where the capture loop's encoded pictures go: the session's video track (a
// test's stand-in). One task writes; requests for a key frame come from the
// connection, on any thread.
#pragma once

#include <chrono>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "media/encoder.hpp"

namespace quorin::media {

class VideoSink {
 public:
  virtual ~VideoSink() = default;

  // Sends one encoded picture, shown for `duration`.
  virtual Result<void> write_sample(const EncodedFrame& frame,
                                    std::chrono::microseconds duration) const = 0;

  // True when the viewer needs a key frame (a lost picture, a connection just
  // established); consumes the request.
  virtual bool take_key_frame_request() const = 0;

  // Resolves once take_key_frame_request may have become true, so that the
  // writer need not wait for its next frame time to see a request. Cancelled
  // by the awaitable operators when raced against another wait.
  virtual Task<void> key_frame_requested() const = 0;
};

}  // namespace quorin::media
