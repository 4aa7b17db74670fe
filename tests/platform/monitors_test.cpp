// The monitor list on RandR monitors, under a private Xvfb.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/json/write.hpp"
#include "platform/monitors.hpp"
#include "support/xvfb.hpp"

namespace quorin::platform {
namespace {

using testing::Xvfb;

TEST(MonitorsTest, OneScreenIsOneMonitorOfItsSize) {
  auto x = Xvfb::start({.width = 1024, .height = 768});
  ASSERT_TRUE(x) << Xvfb::last_error();
  x->export_display();
  auto monitors = enumerate_monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error().display();
  ASSERT_EQ(monitors->size(), 1u);
  const MonitorInfo& m = (*monitors)[0];
  EXPECT_EQ(m.index, 0u);
  EXPECT_FALSE(m.name.empty());
  EXPECT_EQ(m.width, 1024u);
  EXPECT_EQ(m.height, 768u);
  EXPECT_EQ(m.rect, (MonitorRect{0, 0, 1024, 768}));
  // Xvfb names no primary output: the only monitor is taken as primary.
  EXPECT_TRUE(m.is_primary);
}

TEST(MonitorsTest, WithNoPrimaryNamedTheMonitorAtTheOriginIsPrimary) {
  auto x = Xvfb::start({.width = 3840, .height = 1080});
  ASSERT_TRUE(x) << Xvfb::last_error();
  // B is defined first and lies right of A; neither is marked primary.
  std::string out;
  ASSERT_EQ(x->run_tool({"xrandr", "--setmonitor", "B", "1920/508x1080/286+1920+0", "none"}, &out),
            0)
      << out;
  ASSERT_EQ(x->run_tool({"xrandr", "--setmonitor", "A", "1920/508x1080/286+0+0", "screen"}, &out),
            0)
      << out;
  x->export_display();

  auto monitors = enumerate_monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error().display();
  ASSERT_EQ(monitors->size(), 2u);
  int primaries = 0;
  for (const MonitorInfo& m : *monitors) {
    primaries += m.is_primary ? 1 : 0;
    EXPECT_EQ(m.is_primary, m.rect.x == 0 && m.rect.y == 0) << m.name;
  }
  EXPECT_EQ(primaries, 1);
}

TEST(MonitorsTest, TwoMonitorsAreListedInOrderWithNamesRectanglesAndPrimary) {
  auto x = Xvfb::start({.two_monitors = true});
  ASSERT_TRUE(x) << Xvfb::last_error();
  x->export_display();

  auto monitors = enumerate_monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error().display();
  ASSERT_EQ(monitors->size(), 2u);
  EXPECT_EQ((*monitors)[0].index, 0u);
  EXPECT_EQ((*monitors)[0].name, "A");
  EXPECT_EQ((*monitors)[0].rect, (MonitorRect{0, 0, 1920, 1080}));
  EXPECT_TRUE((*monitors)[0].is_primary);
  EXPECT_EQ((*monitors)[1].index, 1u);
  EXPECT_EQ((*monitors)[1].name, "B");
  EXPECT_EQ((*monitors)[1].width, 1920u);
  EXPECT_EQ((*monitors)[1].height, 1080u);
  EXPECT_EQ((*monitors)[1].rect, (MonitorRect{1920, 0, 1920, 1080}));
  EXPECT_FALSE((*monitors)[1].is_primary);

  // A second call gives the same list, not a longer one.
  auto again = enumerate_monitors();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *monitors);
}

TEST(MonitorsTest, AnUnreachableDisplayIsAnInternalError) {
  ::setenv("DISPLAY", ":9999", 1);
  auto monitors = enumerate_monitors();
  ASSERT_FALSE(monitors.ok());
  EXPECT_EQ(monitors.error().kind(), AgentError::Kind::Internal);
  EXPECT_EQ(monitors.error().display().rfind("internal: cannot open X display :9999", 0), 0u)
      << monitors.error().display();
}

TEST(MonitorsTest, FallbackEntryIsAPrimary1080pMonitor) {
  const MonitorInfo f = fallback_monitor();
  EXPECT_EQ(f.index, 0u);
  EXPECT_EQ(f.name, "primary");
  EXPECT_EQ(f.width, 1920u);
  EXPECT_EQ(f.height, 1080u);
  EXPECT_TRUE(f.is_primary);
}

TEST(MonitorsTest, RectOfAnIndexFallsBackToTheFirstMonitor) {
  std::vector<MonitorInfo> list(2);
  list[0].rect = {0, 0, 800, 600};
  list[1].rect = {800, 0, 1024, 768};
  EXPECT_EQ(monitor_rect_or_first(list, 1), (MonitorRect{800, 0, 1024, 768}));
  EXPECT_EQ(monitor_rect_or_first(list, 0), (MonitorRect{0, 0, 800, 600}));
  EXPECT_EQ(monitor_rect_or_first(list, 99), (MonitorRect{0, 0, 800, 600}));
  EXPECT_EQ(monitor_rect_or_first({}, 0), (MonitorRect{0, 0, 1920, 1080}));
}

TEST(MonitorsTest, JsonFormHasTheFiveKeysInOrder) {
  MonitorInfo m{.index = 1,
                .name = "B",
                .width = 1920,
                .height = 1080,
                .is_primary = false,
                .rect = {1920, 0, 1920, 1080}};
  EXPECT_EQ(json::to_string(m),
            R"({"index":1,"name":"B","width":1920,"height":1080,"isPrimary":false})");
}

}  // namespace
}  // namespace quorin::platform
