#include "support/load_timeout.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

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
  const double per_core = one_minute / static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));
  // The load moves between the two reads; the factor follows it loosely.
  if (per_core <= 1.0) EXPECT_LT(f, 1.5);
  if (per_core >= 8.0) EXPECT_GT(f, 6.0);
  const auto scaled = load_scaled(1000ms);
  EXPECT_GE(scaled, 1000ms);
  EXPECT_LE(scaled, 8000ms);
}

}  // namespace
}  // namespace quorin::testing
