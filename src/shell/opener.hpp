// Opening a URL or file with the system's default handler, and the scope that
// a page's own open requests must match.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorin::shell {

// The longest text a page may ask to open: far above any address the page
// links to, and a bound on what the scope check reads.
inline constexpr std::size_t kMaxOpenRequestLength = 32 * 1024;

// ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ on texts of at most
// kMaxOpenRequestLength bytes; longer ones are out of scope.
bool open_request_in_scope(std::string_view text);

// A mailto: address keeps only its "subject" and "body" fields (a page must
// not add recipients or attachments through cc, bcc or attach); every other
// text is returned as it is.
std::string without_extra_mailto_fields(std::string_view target);

// A URL (anything with a scheme) or a local path; no scope check. The error is
// the system's description.
Result<void, std::string> open_url_with_default_handler(std::string_view target);

}  // namespace quorin::shell
