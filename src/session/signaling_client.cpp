#include "session/signaling_client.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace quorin::session {

namespace {

constexpr const char* kTarget = "quorin_agent::session::signaling";

// A hostile room may send megabytes per frame: the log keeps the start of it.
constexpr std::size_t kLoggedBodyBytes = 1024;

std::string logged_body(std::string_view text) {
  if (text.size() <= kLoggedBodyBytes) return std::string(text);
  std::size_t cut = kLoggedBodyBytes;
  // Not inside a UTF-8 sequence: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}… ({} bytes)", text.substr(0, cut), text.size());
}

Task<void> signaling_reader(std::shared_ptr<SignalingSocket> socket, InboundQueue inbound) {
  while (true) {
    SignalingFrame frame = co_await socket->read();
    if (frame.kind == SignalingFrame::Kind::Closed) {
      QLOG_INFO_LIMITED(kTarget, "signaling socket closed by peer",
                        log::display("reason", frame.text.empty() ? "none" : frame.text));
      break;
    }
    if (frame.kind == SignalingFrame::Kind::Error) {
      QLOG_WARN(kTarget, "signaling read error", log::display("error", frame.text));
      break;
    }
    auto message = SignalingInbound::decode(frame.text);
    if (!message) {
      QLOG_WARN(kTarget, "drop unrecognised signaling frame",
                log::display("error", message.error().display()),
                log::field("body", logged_body(frame.text)));
      continue;
    }
    // Waits while the session is behind; a session that has ended takes nothing more.
    if (!co_await inbound.send(std::move(*message))) break;
  }
  inbound.close();  // the session sees the end of the signaling connection
}

Task<void> signaling_writer(std::shared_ptr<SignalingSocket> socket, OutboundQueue outbound) {
  while (auto message = co_await outbound.receive()) {
    auto sent = co_await socket->write_text(to_json(*message));
    if (!sent) {
      QLOG_WARN(kTarget, "signaling write error", log::display("error", sent.error()));
      break;
    }
  }
  outbound.close();  // later sends fail at once
  // The session is over (or the socket broken): leave the room rather than
  // keep the connection open until the service gives up on it.
  co_await socket->close();
}

}  // namespace

void spawn_signaling_tasks(std::shared_ptr<SignalingSocket> socket, InboundQueue inbound,
                           OutboundQueue outbound) {
  auto strand = socket->executor();
  spawn(strand, signaling_reader(socket, std::move(inbound)));
  spawn(strand, signaling_writer(std::move(socket), std::move(outbound)));
}

Task<Result<void>> send_signaling(OutboundQueue outbound, SignalingOutbound message) {
  if (!co_await outbound.send(std::move(message))) {
    co_return fail(AgentError::internal("signaling tx closed"));
  }
  co_return Result<void>();
}

}  // namespace quorin::session
