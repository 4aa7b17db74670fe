// A session of the real session task on a two-monitor X screen with an aiortc
// viewer: a "switch_monitor" that names no monitor is refused once (one WARN)
// and the current monitor goes on streaming; a valid index still switches; a
// flood of valid ones writes a bounded log whose count names what was asked.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media/viewer_session.hpp"
#include "scripted_session.hpp"
#include "two_monitors.hpp"

namespace quorin::session {
namespace {

using namespace std::chrono_literals;
using media::testing::BurstCommand;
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

// 4,000 valid requests, 2,000 for each monitor, as fast as the channel takes
// them: every one is accounted for, in a few hundred INFO lines, and the count
// of those left out names both monitors. The session goes on.
TEST_F(MonitorSwitchTest, AFloodOfValidSwitchesGivesABoundedLogThatNamesWhatWasAsked) {
  ASSERT_TRUE(xvfb_->fill(0, 0, 1920, 1080, kMonitorA));
  ASSERT_TRUE(xvfb_->fill(1920, 0, 1920, 1080, kMonitorB));
  SessionParams p = room_session("switch-2");
  p.width = 1920;
  p.height = 1080;
  ASSERT_NO_FATAL_FAILURE(start_session(p));
  Viewer* viewer = offering_viewer("switch-2", {"--frames", "1", "--deadline", "120"});
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->next({"control"}, 30s)) << viewer->stderr_text();
  ASSERT_TRUE(shows(*viewer, kMonitorA));

  constexpr std::string_view kAsked = "viewer requested monitor switch";
  const auto started = std::chrono::steady_clock::now();
  for (const char* index : {"0", "1"}) {
    ASSERT_TRUE(viewer->command(BurstCommand{
        "burst", "control",
        R"({"type":"switch_monitor","monitorId":")" + std::string(index) + R"("})", 2'000, 1}));
    ASSERT_TRUE(viewer->next({"sent"}, 120s)) << viewer->stderr_text();
  }
  const auto burst_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
  EXPECT_TRUE(eventually(
      [&] {
        // Any later line lets the log write the count of a burst that went quiet.
        QLOG_DEBUG("quorin_agent::test", "waiting for every request to be accounted for");
        return logs_.accounted({"INFO", std::string(kAsked)}) >= 4'000;
      },
      60s));
  const std::size_t lines = logs_.count({"INFO", std::string(kAsked)});
  std::size_t info_lines = logs_.count({" INFO "});
  std::printf(
      "4,000 monitor switches in %lld ms: %zu accounted for in %zu lines (%zu INFO lines "
      "in all)\n",
      static_cast<long long>(burst_ms), logs_.accounted({"INFO", std::string(kAsked)}), lines,
      info_lines);
  EXPECT_EQ(logs_.accounted({"INFO", std::string(kAsked)}), 4'000u);
  // The burst of 300, one a second after it, and the counts.
  EXPECT_LE(lines, 300u + 2 * static_cast<std::size_t>(burst_ms / 1000 + 60));
  // Each count names the monitors its left-out lines asked for; together, both.
  std::set<std::string> named;
  for (const auto& line : logs_.lines()) {
    if (line.find(std::string(kAsked) + " ... suppressed") == std::string::npos) continue;
    const auto at = line.find(" monitor=[");
    ASSERT_NE(at, std::string::npos) << line;
    std::string_view values(line);
    values = values.substr(at + 10, values.find(']', at) - at - 10);
    for (std::size_t cut; (cut = values.find(", ")) != std::string_view::npos;) {
      named.emplace(values.substr(0, cut));
      values.remove_prefix(cut + 2);
    }
    named.emplace(values);
  }
  EXPECT_EQ(named, (std::set<std::string>{"0", "1"}));
  EXPECT_LE(info_lines, lines + 100);
  EXPECT_TRUE(shows(*viewer, kMonitorB));
  EXPECT_TRUE(std::holds_alternative<status::Connected>(manager_->status()));
}

}  // namespace
}  // namespace quorin::session
