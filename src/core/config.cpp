/*
 * Builds the agent's configuration from environment variables, with compiled-in defaults for what
 * is unset or unusable. Text passes a UTF-8 check first, and numbers are then parsed strictly from
 * that text, so a bad number falls back silently instead of stopping the start. The URL helpers
 * join a configured base with a path.
 */
#include "core/config.hpp"

#include <cstdlib>
#include <limits>

#include "core/utf8.hpp"

#ifndef QUORIN_DEFAULT_API_BASE_URL
#define QUORIN_DEFAULT_API_BASE_URL "https://api.quorin.app"
#endif
#ifndef QUORIN_DEFAULT_SITE_URL
#define QUORIN_DEFAULT_SITE_URL "https://quorin.app"
#endif

namespace quorin {

std::string_view default_api_base_url() { return QUORIN_DEFAULT_API_BASE_URL; }
std::string_view default_site_url() { return QUORIN_DEFAULT_SITE_URL; }

std::string_view trim_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

// Trailing slashes of the base are dropped but none is inserted, so the path must bring its own:
// "base//" and "/v1" give "base/v1".
std::string ApiConfig::api_url(std::string_view path) const {
  std::string url(trim_trailing_slashes(api_base_url));
  url += path;
  return url;
}

std::string ApiConfig::site_url_for(std::string_view path) const {
  std::string url(trim_trailing_slashes(site_url));
  url += path;
  return url;
}

// An empty variable counts as set and yields an empty string, not nullopt.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::uint64_t> parse_u64_setting(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, digit 5 gives exactly
    // the 64-bit maximum and passes, while digit 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const auto text = env_text(name);
  if (!text) return fallback;
  return parse_u64_setting(*text).value_or(fallback);
}
}  // namespace

ApiConfig load_api_config() {
  ApiConfig config;
  config.api_base_url =
      env_text("QUORIN_API_BASE_URL").value_or(std::string(default_api_base_url()));
  config.site_url = env_text("QUORIN_SITE_URL").value_or(std::string(default_site_url()));
  config.agent_version = std::string(kAgentVersion);
  config.heartbeat_secs = env_number("QUORIN_HEARTBEAT_SECS", 30);
  config.session_poll_secs = env_number("QUORIN_SESSION_POLL_SECS", 3);
  // A poll interval of zero is raised to one second; the other two intervals keep a zero as given.
  if (config.session_poll_secs == 0) config.session_poll_secs = 1;
  config.identity_refusal_secs = env_number("QUORIN_IDENTITY_REFUSAL_SECS", 300);
  return config;
}

}  // namespace quorin
