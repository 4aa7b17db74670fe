// The clipboard forwarder: sends the local clipboard's text to the viewer on
// the "clipboard" data channel whenever it changes, checking once a second.
//
// Started by the session's event loop at every opening of the channel:
//   spawn(ex, clipboard_forward_loop(peer));
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "media/peer.hpp"

namespace quorin::remote_control {

// Reads the local clipboard's text: none when it holds no text. Blocking.
using ClipboardReader = std::function<AgentResult<std::optional<std::string>>()>;

struct ClipboardForwardOptions {
  std::chrono::milliseconds period{1000};
  ClipboardReader read;  // empty: the platform clipboard
};

// The message sent for `text`: {"text":"...","type":"clipboard"}.
std::string clipboard_message(std::string_view text);

// Runs until the peer connection has ended (its "clipboard" slot is closed) or
// a send fails because the channel is closed. A clipboard without text, a read
// failure and a text too large for one message are skipped; forwarding goes on.
Task<void> clipboard_forward_loop(media::SessionPeer peer, ClipboardForwardOptions options = {});

}  // namespace quorin::remote_control
