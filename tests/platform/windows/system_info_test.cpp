/*
 * Compares host, version, load, uptime and random-byte queries with a second source where there is
 * one, and with plain bounds where there is none. The registry helper reads the expected build
 * number and machine GUID directly, so those tests do not depend on the code they check. Load and
 * uptime take two readings with work or sleep in between and judge the difference.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "core/utf8.hpp"
#include "platform/system_info.hpp"
#include "platform/windows/system_random.hpp"
#include "platform/windows/win_util.hpp"
#include "test_env.hpp"

namespace quorin::platform {
namespace {

std::string lower(std::string s) {
  // The unsigned char parameter matters: `tolower` is undefined for negative values, which bytes
  // of non-ASCII names can be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Reads a REG_SZ value under HKEY_LOCAL_MACHINE. A missing value, another type or text that does
// not fit in 256 wide characters with its terminator gives nullopt.
std::optional<std::wstring> registry_text(const wchar_t* key, const wchar_t* value) {
  wchar_t buffer[256] = {};
  // The size is passed in bytes, not characters.
  DWORD bytes = sizeof buffer;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, buffer, &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

TEST(HostName, IsTheMachinesDnsName) {
  const auto name = read_host_name();
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->empty());
  EXPECT_TRUE(is_valid_utf8(*name));
  // Under Wine the computer's name is the Linux host's.
  if (auto expected = testing::test_setting("QUORIN_TEST_HOST_NAME")) {
    EXPECT_EQ(lower(*name), lower(*expected));
  }
}

TEST(OsText, NameAndVersionFollowTheRegistry) {
  EXPECT_EQ(os_name_text(), "Windows");
  const std::string version = os_version_text();
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+ \(\d*\))"))) << version;
  const auto build =
      registry_text(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"CurrentBuildNumber");
  ASSERT_TRUE(build.has_value());
  const std::string build_text = windows_impl::from_wide_lossy(*build);
  // For a version such as "10 (19045)" the text after the bracket is "19045)", hence the closing
  // bracket added to the registry's build number.
  EXPECT_EQ(version.substr(version.find('(') + 1), build_text + ')');
}

TEST(MachineGuid, RealRegToolOutputGivesTheRegistryValue) {
  const auto expected = registry_text(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid");
  ASSERT_TRUE(expected.has_value()) << "no MachineGuid in this registry";
  EXPECT_EQ(machine_guid(), windows_impl::from_wide_lossy(*expected));
}

TEST(MachineGuid, ConcurrentQueriesEachGetTheirOwnOutput) {
  const std::string expected = machine_guid();
  // "unknown" must be ruled out first, or four failed queries would agree with a failed baseline
  // and pass.
  ASSERT_NE(expected, "unknown");
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = machine_guid(); });
  for (auto& t : threads) t.join();
  for (const auto& guid : seen) EXPECT_EQ(guid, expected);
}

TEST(Load, MemoryStatusIsConsistent) {
  const auto status = read_memory_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_GT(status->total_bytes, 0u);
  EXPECT_LE(status->available_bytes, status->total_bytes);
  const float load = memory_load_percent(status);
  EXPECT_GE(load, 0.0f);
  EXPECT_LE(load, 100.0f);
  EXPECT_EQ(memory_load_percent(std::nullopt), 0.0f);
}

TEST(Load, ProcessorLoadComesFromTwoSamples) {
  const auto first = read_cpu_times();
  ASSERT_TRUE(first.has_value());
  // Keep one processor busy so that the second sample has moved on.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
  // Volatile keeps the compiler from dropping the additions as unused work.
  volatile std::uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  const auto second = read_cpu_times();
  ASSERT_TRUE(second.has_value());
  // Total time has to grow, since the percentage is taken over its difference; busy time may stand
  // still between samples.
  EXPECT_GT(second->total, first->total);
  EXPECT_GE(second->busy, first->busy);
  const float load = cpu_load_between(*first, *second);
  EXPECT_GT(load, 0.0f);
  EXPECT_LE(load, 100.0f);
  // The same sample twice is no measurement: no load, not 100 %.
  EXPECT_EQ(cpu_load_between(*second, *second), 0.0f);
}

TEST(Uptime, CountsMillisecondsForward) {
  const auto a = uptime_millis();
  // Well over the tick's granularity: under Wine on a loaded machine the tick
  // count is refreshed late, and 20 ms of sleep once read as 9.
  ::Sleep(50);
  const auto b = uptime_millis();
  EXPECT_GT(a, 0u);
  EXPECT_GE(b - a, 10u);
  EXPECT_LT(b - a, 5000u);
}

TEST(TempFolder, IsAnExistingFolder) {
  const auto folder = temp_folder();
  EXPECT_FALSE(folder.empty());
  EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder.string();
}

TEST(SystemRandom, FillsWithFreshBytes) {
  std::array<std::uint8_t, 32> a{}, b{};
  windows_impl::fill_system_random(a);
  windows_impl::fill_system_random(b);
  EXPECT_NE(a, b);
  // An untouched buffer would still be zero. For random bytes, either comparison fails with a
  // chance of 1 in 2^256.
  EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));
}

}  // namespace
}  // namespace quorin::platform
