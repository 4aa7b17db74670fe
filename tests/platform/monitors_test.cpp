// The monitor list on RandR monitors, under a private Xvfb.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core/json/write.hpp"
#include "core/runtime.hpp"
#include "platform/capture.hpp"
#include "platform/monitors.hpp"
#include "support/xvfb.hpp"

namespace quorin::platform {
namespace {

using testing::Xvfb;

// Monitor enumeration is checked against Xvfb screens of known layout, and the functions that look
// up, identify and print monitors against lists made by hand, which need no server. A server test
// must export the display before it enumerates. One test also captures a frame, to tie index 0 of
// the list to the monitor that the capturer shows. In this first one the expected rectangle is the
// whole screen.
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

// The server lists B first, and names no primary: A, at the origin, is the
// primary and comes first, and index 0, where a session starts, captures it.
TEST(MonitorsTest, WithNoPrimaryNamedTheMonitorAtTheOriginIsPrimaryAndListedFirst) {
  auto x = Xvfb::start({.width = 3840, .height = 1080});
  ASSERT_TRUE(x) << Xvfb::last_error();
  // B is defined first and lies right of A; neither is marked primary.
  std::string out;
  // The geometry gives each side as pixels/millimetres, then the offset: 1920 by 1080 pixels at x
  // = 1920, the right half of the 3840 wide screen. "none" means that no output belongs to it.
  ASSERT_EQ(x->run_tool({"xrandr", "--setmonitor", "B", "1920/508x1080/286+1920+0", "none"}, &out),
            0)
      << out;
  // A takes the output "screen", which replaces the monitor the server would otherwise list for
  // that output. This leaves two monitors and not three.
  ASSERT_EQ(x->run_tool({"xrandr", "--setmonitor", "A", "1920/508x1080/286+0+0", "screen"}, &out),
            0)
      << out;
  ASSERT_EQ(x->run_tool({"xrandr", "--listmonitors"}, &out), 0);
  // Checks the premise: if the server listed A first, the order expected below would prove nothing
  // about sorting.
  ASSERT_LT(out.find(" B "), out.find(" A ")) << "the server lists B first: " << out;
  x->export_display();
  // Each half gets its own colour, so a single captured pixel tells which monitor it came from.
  ASSERT_TRUE(x->fill(0, 0, 1920, 1080, 0x20c040));
  ASSERT_TRUE(x->fill(1920, 0, 1920, 1080, 0xc02020));

  auto monitors = enumerate_monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error().display();
  ASSERT_EQ(monitors->size(), 2u);
  int primaries = 0;
  for (const MonitorInfo& m : *monitors) {
    primaries += m.is_primary ? 1 : 0;
    // Primary must hold for the monitor at the origin and for no other; the count below also rules
    // out a list with none.
    EXPECT_EQ(m.is_primary, m.rect.x == 0 && m.rect.y == 0) << m.name;
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ((*monitors)[0].name, "A");
  EXPECT_EQ((*monitors)[0].index, 0u);
  EXPECT_TRUE((*monitors)[0].is_primary);
  EXPECT_EQ((*monitors)[1].name, "B");
  EXPECT_EQ((*monitors)[1].index, 1u);

  // The capturer's index 0 is the same monitor.
  Runtime rt{2, 2};
  auto capturer = make_screen_capturer();
  ASSERT_TRUE(capturer.ok());
  // The leading 0 is the monitor index under test.
  ASSERT_TRUE(rt.block_on((*capturer)->start(CaptureConfig{0, 1920, 1080, 30})).ok());
  // The capturer is passed as a parameter because a coroutine copies its parameters into its own
  // frame, while a lambda's captures stay in the lambda object.
  auto frame = rt.block_on(
      [](ScreenCapturer* c) -> Task<std::optional<Result<CapturedFrame, CaptureError>>> {
        co_return co_await c->next_frame();
      }(capturer->get()));
  // Two things can be missing: the optional may be empty, or it may hold an error. Both are ruled
  // out before the bytes are read.
  ASSERT_TRUE(frame && frame->ok());
  const std::uint8_t* pixel = (*frame)->bytes().data();
  // The bytes lie in the order blue, green, red: 40, c0, 20 give 0x20c040. Monitor B would give
  // 0xc02020.
  EXPECT_EQ((std::uint32_t{pixel[2]} << 16) | (std::uint32_t{pixel[1]} << 8) | pixel[0], 0x20c040u)
      << "index 0 shows A";
  (void)rt.block_on((*capturer)->stop());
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
  // B begins at x = 1920, where A ends; the offset is part of the rectangle but not of the width.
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
  // rfind from position 0 compares only the start, so the message may go on after the display
  // name.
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

// Index 99 is past the end of a list of two and gives the first rectangle. An empty list has no
// first, so a 1920x1080 rectangle at the origin is used instead.
TEST(MonitorsTest, RectOfAnIndexFallsBackToTheFirstMonitor) {
  std::vector<MonitorInfo> list(2);
  list[0].rect = {0, 0, 800, 600};
  list[1].rect = {800, 0, 1024, 768};
  EXPECT_EQ(monitor_rect_or_first(list, 1), (MonitorRect{800, 0, 1024, 768}));
  EXPECT_EQ(monitor_rect_or_first(list, 0), (MonitorRect{0, 0, 800, 600}));
  EXPECT_EQ(monitor_rect_or_first(list, 99), (MonitorRect{0, 0, 800, 600}));
  EXPECT_EQ(monitor_rect_or_first({}, 0), (MonitorRect{0, 0, 1920, 1080}));
}

// A monitor is found again by what it is when others come and go: by its
// name (even after a change of resolution), or, unnamed, by its rectangle.
TEST(MonitorsTest, AMonitorIsFoundByItsNameElseItsRectangle) {
  // Builds an entry whose size follows its rectangle and whose primary is index 0. The named flag
  // tells a name given by the system from a made-up one such as "Monitor 2".
  const auto monitor = [](std::uint64_t index, std::string name, bool named, MonitorRect rect) {
    return MonitorInfo{.index = index,
                       .name = std::move(name),
                       .width = rect.width,
                       .height = rect.height,
                       .is_primary = index == 0,
                       .rect = rect,
                       .named = named};
  };
  const MonitorRect left{0, 0, 1920, 1080}, right{1920, 0, 1920, 1080};
  const std::vector<MonitorInfo> before = {monitor(0, "DP-1", true, left),
                                           monitor(1, "HDMI-1", true, right),
                                           monitor(2, "Monitor 2", false, {3840, 0, 800, 600})};
  const MonitorIdentity hdmi = identity_of(before[1]);
  EXPECT_EQ(hdmi, (MonitorIdentity{"HDMI-1", right}));
  // The made-up name is left out of the identity because it can change with the place in the list:
  // the same monitor is "Monitor 0" in a case below.
  const MonitorIdentity unnamed = identity_of(before[2]);
  EXPECT_EQ(unnamed, (MonitorIdentity{"", {3840, 0, 800, 600}}));

  struct Case {
    const char* what;
    std::vector<MonitorInfo> after;
    MonitorIdentity who;
    std::optional<std::uint64_t> found;  // its index in `after`
  };
  // HDMI-1 at 1280x720 is still found, as its name is enough. With two entries called HDMI-1 the
  // rectangle decides, which gives index 1. An unnamed identity needs the same rectangle and an
  // unnamed entry, so X in the very same place is no match.
  const Case cases[] = {
      {"unchanged", before, hdmi, 1},
      {"the one before it went", {monitor(0, "HDMI-1", true, right)}, hdmi, 0},
      {"a new resolution",
       {monitor(0, "DP-1", true, left), monitor(1, "HDMI-1", true, {1920, 0, 1280, 720})},
       hdmi,
       1},
      {"gone", {monitor(0, "DP-1", true, left)}, hdmi, std::nullopt},
      {"another name at its place", {monitor(0, "DP-2", true, right)}, hdmi, std::nullopt},
      {"unnamed, moved in the list",
       {monitor(0, "Monitor 0", false, {3840, 0, 800, 600})},
       unnamed,
       0},
      {"unnamed, resized",
       {monitor(0, "Monitor 0", false, {3840, 0, 1024, 768})},
       unnamed,
       std::nullopt},
      {"a named one at the unnamed one's place",
       {monitor(0, "X", true, {3840, 0, 800, 600})},
       unnamed,
       std::nullopt},
      {"one of two of that name, by its rectangle",
       {monitor(0, "HDMI-1", true, left), monitor(1, "HDMI-1", true, right)},
       hdmi,
       1},
  };
  for (const Case& c : cases) {
    const MonitorInfo* found = find_monitor(c.after, c.who);
    if (!c.found) {
      EXPECT_EQ(found, nullptr) << c.what;
    } else {
      // Stops here on null, since the next line reads through the pointer.
      ASSERT_NE(found, nullptr) << c.what;
      EXPECT_EQ(found->index, *c.found) << c.what;
    }
  }
}

TEST(MonitorsTest, RandrNamesAreTheSystemsAndTheFallbackHasNone) {
  auto x = Xvfb::start({.two_monitors = true});
  ASSERT_TRUE(x) << Xvfb::last_error();
  x->export_display();
  auto monitors = enumerate_monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error().display();
  for (const MonitorInfo& m : *monitors) EXPECT_TRUE(m.named) << m.name;
  EXPECT_FALSE(fallback_monitor().named);
}

// The rectangle and the named flag are set or defaulted in the struct but are not written out.
// Comparing the whole string also fixes the key order and the lack of spaces.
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
