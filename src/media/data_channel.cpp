#include "media/data_channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/log.hpp"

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

std::optional<ChannelRole> role_of(std::string_view label) {
  if (label == "input") return ChannelRole::Input;
  if (label == "control") return ChannelRole::Control;
  if (label == "clipboard") return ChannelRole::Clipboard;
  return std::nullopt;
}

unsigned role_bit(ChannelRole role) { return 1u << static_cast<unsigned>(role); }

struct ChannelContext {
  ChannelContext(std::shared_ptr<CallbackContext> c, ChannelRole r, std::string_view label)
      : ctx(std::move(c)), role(r), join(ctx->joiners ? ctx->joiners(label) : MessageJoiner()) {}
  std::shared_ptr<CallbackContext> ctx;
  ChannelRole role;
  std::atomic<bool> opened{false};
  std::mutex pieces_mutex;  // the stack calls from one thread; held for one piece
  MessageJoiner join;       // none: a piece is a message
};
void free_channel_context(gpointer data, GClosure*) { delete static_cast<ChannelContext*>(data); }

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

// One piece as the stack handed it over: a message is queued once whole (the
// channel's joiner says when; it refuses what is over the limit).
void take_piece(ChannelContext* c, const void* data, std::size_t size) {
  const std::span piece(static_cast<const std::uint8_t*>(data), size);
  std::optional<SharedBytes> whole;
  if (c->join) {
    std::lock_guard lock(c->pieces_mutex);
    whole = c->join(piece);
  } else {
    whole = make_shared_bytes(std::vector<std::uint8_t>(piece.begin(), piece.end()));
  }
  if (whole) queue_message(c, std::move(*whole));
}

void on_channel_string(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
  take_piece(static_cast<ChannelContext*>(data), text, text != nullptr ? std::strlen(text) : 0);
}

void on_channel_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  gsize size = 0;
  const void* p = bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr;
  take_piece(static_cast<ChannelContext*>(data), p, size);
}

void on_channel_open(GstWebRTCDataChannel*, gpointer data) {
  queue_opened_once(static_cast<ChannelContext*>(data));
}

// A channel's own elements inside the stack: the source it sends through (with
// a streaming thread of its own) and the sink it receives into. The stack
// keeps both in its bin after the channel closed, a thread for every channel
// the viewer ever opened; they are let go of once it closed.
struct ChannelElements {
  std::shared_ptr<CallbackContext> ctx;
  ElementPtr sender;
  ElementPtr receiver;
};
void free_channel_elements(gpointer data, GClosure*) { delete static_cast<ChannelElements*>(data); }

// The element at the other end of `element`'s pad `pad_name`, if linked.
ElementPtr linked_element(GstElement* element, const std::string& pad_name) {
  GstPad* pad = gst_element_get_static_pad(element, pad_name.c_str());
  if (pad == nullptr) return nullptr;
  GstPad* peer = gst_pad_get_peer(pad);
  gst_object_unref(pad);
  if (peer == nullptr) return nullptr;
  ElementPtr parent(gst_pad_get_parent_element(peer));
  gst_object_unref(peer);
  return parent;
}

// The element of `factory` inside `bin`, at any depth.
ElementPtr find_element(GstBin* bin, std::string_view factory) {
  ElementPtr found;
  GstIterator* it = gst_bin_iterate_recurse(bin);
  GValue item = G_VALUE_INIT;
  bool more = true;
  while (more && !found) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = static_cast<GstElement*>(g_value_get_object(&item));
        GstElementFactory* made_by = gst_element_get_factory(element);
        if (made_by != nullptr &&
            factory == gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(made_by))) {
          found.reset(static_cast<GstElement*>(gst_object_ref(element)));
        }
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:  // the bin changed meanwhile (channels come and go)
        gst_iterator_resync(it);
        break;
      default:
        more = false;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

// Found through the SCTP elements' pads of the channel's stream.
ChannelElements* find_channel_elements(const std::shared_ptr<CallbackContext>& ctx,
                                       GstWebRTCDataChannel* channel) {
  gint id = -1;
  g_object_get(channel, "id", &id, nullptr);
  if (id < 0 || ctx->webrtc == nullptr) return nullptr;
  auto* found = new ChannelElements{ctx, nullptr, nullptr};
  if (ElementPtr encoder = find_element(GST_BIN(ctx->webrtc), "sctpenc"))
    found->sender = linked_element(encoder.get(), fmt::format("sink_{}", id));
  if (ElementPtr decoder = find_element(GST_BIN(ctx->webrtc), "sctpdec"))
    found->receiver = linked_element(decoder.get(), fmt::format("src_{}", id));
  return found;
}

// Stops the elements and takes them out of the stack's bin (on the blocking
// pool: stopping joins the source's thread).
Task<void> retire(std::shared_ptr<ChannelElements> elements) {
  co_await run_blocking([elements] {
    for (GstElement* element : {elements->sender.get(), elements->receiver.get()}) {
      if (element == nullptr) continue;
      gst_element_set_locked_state(element, TRUE);
      gst_element_set_state(element, GST_STATE_NULL);
      if (GstObject* bin = gst_object_get_parent(GST_OBJECT(element)); bin != nullptr) {
        gst_bin_remove(GST_BIN(bin), element);
        gst_object_unref(bin);
      }
    }
  });
}

// Runs on the stack's thread: the work goes to the runtime.
void on_channel_closed(GstWebRTCDataChannel*, gpointer data) {
  auto* elements = static_cast<ChannelElements*>(data);
  auto taken = std::make_shared<ChannelElements>(
      ChannelElements{elements->ctx, std::move(elements->sender), std::move(elements->receiver)});
  if (taken->sender || taken->receiver)
    asio::co_spawn(taken->ctx->strand, retire(taken), asio::detached);
}

void retire_when_closed(const std::shared_ptr<CallbackContext>& ctx,
                        GstWebRTCDataChannel* channel) {
  if (ChannelElements* elements = find_channel_elements(ctx, channel); elements != nullptr) {
    g_signal_connect_data(channel, "on-close", G_CALLBACK(on_channel_closed), elements,
                          free_channel_elements, GConnectFlags{});
  }
}

// The viewer closed a channel the session kept: its label may be opened again.
void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
  auto* c = static_cast<ChannelContext*>(data);
  c->ctx->open_roles.fetch_and(~role_bit(c->role));
}

// A refused channel the stack still opens is closed once it is open: a close
// while the stack sets the channel up races that set-up, which may then hand
// the channel's data to a channel already let go of.
struct PendingRefusal {
  std::shared_ptr<CallbackContext> ctx;
  std::atomic<bool> closing{false};
};

void close_refused(PendingRefusal& refusal, GstWebRTCDataChannel* channel) {
  if (refusal.closing.exchange(true)) return;
  std::shared_ptr<GstWebRTCDataChannel> held(
      static_cast<GstWebRTCDataChannel*>(g_object_ref(channel)), GObjectUnref{});
  asio::post(refusal.ctx->strand, [held] { gst_webrtc_data_channel_close(held.get()); });
}

void on_refused_open(GstWebRTCDataChannel* channel, gpointer data) {
  close_refused(*static_cast<std::shared_ptr<PendingRefusal>*>(data)->get(), channel);
}

void free_refusal(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<PendingRefusal>*>(data);
}

// Every channel the stack keeps costs it streaming threads and buffers, so a
// channel the session does not read is closed, not merely ignored. Later, on
// the runtime: the stack announces a channel holding locks that closing takes.
void refuse(const std::shared_ptr<CallbackContext>& ctx, GstWebRTCDataChannel* channel,
            std::string_view label, const char* reason) {
  constexpr std::size_t kLoggedLabel = 64;
  QLOG_WARN(kPeerLogTarget, "data channel refused; closing it",
            log::field("label", label.substr(0, kLoggedLabel)), log::display("reason", reason));
  auto refusal = std::make_shared<PendingRefusal>();
  refusal->ctx = ctx;
  g_signal_connect_data(channel, "on-open", G_CALLBACK(on_refused_open),
                        new std::shared_ptr<PendingRefusal>(refusal), free_refusal,
                        GConnectFlags{});
  // Read after connecting: a channel that opened in between is closed here.
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(channel, "ready-state", &state, nullptr);
  if (state != GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING) close_refused(*refusal, channel);
}

}  // namespace

void advertise_max_message_size(GstSDPMessage* answer) {
  const std::string value = std::to_string(kMaxViewerMessageBytes);
  for (guint m = 0; m < gst_sdp_message_medias_len(answer); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer, m));
    if (g_strcmp0(gst_sdp_media_get_media(media), "application") != 0) continue;
    bool written = false;
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, i);
      if (g_strcmp0(attr->key, "max-message-size") != 0) continue;
      GstSDPAttribute fresh{};
      gst_sdp_attribute_set(&fresh, "max-message-size", value.c_str());
      gst_sdp_media_replace_attribute(media, i, &fresh);
      written = true;
    }
    if (!written) gst_sdp_media_add_attribute(media, "max-message-size", value.c_str());
  }
}

void take_data_channel(const std::shared_ptr<CallbackContext>& ctx, GstWebRTCDataChannel* channel) {
  gchar* raw_label = nullptr;
  g_object_get(channel, "label", &raw_label, nullptr);
  std::string label = raw_label != nullptr ? raw_label : "";
  g_free(raw_label);
  retire_when_closed(ctx, channel);

  const std::optional<ChannelRole> found = role_of(label);
  if (!found) {
    refuse(ctx, channel, label, "unknown label");
    return;
  }
  const ChannelRole role = *found;
  if ((ctx->open_roles.fetch_or(role_bit(role)) & role_bit(role)) != 0) {
    refuse(ctx, channel, label, "a channel of that label is open");
    return;
  }

  // Stored before the open callback exists, so an Opened event always finds
  // the channel in its slot.
  if (role != ChannelRole::Input) {
    auto& slot = role == ChannelRole::Control ? ctx->control : ctx->clipboard;
    slot->store(DataChannel(std::make_shared<DataChannel::Impl>(channel, label, ctx->webrtc)));
  }
  const auto connect = [&](const char* signal, GCallback handler) {
    g_signal_connect_data(channel, signal, handler, new ChannelContext(ctx, role, label),
                          free_channel_context, GConnectFlags{});
  };
  if (role != ChannelRole::Input) {
    // One context for open so that "already open" and the signal share one flag.
    auto* open_ctx = new ChannelContext(ctx, role, label);
    g_signal_connect_data(channel, "on-open", G_CALLBACK(on_channel_open), open_ctx,
                          free_channel_context, GConnectFlags{});
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) queue_opened_once(open_ctx);
  }
  connect("on-close", G_CALLBACK(on_channel_close));
  connect("on-message-string", G_CALLBACK(on_channel_string));
  connect("on-message-data", G_CALLBACK(on_channel_data));
}

}  // namespace quorin::media
