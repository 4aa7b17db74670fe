/*
 * Builds the connect URL by text: the given URL is parsed, its encoded query is taken as it
 * stands, escaped pairs are added behind it, and the whole is set back at once.
 */
#include "session/signaling_url.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace quorin::session {

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The shift and mask below need an unsigned byte; a negative char would index before kHex. The
    // UTF-8 bytes C3 A9 become "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Result<std::string> build_signaling_url(std::string_view signaling_url,
                                        const std::optional<std::string>& connect_token,
                                        std::string_view device_jwt, std::string_view session_id) {
  auto parsed = boost::urls::parse_uri(signaling_url);
  if (!parsed) {
    return fail(AgentError::internal(
        fmt::format("invalid signaling url: {} ({})", signaling_url, parsed.error().message())));
  }
  boost::urls::url url(*parsed);
  // Kept in encoded form, so existing escapes are not escaped a second time. With "a=1" present, a
  // token "x y" and session "s/1" and no resume token, the result is
  // "a=1&token=x+y&role=device&sessionId=s%2F1".
  std::string query = url.has_query() ? std::string(url.encoded_query()) : std::string();
  auto append = [&query](std::string_view key, std::string_view value) {
    if (!query.empty()) query.push_back('&');
    query += form_urlencode(key);
    query.push_back('=');
    query += form_urlencode(value);
  };
  if (connect_token) append("resumeToken", *connect_token);
  if (!device_jwt.empty()) append("token", device_jwt);
  append("role", "device");
  append("sessionId", session_id);
  url.set_encoded_query(query);
  return std::string(url.buffer());
}

}  // namespace quorin::session
