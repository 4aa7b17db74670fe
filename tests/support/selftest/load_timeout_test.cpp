#include "support/load_timeout.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace quorin::testing {
namespace {

using namespace std::chrono_literals;

TEST(LoadTimeout, ScalesWithTheLoadPerCoreWithinBounds) {
  const double f = load_factor();
  EXPECT_GE(f, 1.0);
  EXPECT_LE(f, 8.0);
  std::ifstream in("/proc/loadavg");
  double one_minute = 0;
  ASSERT_TRUE(in >> one_minute) << "/proc/loadavg unreadable";
  const double per_core = one_minute / static_cast<double>(usable_processors());
  // The load moves between the two reads; the factor follows it loosely.
  if (per_core <= 1.0) EXPECT_LT(f, 1.5);
  if (per_core >= 8.0) EXPECT_GT(f, 6.0);
  const auto scaled = load_scaled(1000ms);
  EXPECT_GE(scaled, 1000ms);
  EXPECT_LE(scaled, 8000ms);
}

// Pinned to one processor (as taskset pins a run), the factor counts the load
// against that one.
TEST(LoadTimeout, CountsOnlyTheProcessorsThisProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const long usable = usable_processors();
  std::ifstream in("/proc/loadavg");
  double one_minute = 0;
  in >> one_minute;
  const double f = load_factor();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usable, 1);
  EXPECT_NEAR(f, std::clamp(one_minute, 1.0, 8.0), 0.5);
}

}  // namespace
}  // namespace quorin::testing
