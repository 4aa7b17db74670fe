// Waiting for a webrtcbin promise without blocking the runtime.
#pragma once

#include <gst/gst.h>

#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quorin::media {

// Waits for `promise` on the blocking pool and returns its reply (owned by the
// promise) or the stack's error text.
Task<Result<const GstStructure*, std::string>> await_promise(GstPromise* promise);

}  // namespace quorin::media
