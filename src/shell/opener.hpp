// Opening a URL or file with the system's default handler, and the scope that
// a page's own open requests must match.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorin::shell {

// ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
bool open_request_in_scope(std::string_view text);

// A URL (anything with a scheme) or a local path; no scope check. The error is
// the system's description.
Result<void, std::string> open_url_with_default_handler(std::string_view target);

}  // namespace quorin::shell
