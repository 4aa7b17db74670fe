#include "remote_control/clipboard_forward.hpp"

#include <boost/asio/steady_timer.hpp>

#include "core/json/write.hpp"
#include "core/log.hpp"
#include "platform/clipboard.hpp"

namespace quorin::remote_control {
namespace {

constexpr std::string_view kLogTarget = "quorin_agent::clipboard";

// The text on the clipboard, or none (no text, or it could not be read; the
// clipboard layer logs its own failures).
Task<std::optional<std::string>> read_text(const ClipboardReader& read) {
  co_return co_await run_blocking([&read]() -> std::optional<std::string> {
    auto result = read ? read() : platform::read_clipboard_text();
    if (!result.ok()) return std::nullopt;
    return std::move(result).value();
  });
}

enum class Sent : std::uint8_t { Done, Skipped, ChannelClosed };

// Sends under the slot's lock, so that messages from several forwarders go out whole.
Task<Sent> send_text(media::DataChannelSlot& slot, const std::string& text) {
  auto guard = co_await slot.send_lock().lock();
  auto channel = slot.current();
  if (!channel) co_return Sent::Skipped;  // not open (any more): this change is dropped
  const std::string message = clipboard_message(text);
  auto sent = channel->send_text(message);
  if (sent.ok()) co_return Sent::Done;
  const media::SendError& error = sent.error();
  switch (error.kind) {
    case media::SendFailure::TooLarge:
      QLOG_WARN(kLogTarget, "clipboard text too large for one data-channel message; not sent",
                log::field("bytes", message.size()),
                log::field("limit", channel->max_message_size()));
      co_return Sent::Skipped;
    case media::SendFailure::Closed:
      QLOG_DEBUG(kLogTarget, "clipboard forwarder ends: channel closed",
                 log::error(AgentError::internal("clipboard send: " + error.text)));
      co_return Sent::ChannelClosed;
    case media::SendFailure::Other:
      break;
  }
  QLOG_WARN(kLogTarget, "clipboard send failed",
            log::error(AgentError::internal("clipboard send: " + error.text)));
  co_return Sent::Skipped;
}

}  // namespace

std::string clipboard_message(std::string_view text) {
  std::string out = "{\"text\":";
  json::write_string(out, text);
  out += ",\"type\":\"clipboard\"}";
  return out;
}

Task<void> clipboard_forward_loop(media::SessionPeer peer, ClipboardForwardOptions options) {
  const std::shared_ptr<media::DataChannelSlot> slot = peer.clipboard_channel;
  QLOG_DEBUG(kLogTarget, "clipboard forwarder started",
             log::field("period_ms", static_cast<std::int64_t>(options.period.count())));
  // The text found at the start is the baseline; only later changes are sent.
  std::string last = (co_await read_text(options.read)).value_or(std::string());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (true) {
    next += options.period;
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (slot->is_closed()) co_return;
    // No text (nothing copied yet, or an image): nothing to send this time.
    std::optional<std::string> text = co_await read_text(options.read);
    if (!text || *text == last) continue;
    last = *text;
    if (co_await send_text(*slot, last) == Sent::ChannelClosed) co_return;
  }
}

}  // namespace quorin::remote_control
