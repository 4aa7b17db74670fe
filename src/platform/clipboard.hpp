// Clipboard text (UTF-8). Only text travels; other clipboard formats are
// neither read nor written.
//
// Both operations block for a short while (a read waits for the clipboard's
// owner to answer, at most about a second): call them through run_blocking.
// Failures are also logged at DEBUG ("clipboard get_text failed" /
// "clipboard set_text failed", target quorin_agent::clipboard).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/result.hpp"

namespace quorin::platform {

// The clipboard's text, std::nullopt when it holds no text (empty after
// start-up, or something else was copied), or an error when it could not be
// read. The text ends at its first NUL character; invalid UTF-8 from another
// program is repaired with U+FFFD.
AgentResult<std::optional<std::string>> read_clipboard_text();

// Makes `text` the clipboard's text (the empty text included). The agent keeps
// serving it to other programs until one of them copies something else.
AgentResult<void> write_clipboard_text(std::string_view text);

}  // namespace quorin::platform
