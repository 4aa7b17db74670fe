/*
 * Feeds fixed texts to the parsers behind the system information and checks the exact results,
 * including what they return for missing or malformed input. Live readers are checked only for
 * plausible values, because those differ between machines. The Windows helpers work on plain
 * strings, so their rules can be tested on Linux as well.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include "platform/linux/system_info_parse.hpp"
#include "platform/reg_query.hpp"
#include "platform/system_info.hpp"

namespace quorin::platform {
namespace {

using namespace linux_impl;

TEST(OsReleaseTest, ReadsQuotedAndBareValues) {
  const std::string debian =
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "VERSION_ID=\"12\"\n"
      "# comment\n"
      "ID=debian\n";
  // PRETTY_NAME comes first and also contains "NAME=", so the key has to match from the start of
  // the line.
  EXPECT_EQ(os_release_value(debian, "NAME"), "Debian GNU/Linux");
  EXPECT_EQ(os_release_value(debian, "VERSION_ID"), "12");
  EXPECT_EQ(os_release_value(debian, "ID"), "debian");
  EXPECT_EQ(os_release_value(debian, "VERSION_CODENAME"), std::nullopt);
  EXPECT_EQ(os_release_value("NAME='Arch Linux'\n", "NAME"), "Arch Linux");
  // Escaped quotes inside a quoted value lose their backslash, and the last line needs no line
  // feed.
  EXPECT_EQ(os_release_value("NAME=\"a \\\"b\\\"\"", "NAME"), "a \"b\"");
}

TEST(OsVersionTest, JoinsVersionAndKernelRelease) {
  // The kernel release keeps its parentheses even when it stands alone, and "0" is returned only
  // when both parts are missing.
  EXPECT_EQ(os_version_from("12", "6.1.0-18-amd64"), "12 (6.1.0-18-amd64)");
  EXPECT_EQ(os_version_from(std::nullopt, "6.1.0"), "(6.1.0)");
  EXPECT_EQ(os_version_from("12", std::nullopt), "12");
  EXPECT_EQ(os_version_from(std::nullopt, std::nullopt), "0");
  // The live text follows the same form.
  EXPECT_FALSE(os_version_text().empty());
  EXPECT_FALSE(os_name_text().empty());
}

TEST(CpuLoadTest, MeasuresBetweenTwoSamples) {
  // The first sample adds up to 100 + 100 + 700 + 100 = 1000, of which 700 idle and 100 iowait
  // leave 200 busy. The second gives 1200 and 300, so the load is 100 / 200 = 50 percent. The cpu0
  // line must not be added in, or the total would be 1010.
  const auto first = parse_proc_stat("cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n");
  const auto second = parse_proc_stat("cpu  150 0 150 800 100 0 0 0 0 0\n");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->total, 1000u);
  EXPECT_EQ(first->busy, 200u);  // idle and iowait are not busy
  EXPECT_FLOAT_EQ(cpu_load_between(*first, *second), 50.0f);
  // Equal samples would mean dividing zero by zero; the answer is defined as 0 instead.
  EXPECT_FLOAT_EQ(cpu_load_between(*first, *first), 0.0f);  // no time passed
  EXPECT_EQ(parse_proc_stat("intr 1 2 3\n"), std::nullopt);
  // One field that is not a number rejects the whole line rather than giving a partial sum.
  EXPECT_EQ(parse_proc_stat("cpu  1 x 3 4\n"), std::nullopt);
  // The live counters advance.
  const auto live = read_cpu_times();
  ASSERT_TRUE(live.has_value());
  EXPECT_GT(live->total, 0u);
}

TEST(MemoryLoadTest, UsesTotalMinusAvailable) {
  const auto m =
      parse_meminfo("MemTotal:       16000 kB\nMemFree: 1 kB\nMemAvailable:    4000 kB\n");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->total_bytes, 16000u * 1024);
  // (16000 - 4000) / 16000 is 75 percent. The tiny MemFree value is there to expose a calculation
  // based on it, which would come out near 100.
  EXPECT_FLOAT_EQ(memory_load_percent(m), 75.0f);
  EXPECT_FLOAT_EQ(memory_load_percent(std::nullopt), 0.0f);
  // A total of zero gives 0 instead of a division by zero.
  EXPECT_FLOAT_EQ(memory_load_percent(MemoryStatus{0, 0}), 0.0f);
  // Without MemAvailable no load can be worked out, so the parse fails as a whole.
  EXPECT_EQ(parse_meminfo("MemTotal: 1 kB\n"), std::nullopt);
  const float live = memory_load_percent(read_memory_status());
  EXPECT_GT(live, 0.0f);
  EXPECT_LE(live, 100.0f);
}

TEST(UptimeTest, CountsFromBoot) { EXPECT_GT(uptime_millis(), 0u); }

// Confined to one processor (as taskset does), the process is told one; back
// to what it had, the count it had. The encoder sizes its threads by this.
TEST(UsableProcessorsTest, FollowTheProcessAffinity) {
  cpu_set_t had;
  ASSERT_EQ(::sched_getaffinity(0, sizeof had, &had), 0);
  const unsigned before = usable_processors();
  EXPECT_EQ(before, static_cast<unsigned>(CPU_COUNT(&had)));
  // Takes a processor the process may already use; processor 0 might lie outside its set, and
  // sched_setaffinity could then fail.
  int first = 0;
  while (!CPU_ISSET(first, &had)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usable_processors(), 1u);
  // Affinity outlives the test, so it is restored for those that follow. The check after it also
  // shows that the count is read afresh and not remembered from an earlier call.
  ASSERT_EQ(::sched_setaffinity(0, sizeof had, &had), 0);
  EXPECT_EQ(usable_processors(), before);
}

TEST(MachineIdTest, TakesTheFirstLineTrimmed) {
  EXPECT_EQ(parse_machine_id("0123abcd\n"), "0123abcd");
  // A first line that is blank after trimming counts as no id, not as an empty one.
  EXPECT_EQ(parse_machine_id("\n"), std::nullopt);
  EXPECT_EQ(parse_machine_id(""), std::nullopt);
}

TEST(RegQueryTest, ReadsTheGuidOfTheFirstMachineGuidLine) {
  struct Case {
    const char* name;
    std::string output;
    std::string guid;
  };
  // The type column is not required, as the "unicode blanks" case shows: there, wide and no-break
  // spaces separate and trim the value while the accented letter survives. A byte that is not
  // valid UTF-8 becomes U+FFFD, and output without the line gives "unknown".
  const Case cases[] = {
      {"usual output",
       "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
       "    MachineGuid    REG_SZ    4c4c4544-0042-3510-8052-b4c04f4e4d32\r\n\r\n",
       "4c4c4544-0042-3510-8052-b4c04f4e4d32"},
      {"two lines name it", "MachineGuid REG_SZ first\nMachineGuid REG_SZ second\n", "first"},
      {"no final line feed", "  MachineGuid  REG_SZ  abc", "abc"},
      {"no such line", "ERROR: The system was unable to find the specified registry key\r\n",
       "unknown"},
      {"empty", "", "unknown"},
      {"unicode blanks", "MachineGuid\xE3\x80\x80guid-\xC3\xA9\xC2\xA0\n", "guid-\xC3\xA9"},
      {"invalid utf-8 replaced", "MachineGuid REG_SZ ab\xFF\n", "ab\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(machine_guid_from_reg_output(c.output), c.guid) << c.name;
  }
}

TEST(WindowsVersionTest, Build22000AndLaterIsWindows11) {
  // Windows 11 still reports major version 10, so the build number decides: 22000 is the first
  // that gives "11", while 19045 stays "10".
  EXPECT_EQ(windows_version_text("22631", 10u), "11 (22631)");
  EXPECT_EQ(windows_version_text("22000", 10u), "11 (22000)");
  EXPECT_EQ(windows_version_text("19045", 10u), "10 (19045)");
  EXPECT_EQ(windows_version_text(std::nullopt, 10u), "10 ()");
  EXPECT_EQ(windows_version_text("19045", std::nullopt), "0 (19045)");
  // The build must be a number as a whole; "22000a" does not pass for 22000 and keeps the major
  // version given. It is still shown unchanged in the parentheses.
  EXPECT_EQ(windows_version_text("22000a", 10u), "10 (22000a)");
}

TEST(HostTest, LiveValuesArePresent) {
  EXPECT_TRUE(read_host_name().has_value());
  EXPECT_NE(machine_guid(), "");
  EXPECT_FALSE(temp_folder().empty());
}

}  // namespace
}  // namespace quorin::platform
