#include <gst/app/gstappsrc.h>

#include <fmt/format.h>

#include "core/log.hpp"
#include "media/peer_impl.hpp"

namespace quorin::media {

Result<void> VideoTrack::Impl::push(const SharedBytes& data, std::chrono::microseconds duration,
                                    std::optional<GstClockTime> pts) const {
  // The buffer borrows the encoded bytes; the shared owner travels with it.
  auto* owner = new SharedBytes(data);
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(data->data()), data->size(), 0,
      data->size(), owner, [](gpointer p) { delete static_cast<SharedBytes*>(p); });
  GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration.count()) * GST_USECOND;
  if (pts) {
    GST_BUFFER_PTS(buffer) = *pts;
    GST_BUFFER_DTS(buffer) = *pts;
  }
  const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
  if (flow != GST_FLOW_OK) {
    return fail(AgentError::internal(fmt::format("write_sample: {}", gst_flow_get_name(flow))));
  }
  return {};
}

namespace {

// The running time of the element's pipeline now; none before it has a clock.
std::optional<GstClockTime> running_time(GstElement* element) {
  GstClock* clock = gst_element_get_clock(element);
  if (clock == nullptr) return std::nullopt;
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  const GstClockTime base = gst_element_get_base_time(element);
  if (now < base) return std::nullopt;
  return now - base;
}

}  // namespace

// The held pictures go out at once but are stamped a frame apart, ending now:
// pictures of one time stamp would be one picture to the viewer.
void VideoTrack::Impl::on_connected() {
  bool sent_key_frame = false;
  {
    std::lock_guard lock(held_mutex);
    connected = true;
    const std::optional<GstClockTime> now = running_time(appsrc);
    GstClockTime back = 0;
    for (const auto& sample : held) back += static_cast<GstClockTime>(sample.duration.count());
    back *= GST_USECOND;
    for (const auto& sample : held) {
      back -= static_cast<GstClockTime>(sample.duration.count()) * GST_USECOND;
      std::optional<GstClockTime> pts;
      if (now && *now >= back) pts = *now - back;
      if (!push(sample.data, sample.duration, pts)) break;
      sent_key_frame = true;
    }
    if (!held.empty()) {
      QLOG_DEBUG(kPeerLogTarget, "held pictures sent", log::field("pictures", held.size()),
                 log::field("key_frame_bytes", held.front().data->size()));
    }
    held.clear();
  }
  if (!sent_key_frame) key_frames.connected();
}

Result<void> VideoTrack::write_sample(const EncodedFrame& frame,
                                      std::chrono::microseconds duration) const {
  if (!impl_->ready.load() || !frame.data || frame.data->empty()) return {};
  {
    std::lock_guard lock(impl_->held_mutex);
    if (!impl_->connected) {
      auto& held = impl_->held;
      if (frame.is_keyframe) held.clear();
      // A picture that follows no held key frame cannot be decoded; too many
      // held ones would reach the viewer as a burst: the connection then asks
      // for a key frame instead.
      if (held.size() >= Impl::kMaxHeldSamples) {
        held.clear();
      } else if (frame.is_keyframe || !held.empty()) {
        held.push_back(Impl::Sample{frame.data, duration});
      }
      return {};
    }
  }
  return impl_->push(frame.data, duration);
}

bool VideoTrack::take_key_frame_request() const { return impl_->key_frames.take(); }

Channel<bool> VideoTrack::Impl::wake_channel(const Executor& ex) {
  std::lock_guard lock(wake_mutex);
  if (!wake) {
    wake.emplace(ex, 1);
    key_frames.on_due([channel = *wake] { (void)channel.try_send(true); });
  }
  return *wake;
}

Task<void> VideoTrack::key_frame_requested() const {
  const Channel<bool> wake = impl_->wake_channel(co_await asio::this_coro::executor);
  (void)co_await wake.receive();
}

}  // namespace quorin::media
