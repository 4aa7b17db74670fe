/*
 * Decides whether a window may load a target by reducing both URLs to their origins and comparing
 * these, after letting exact matches and empty frames through.
 */
#include "shell/navigation_scope.hpp"

#include <boost/url/parse.hpp>

namespace quorin::shell {

namespace {

// Changes ASCII letters only, whatever the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return {};
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  std::string scheme = lower(parsed->scheme());
  if (scheme == "blob") {
    // blob:https://site.example/uuid has the origin of the page that made it;
    // one of any other inner scheme has none (as in browsers).
    parsed = boost::urls::parse_uri(parsed->encoded_path());
    if (!parsed) return std::nullopt;
    scheme = lower(parsed->scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
  }
  if (scheme == "file" || !parsed->has_authority() || parsed->encoded_host().empty()) {
    return std::nullopt;
  }
  std::string origin = scheme + "://" + lower(parsed->encoded_host());
  const std::string_view port = parsed->port();
  if (!port.empty() && port != default_port(scheme)) {
    origin += ':';
    origin += port;
  }
  return origin;
}

bool navigation_in_scope(std::string_view address, std::string_view target) {
  if (target == address || target == "about:blank" || target == "about:srcdoc") return true;
  const auto own = url_origin(address);
  // The test of own comes first because two empty optionals compare equal: without it, an address
  // that has no origin would admit every target that has none, such as a data: URL.
  return own && url_origin(target) == own;
}

}  // namespace quorin::shell
