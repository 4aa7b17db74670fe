#include "media/data_channel.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace quorin::media {

struct DataChannel::Impl {
  GstWebRTCDataChannel* channel;  // one reference
  std::string label;
  GWeakRef webrtc;  // for the SCTP transport's max-message-size

  Impl(GstWebRTCDataChannel* ch, std::string l, GstElement* bin)
      : channel(ch), label(std::move(l)) {
    g_object_ref(channel);
    g_weak_ref_init(&webrtc, bin);
  }
  ~Impl() {
    g_weak_ref_clear(&webrtc);
    g_object_unref(channel);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

const std::string& DataChannel::label() const { return impl_->label; }

std::uint64_t DataChannel::max_message_size() const {
  std::uint64_t size = 65536;  // what every peer accepts (RFC 8831 default)
  auto* bin = static_cast<GstElement*>(g_weak_ref_get(&impl_->webrtc));
  if (bin == nullptr) return size;
  GObject* sctp = nullptr;
  g_object_get(bin, "sctp-transport", &sctp, nullptr);
  if (sctp != nullptr) {
    guint64 value = 0;
    g_object_get(sctp, "max-message-size", &value, nullptr);
    if (value != 0) size = value;
    g_object_unref(sctp);
  }
  g_object_unref(bin);
  return size;
}

Result<void, SendError> DataChannel::send_text(std::string_view text) const {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(impl_->channel, "ready-state", &state, nullptr);
  if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
    return fail(SendError{SendFailure::Closed, "data channel is not open"});
  }
  if (text.size() > max_message_size()) {
    return fail(SendError{SendFailure::TooLarge,
                          fmt::format("message of {} bytes exceeds the peer's limit of {} bytes",
                                      text.size(), max_message_size())});
  }
  const std::string copy(text);
  GError* raw = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(impl_->channel, copy.c_str(), &raw)) {
    ErrorPtr error(raw);
    std::string message = error ? error->message : "send failed";
    const bool too_large = message.find("too large") != std::string::npos;
    return fail(
        SendError{too_large ? SendFailure::TooLarge : SendFailure::Other, std::move(message)});
  }
  return {};
}

void DataChannelSlot::store(DataChannel channel) {
  std::lock_guard lock(mutex_);
  if (!closed_) channel_ = std::move(channel);
}

void DataChannelSlot::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  channel_.reset();
}

bool DataChannelSlot::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::optional<DataChannel> DataChannelSlot::current() const {
  std::lock_guard lock(mutex_);
  return channel_;
}

namespace {

enum class ChannelRole : std::uint8_t { Input, Control, Clipboard };

struct ChannelContext {
  std::shared_ptr<CallbackContext> ctx;
  ChannelRole role;
  std::atomic<bool> opened{false};
};
void free_channel_context(gpointer data, GClosure*) { delete static_cast<ChannelContext*>(data); }

SharedBytes bytes_of(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  return make_shared_bytes(std::vector<std::uint8_t>(p, p + size));
}

void queue_message(ChannelContext* c, SharedBytes payload) {
  switch (c->role) {
    case ChannelRole::Input:
      c->ctx->queue(peer_event::InputReceived{std::move(payload)});
      break;
    case ChannelRole::Control:
      c->ctx->queue(peer_event::ControlReceived{std::move(payload)});
      break;
    case ChannelRole::Clipboard:
      c->ctx->queue(peer_event::ClipboardReceived{std::move(payload)});
      break;
  }
}

void queue_opened_once(ChannelContext* c) {
  if (c->role == ChannelRole::Input || c->opened.exchange(true)) return;
  if (c->role == ChannelRole::Control) {
    c->ctx->queue(peer_event::ControlOpened{});
  } else {
    c->ctx->queue(peer_event::ClipboardOpened{});
  }
}

void on_channel_string(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
  const std::size_t size = text != nullptr ? std::strlen(text) : 0;
  queue_message(static_cast<ChannelContext*>(data), bytes_of(text, size));
}

void on_channel_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  gsize size = 0;
  const void* p = bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr;
  queue_message(static_cast<ChannelContext*>(data), bytes_of(p, size));
}

void on_channel_open(GstWebRTCDataChannel*, gpointer data) {
  queue_opened_once(static_cast<ChannelContext*>(data));
}

}  // namespace

void take_data_channel(const std::shared_ptr<CallbackContext>& ctx, GstWebRTCDataChannel* channel) {
  gchar* raw_label = nullptr;
  g_object_get(channel, "label", &raw_label, nullptr);
  std::string label = raw_label != nullptr ? raw_label : "";
  g_free(raw_label);

  ChannelRole role;
  if (label == "input") {
    role = ChannelRole::Input;
  } else if (label == "control") {
    role = ChannelRole::Control;
  } else if (label == "clipboard") {
    role = ChannelRole::Clipboard;
  } else {
    return;  // not one of ours: neither kept nor read
  }
  // Stored before the open callback exists, so an Opened event always finds
  // the channel in its slot.
  if (role != ChannelRole::Input) {
    auto& slot = role == ChannelRole::Control ? ctx->control : ctx->clipboard;
    slot->store(DataChannel(std::make_shared<DataChannel::Impl>(channel, label, ctx->webrtc)));
  }
  const auto connect = [&](const char* signal, GCallback handler) {
    g_signal_connect_data(channel, signal, handler, new ChannelContext{ctx, role},
                          free_channel_context, GConnectFlags{});
  };
  if (role != ChannelRole::Input) {
    // One context for open so that "already open" and the signal share one flag.
    auto* open_ctx = new ChannelContext{ctx, role};
    g_signal_connect_data(channel, "on-open", G_CALLBACK(on_channel_open), open_ctx,
                          free_channel_context, GConnectFlags{});
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) queue_opened_once(open_ctx);
  }
  connect("on-message-string", G_CALLBACK(on_channel_string));
  connect("on-message-data", G_CALLBACK(on_channel_data));
}

}  // namespace quorin::media
