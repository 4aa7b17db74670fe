// The URL a session's signaling socket connects to: the session's signaling URL
// with the agent's query pairs appended, form-urlencoded, after any query the URL
// already carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quorin::session {

// application/x-www-form-urlencoded: a space becomes '+', every byte but
// A-Z a-z 0-9 * - . _ is percent-encoded (upper-case hex).
std::string form_urlencode(std::string_view text);

// Appends resumeToken (when `connect_token` is present, also when empty), token
// (when `device_jwt` is not empty), role=device and sessionId, in that order.
// A text that is not an absolute URL fails with
// Internal "invalid signaling url: {url} ({parser error})".
Result<std::string> build_signaling_url(std::string_view signaling_url,
                                        const std::optional<std::string>& connect_token,
                                        std::string_view device_jwt, std::string_view session_id);

}  // namespace quorin::session
