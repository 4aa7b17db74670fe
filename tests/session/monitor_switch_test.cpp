// A session of the real session task on a two-monitor X screen with an aiortc
// viewer: a "switch_monitor" that names no monitor is refused once (one WARN)
// and the current monitor goes on streaming; a valid index still switches.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "media/viewer_session.hpp"
#include "scripted_session.hpp"
#include "two_monitors.hpp"

namespace quorin::session {
namespace {

using namespace std::chrono_literals;
using media::testing::PlainCommand;
using media::testing::SendCommand;
using media::testing::Viewer;

using testing::eventually;
using testing::kMonitorA;
using testing::kMonitorB;
using testing::near_colour;

class MonitorSwitchTest : public testing::ScriptedSessionTest {
 protected:
  quorin::testing::Xvfb::Options screen() const override { return {.two_monitors = true}; }

  // The viewer's newest picture: how many it decoded and their mean colour.
  std::optional<media::testing::ViewerLine> probe(Viewer& viewer) {
    if (!viewer.command(PlainCommand{"probe"})) return std::nullopt;
    return viewer.next({"probe"}, 5s);
  }
  bool shows(Viewer& viewer, std::uint32_t rgb) {
    return eventually([&] {
      auto line = probe(viewer);
      return line && line->mean && near_colour(*line->mean, rgb);
    });
  }
  void switch_to(Viewer& viewer, std::string_view index) {
    ASSERT_TRUE(viewer.command(
        SendCommand{"send", "control",
                    R"({"type":"switch_monitor","monitorId":")" + std::string(index) + R"("})"}));
  }
};

TEST_F(MonitorSwitchTest, AnIndexThatNamesNoMonitorIsRefusedOnceAndAValidOneSwitches) {
  ASSERT_TRUE(xvfb_->fill(0, 0, 1920, 1080, kMonitorA));
  ASSERT_TRUE(xvfb_->fill(1920, 0, 1920, 1080, kMonitorB));
  SessionParams p = room_session("switch-1");
  p.width = 1920;
  p.height = 1080;
  ASSERT_NO_FATAL_FAILURE(start_session(p));
  Viewer* viewer = offering_viewer("switch-1", {"--frames", "1", "--deadline", "30"});
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->next({"control"}, 30s)) << viewer->stderr_text();  // the monitor list
  ASSERT_TRUE(shows(*viewer, kMonitorA));

  // "7" names no monitor (there are two). Monitor A keeps changing meanwhile.
  const auto before = probe(*viewer);
  ASSERT_TRUE(before && before->count);
  switch_to(*viewer, "7");
  const auto asked = std::chrono::steady_clock::now();
  for (int i = 0; std::chrono::steady_clock::now() < asked + 3s; ++i) {
    ASSERT_TRUE(xvfb_->fill(100, 100, 64, 64, i % 2 == 0 ? 0xc03030 : 0xb02020));
    std::this_thread::sleep_for(100ms);
  }
  const auto after = probe(*viewer);
  ASSERT_TRUE(after && after->count && after->mean);
  const std::size_t switch_warnings = logs_.count({"WARN", "monitor switch"});
  std::printf("bad monitor index: %zu WARN lines about the switch in 3 s; %llu pictures decoded\n",
              switch_warnings, static_cast<unsigned long long>(*after->count - *before->count));
  EXPECT_EQ(switch_warnings, 1u);
  EXPECT_EQ(logs_.count({"WARN", "monitor switch refused", "monitor=7"}), 1u);
  EXPECT_GE(*after->count, *before->count + 20) << "pictures keep coming from monitor A";
  EXPECT_TRUE(near_colour(*after->mean, kMonitorA));

  // A valid index still switches: the picture follows.
  switch_to(*viewer, "1");
  EXPECT_TRUE(shows(*viewer, kMonitorB));
  EXPECT_EQ(logs_.count({"INFO", "capture switched monitor", "monitor=1"}), 1u);
  EXPECT_EQ(logs_.count({"WARN", "monitor switch"}), 1u);
  EXPECT_TRUE(std::holds_alternative<status::Connected>(manager_->status()));
}

}  // namespace
}  // namespace quorin::session
