/*
 * Checks the update helpers and the heartbeat back-off without a backend, by calling them with
 * fixed inputs. The staging folder and the update channel are read from environment variables,
 * which are shared by the whole process, so those tests restore or clear what they set.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "backend/cert_refresh.hpp"
#include "backend/heartbeat.hpp"
#include "backend/update.hpp"

namespace quorin::backend {
namespace {

TEST(UpdateFileNameTest, LastSegmentOnlyAndNeverAPath) {
  struct Case {
    std::string url;
    std::string name;
  };
  // The name is what follows the last slash or backslash. If that is empty, "." or "..", or
  // contains a colon, the fixed fallback name is used. "..evil" is kept because only the exact dot
  // names are special, and a query or fragment is not cut off: "a.exe?sig=1#f" stays whole.
  const Case cases[] = {
      {"https://cdn/x/setup-1.2.3.exe", "setup-1.2.3.exe"},
      {"https://cdn/x/", "quorin-update.bin"},
      {"", "quorin-update.bin"},
      {"https://cdn/get?file=a\\b.exe", "b.exe"},
      {"https://cdn/a.exe?sig=1#f", "a.exe?sig=1#f"},
      {"https://cdn/x/..", "quorin-update.bin"},
      {"https://cdn/x/.", "quorin-update.bin"},
      {"https://cdn/x\\..", "quorin-update.bin"},
      {"https://cdn/C:evil.exe", "quorin-update.bin"},
      {"https://cdn/x/c:", "quorin-update.bin"},
      {"https://cdn/x/..evil", "..evil"},
      {"plain.msi", "plain.msi"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_file_name(c.url), c.name) << c.url;
  EXPECT_EQ(staged_update_path("/t/quorin-updates", "b.exe"),
            std::filesystem::path("/t/quorin-updates/b.exe"));
}

TEST(StagingFolderTest, UnderTheUsersCache) {
  // An optional keeps an unset variable apart from an empty one. The value is copied because later
  // setenv() calls may invalidate the pointer from getenv().
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto cache = saved("XDG_CACHE_HOME");
  const auto home = saved("HOME");
  ::setenv("HOME", "/home/u", 1);
  ::setenv("XDG_CACHE_HOME", "/var/cache/u", 1);
  EXPECT_EQ(staging_folder(), std::filesystem::path("/var/cache/u/quorin/updates"));
  ::setenv("XDG_CACHE_HOME", "relative/cache", 1);  // not absolute: ignored
  EXPECT_EQ(staging_folder(), std::filesystem::path("/home/u/.cache/quorin/updates"));
  ::unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(staging_folder(), std::filesystem::path("/home/u/.cache/quorin/updates"));
  // The checks above are all EXPECT, so a failing one still reaches this loop. A variable that was
  // unset before is removed again, not left as an empty string.
  for (const auto& [name, value] : {std::pair{"XDG_CACHE_HOME", cache}, std::pair{"HOME", home}}) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
}

TEST(VerifySha256Test, ExactLengthCaseInsensitive) {
  const std::string data = "abc";
  // This is the well-known SHA-256 test value for "abc", so the expected digest does not depend on
  // the code being tested.
  const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = lower;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto bytes = std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  EXPECT_TRUE(verify_sha256(bytes, lower).ok());
  EXPECT_TRUE(verify_sha256(bytes, upper).ok());
  EXPECT_FALSE(verify_sha256(bytes, lower + " ").ok());
  EXPECT_FALSE(verify_sha256(bytes, lower.substr(0, 63)).ok());
  // A digest that is too short gets the same message as a wrong one, with the actual value in
  // lower case.
  auto bad = verify_sha256(bytes, "00");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "sha256 mismatch (expected 00, got " + lower + ")");
}

TEST(UpdateChannelTest, DefaultsToStable) {
  ::unsetenv("QUORIN_UPDATE_CHANNEL");
  EXPECT_EQ(update_channel(), "stable");
  ::setenv("QUORIN_UPDATE_CHANNEL", "beta", 1);
  EXPECT_EQ(update_channel(), "beta");
  ::setenv("QUORIN_UPDATE_CHANNEL", "", 1);
  // Only an unset variable gives the default; an empty value is returned as it is.
  EXPECT_EQ(update_channel(), "");
  ::unsetenv("QUORIN_UPDATE_CHANNEL");
}

TEST(HeartbeatBackoffTest, DoublesUpTo300AndSaturates) {
  std::vector<std::uint64_t> waits;
  std::uint64_t w = 30;
  // Each result is the input of the next call: 30 gives 60, 120 and 240, and then 480 is cut to
  // 300, where it stays.
  for (int i = 0; i < 6; ++i) waits.push_back(w = next_failure_wait(w));
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{60, 120, 240, 300, 300, 300}));
  // Doubling zero gives zero, so a wait of 0 never grows. Values already above the cap come down
  // to 300, and the largest 64-bit value must give the cap although its double does not fit.
  EXPECT_EQ(next_failure_wait(0), 0u);
  EXPECT_EQ(next_failure_wait(600), 300u);
  EXPECT_EQ(next_failure_wait(UINT64_MAX), 300u);
}

}  // namespace
}  // namespace quorin::backend
