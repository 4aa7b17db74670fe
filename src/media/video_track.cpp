#include <gst/app/gstappsrc.h>

#include <fmt/format.h>

#include "media/peer_impl.hpp"

namespace quorin::media {

Result<void> VideoTrack::write_sample(const EncodedFrame& frame,
                                      std::chrono::microseconds duration) const {
  if (!impl_->ready.load() || !frame.data || frame.data->empty()) return {};
  // The buffer borrows the encoded bytes; the shared owner travels with it.
  auto* owner = new SharedBytes(frame.data);
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(frame.data->data()), frame.data->size(),
      0, frame.data->size(), owner, [](gpointer p) { delete static_cast<SharedBytes*>(p); });
  GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration.count()) * GST_USECOND;
  const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(impl_->appsrc), buffer);
  if (flow != GST_FLOW_OK) {
    return fail(AgentError::internal(fmt::format("write_sample: {}", gst_flow_get_name(flow))));
  }
  return {};
}

bool VideoTrack::take_key_frame_request() const { return impl_->key_frames.take(); }

void VideoTrack::on_key_frame_request(std::function<void()> wake) const {
  impl_->key_frames.on_due(std::move(wake));
}

}  // namespace quorin::media
