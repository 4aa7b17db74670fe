/*
 * Moves the wait for a GStreamer promise off the coroutine's thread, then sorts the outcome into a
 * borrowed reply or an error text.
 */
#include "media/gst_promise.hpp"

#include "media/gst_handles.hpp"

namespace quorin::media {

Task<Result<const GstStructure*, std::string>> await_promise(GstPromise* promise) {
  const GstPromiseResult result =
      co_await run_blocking([promise] { return gst_promise_wait(promise); });
  if (result != GST_PROMISE_RESULT_REPLIED)
    co_return fail(std::string("no reply from the WebRTC stack"));
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply != nullptr && gst_structure_has_field(reply, "error")) {
    GError* raw = nullptr;
    // Reading a boxed field yields a copy, so ErrorPtr frees this one apart from the reply.
    gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
    ErrorPtr error(raw);
    co_return fail(std::string(error ? error->message : "unknown error"));
  }
  co_return reply;
}

}  // namespace quorin::media
