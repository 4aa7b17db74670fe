/*
 * Converts configured ICE server entries into the URLs the WebRTC stack takes. Each URL is split
 * and checked by parse_ice_url and then rebuilt from its parsed parts, never passed through as
 * written, with the entry's credentials encoded into TURN URLs. The first URL that fails ends the
 * conversion, so a caller gets the complete set or an error, not a partial list.
 */
#include "media/ice.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <string_view>

#include "core/error.hpp"

namespace quorin::media {
namespace {

AgentError build_error(std::string_view what) {
  return AgentError::internal(fmt::format("new_peer_connection: {}", what));
}

struct ParsedUrl {
  std::string scheme;  // stun, turn, turns
  std::string host;    // brackets kept for IPv6
  std::uint16_t port = 0;
  std::string transport;  // empty, "udp" or "tcp"
};

// Checks characters only, not whether the address is well formed. Outside brackets it refuses ':',
// '@', '/' and '?', which would shift the parts of the rebuilt URL.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    }
    return true;
  }
  for (char c : host) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) {
      return false;
    }
  }
  return true;
}

// RFC 7064 / 7065 URLs: scheme ":" host [":" port] ["?transport=" udp|tcp].
Result<ParsedUrl> parse_ice_url(std::string_view url) {
  const auto bad = [&] { return fail(build_error("invalid ICE server URL")); };
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return bad();
  ParsedUrl out;
  out.scheme = std::string(url.substr(0, colon));
  // Every later comparison, here and in to_stack_ice_servers, relies on a lower-case scheme:
  // "TURN:h" is taken as "turn".
  for (char& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.scheme != "stun" && out.scheme != "stuns" && out.scheme != "turn" &&
      out.scheme != "turns") {
    return bad();
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);  // tolerated, as browsers do
  std::string_view query;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // The second test catches a bare trailing '?', which leaves the query empty: "turn:h?" comes in
  // here and is refused instead of passing as a URL without a transport. A STUN URL with any query
  // is refused too.
  if (!query.empty() || url.find('?') != std::string_view::npos) {
    if (!out.scheme.starts_with("turn")) return bad();
    if (query == "transport=udp") {
      out.transport = "udp";
    } else if (query == "transport=tcp") {
      out.transport = "tcp";
    } else {
      return bad();
    }
  }
  std::string_view host = rest;
  std::string_view port;
  // A bracketed host is cut at its ']' first, because the colons inside an IPv6 address must not
  // be taken for the port separator. Only ":port" may follow the bracket.
  if (rest.starts_with('[')) {
    const std::size_t end = rest.find(']');
    if (end == std::string_view::npos) return bad();
    host = rest.substr(0, end + 1);
    std::string_view after = rest.substr(end + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad();
      port = after.substr(1);
      if (port.empty()) return bad();
    }
  } else if (const std::size_t c = rest.rfind(':'); c != std::string_view::npos) {
    // Splitting at the last colon makes an IPv6 address without brackets fail: "fe80::1" gives
    // host "fe80:" and port "1", and valid_host refuses the colon left in the host.
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
    if (port.empty()) return bad();
  }
  if (!valid_host(host)) return bad();
  out.host = std::string(host);
  if (port.empty()) {
    // The standard ports apply: 5349 for the TLS schemes, 3478 for the others.
    out.port = out.scheme == "turns" || out.scheme == "stuns" ? 5349 : 3478;
  } else {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number must use up the whole text: "3478x" stops at the x and is refused, as are a sign,
    // 0 and 65536.
    if (ec != std::errc{} || ptr != port.data() + port.size() || value == 0 || value > 65535) {
      return bad();
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

// Percent-encodes everything but RFC 3986 unreserved characters, so that a
// credential cannot change where the URL points.
std::string encode_userinfo(std::string_view text) {
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values. "a:b@"
  // becomes "a%3Ab%40"; a '%' becomes "%25", so text that is already encoded gets encoded a second
  // time.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

Result<StackIceServers> to_stack_ice_servers(std::span<const IceServerEntry> servers) {
  StackIceServers out;
  for (const IceServerEntry& entry : servers) {
    for (const std::string& url : entry.urls) {
      QUORIN_TRY_ASSIGN(ParsedUrl parsed, parse_ice_url(url));
      // The parser accepts stuns as a valid scheme so that it gets this more telling error.
      if (parsed.scheme == "stuns") {
        return fail(build_error("STUN over TLS (stuns) is not supported by the WebRTC stack"));
      }
      if (parsed.scheme == "stun") {
        std::string stun = fmt::format("stun://{}:{}", parsed.host, parsed.port);
        // The first STUN URL across all entries wins. Later ones are reported in ignored_stun and
        // do not fail the conversion.
        if (out.stun_server) {
          out.ignored_stun.push_back(std::move(stun));
        } else {
          out.stun_server = std::move(stun);
        }
        continue;
      }
      // Only absence is refused: a username or credential that is present but empty passes.
      if (!entry.username || !entry.credential) {
        return fail(build_error("TURN server requires a username and a credential"));
      }
      std::string turn =
          fmt::format("{}://{}:{}@{}:{}", parsed.scheme, encode_userinfo(*entry.username),
                      encode_userinfo(*entry.credential), parsed.host, parsed.port);
      if (!parsed.transport.empty()) turn += "?transport=" + parsed.transport;
      out.turn_servers.push_back(std::move(turn));
    }
  }
  return out;
}

}  // namespace quorin::media
