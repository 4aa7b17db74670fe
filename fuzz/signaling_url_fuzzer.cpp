// The signaling URL of a session: the poll's rewriting onto ws(s) and the
// query the agent appends. Input: api base, '\n', signaling URL, '\n', token.
#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "session/session_params.hpp"
#include "session/signaling_url.hpp"

namespace {
std::string_view next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  return line;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace session = quorin::session;
  std::string_view text = quorin::fuzz::as_text(data, size);
  const std::string_view base = next_line(text);
  const std::string_view url = next_line(text);
  const std::string_view token = next_line(text);
  const std::string ws = session::signaling_ws_url(base, url);
  auto built = session::build_signaling_url(ws, std::optional<std::string>(token), token, "s-1");
  if (built) {
    // Whatever the token holds, it stays inside its query value.
    QUORIN_FUZZ_CHECK(built->find(' ') == std::string::npos || ws.find(' ') != std::string::npos);
  }
  const std::string encoded = session::form_urlencode(token);
  for (const char c : encoded) {
    QUORIN_FUZZ_CHECK(c != '&' && c != '=' && c != '#' && c != ' ' && c != '\n');
  }
  return 0;
}
