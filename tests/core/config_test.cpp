/*
 * Sets environment variables, loads the agent's settings from them and compares the result with
 * the built-in defaults and the expected parsing rules. Loading and URL joining are separate
 * steps: the loader keeps valid text as it stands, and slashes are stripped only when a URL is
 * joined. The environment belongs to the whole process, so each test that loads settings first
 * builds a guard that clears the variables.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorin {
namespace {

class EnvGuard {
 public:
  EnvGuard() {
    for (const char* name : kNames) unsetenv(name);
  }
  ~EnvGuard() {
    for (const char* name : kNames) unsetenv(name);
  }
  // A variable set by a test must be listed here, or its value would reach the tests that run
  // after it.
  static constexpr const char* kNames[] = {"QUORIN_API_BASE_URL", "QUORIN_SITE_URL",
                                           "QUORIN_HEARTBEAT_SECS", "QUORIN_SESSION_POLL_SECS",
                                           "QUORIN_IDENTITY_REFUSAL_SECS"};
};

TEST(ApiConfig, DefaultsWhenUnset) {
  EnvGuard env;
  const auto c = load_api_config();
  EXPECT_EQ(c.api_base_url, default_api_base_url());
  EXPECT_EQ(c.site_url, default_site_url());
  EXPECT_EQ(c.agent_version, "0.2.8");
  EXPECT_EQ(c.heartbeat_secs, 30u);
  EXPECT_EQ(c.session_poll_secs, 3u);
  EXPECT_EQ(c.identity_refusal_secs, 300u);  // five minutes
  EXPECT_EQ(default_api_base_url().substr(0, 8), "https://");
  EXPECT_NE(default_api_base_url().back(), '/');
}

TEST(ApiConfig, HeartbeatPeriodValues) {
  EnvGuard env;
  // A plus sign and leading zeros are read, but a space, a minus or a stray character gives the
  // default of 30. The largest 64-bit value is kept, and one more falls back to 30 instead of
  // wrapping to 0.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"+45", 45},
      {" 45", 30},
      {"45 ", 30},
      {"-5", 30},
      {"+", 30},
      {"", 30},
      {"0", 0},
      {"007", 7},
      {"4x", 30},
      {"++4", 30},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 30},
      {"99999999999999999999999", 30},
  };
  for (const auto& [text, expected] : cases) {
    setenv("QUORIN_HEARTBEAT_SECS", text.c_str(), 1);
    EXPECT_EQ(load_api_config().heartbeat_secs, expected) << "value \"" << text << "\"";
  }
}

TEST(ApiConfig, PollPeriodIsAtLeastOne) {
  EnvGuard env;
  // The lower limit applies only to readable numbers: 0 is raised to 1, while "x" gives the
  // default of 3.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"0", 1}, {"+0", 1}, {"x", 3}, {"5", 5}, {"", 3}};
  for (const auto& [text, expected] : cases) {
    setenv("QUORIN_SESSION_POLL_SECS", text.c_str(), 1);
    EXPECT_EQ(load_api_config().session_poll_secs, expected) << "value \"" << text << "\"";
  }
}

TEST(ApiConfig, TextVariablesAreTakenAsTheyStand) {
  EnvGuard env;
  // Set but empty differs from unset: the base stays empty, so api_url returns the bare path.
  setenv("QUORIN_API_BASE_URL", "", 1);
  setenv("QUORIN_SITE_URL", " https://site.example/// ", 1);
  const auto c = load_api_config();
  EXPECT_EQ(c.api_base_url, "");
  EXPECT_EQ(c.site_url, " https://site.example/// ");
  EXPECT_EQ(c.api_url("/api/x"), "/api/x");
}

TEST(ApiConfig, InvalidUtf8FallsBackToTheDefault) {
  EnvGuard env;
  // The byte 0xFF cannot occur in UTF-8, so the whole value is dropped, not just the bad byte.
  setenv("QUORIN_API_BASE_URL", "https://\xff.example", 1);
  setenv("QUORIN_HEARTBEAT_SECS", "4\xff", 1);
  const auto c = load_api_config();
  EXPECT_EQ(c.api_base_url, default_api_base_url());
  EXPECT_EQ(c.heartbeat_secs, 30u);
}

TEST(ApiConfig, BackendUrlsDropEveryTrailingSlash) {
  ApiConfig c;
  for (const char* base :
       {"https://api.example", "https://api.example/", "https://api.example///"}) {
    c.api_base_url = base;
    EXPECT_EQ(c.api_url("/api/agent/heartbeat"), "https://api.example/api/agent/heartbeat");
  }
  c.site_url = "https://site.example//";
  EXPECT_EQ(c.site_url_for("/connect"), "https://site.example/connect");
}

}  // namespace
}  // namespace quorin
