// ApiConfig: where the backend and the web site are, which version the agent
// reports, and how often it beats and polls. Read from the environment at every
// use; unusable values fall back to the defaults, so loading cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorin {

inline constexpr std::string_view kAgentVersion = "0.2.8";

struct ApiConfig {
  std::string api_base_url;
  std::string site_url;
  std::string agent_version;
  std::uint64_t heartbeat_secs = 30;
  std::uint64_t session_poll_secs = 3;
  // How long the backend must keep refusing this computer's identity before a
  // fresh one is enrolled (QUORIN_IDENTITY_REFUSAL_SECS; tests shorten it).
  std::uint64_t identity_refusal_secs = 300;

  // `api_base_url` with every trailing '/' removed, followed by `path`.
  std::string api_url(std::string_view path) const;
  std::string site_url_for(std::string_view path) const;
};

// The built-in origins (settings of the build).
std::string_view default_api_base_url();
std::string_view default_site_url();

ApiConfig load_api_config();

// An unsigned 64-bit decimal: one optional leading '+', then one or more ASCII
// digits and nothing else. Exposed for tests.
std::optional<std::uint64_t> parse_u64_setting(std::string_view text);

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// `base` with every trailing '/' removed.
std::string_view trim_trailing_slashes(std::string_view base);

}  // namespace quorin
