// What a window on an outside page (the operator's site) may load itself: the
// address the shell gave it, pages of that address's origin, and empty frames.
// Anything else is another site's, which the user's own browser opens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorin::shell {

// The origin of an absolute URL as a browser compares origins: scheme, host and
// port, scheme and host lower-cased, the scheme's default port dropped
// ("https://Site.example:443/x" → "https://site.example"); a blob: URL has the
// origin of the URL inside it. None for URLs without a host (data:, about:)
// and for file: URLs.
std::optional<std::string> url_origin(std::string_view url);

// Whether a window that the shell gave `address` may load `target` in itself:
// `target` is `address`, "about:blank" or "about:srcdoc", or has the origin of
// `address`.
bool navigation_in_scope(std::string_view address, std::string_view target);

}  // namespace quorin::shell
