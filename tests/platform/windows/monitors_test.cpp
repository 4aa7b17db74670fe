/*
 * Checks monitor enumeration against the system's own metrics and against itself. One test walks a
 * single list and compares sizes, positions and the primary flag; the other repeats the call, then
 * makes it from four threads and compares their results with the first.
 */
#include "platform/monitors.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/windows/win_util.hpp"
#include "test_env.hpp"

namespace quorin::platform {
namespace {

TEST(Monitors, ListsThePrimaryScreen) {
  auto list = enumerate_monitors();
  ASSERT_TRUE(list.ok()) << list.error().display();
  ASSERT_FALSE(list->empty());
  std::size_t primaries = 0;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& m = (*list)[i];
    EXPECT_EQ(m.index, i);
    EXPECT_FALSE(m.name.empty());
    EXPECT_EQ(m.width, m.rect.width);
    EXPECT_EQ(m.height, m.rect.height);
    if (m.is_primary) {
      ++primaries;
      // Windows puts the primary screen's top-left corner at the desktop origin, and SM_CXSCREEN
      // and SM_CYSCREEN measure that screen.
      EXPECT_EQ(m.rect.x, 0);
      EXPECT_EQ(m.rect.y, 0);
      EXPECT_EQ(static_cast<int>(m.width), ::GetSystemMetrics(SM_CXSCREEN));
      EXPECT_EQ(static_cast<int>(m.height), ::GetSystemMetrics(SM_CYSCREEN));
    }
  }
  EXPECT_EQ(primaries, 1u);
  // The X screen the test run started.
  if (auto size = testing::test_setting("QUORIN_TEST_SCREEN")) {
    EXPECT_EQ(std::to_string(list->front().width) + "x" + std::to_string(list->front().height),
              *size);
  }
}

TEST(Monitors, RepeatedAndConcurrentCallsGiveTheSameList) {
  const auto first = enumerate_monitors();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*enumerate_monitors(), *first);
  std::vector<std::vector<MonitorInfo>> seen(4);
  std::vector<std::thread> threads;
  // `seen` has its full size before a thread starts, so the references stay valid and the threads
  // write separate elements without a lock.
  for (auto& slot : seen) {
    threads.emplace_back([&slot] {
      for (int i = 0; i < 20; ++i) slot = *enumerate_monitors();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, *first);
}

}  // namespace
}  // namespace quorin::platform
