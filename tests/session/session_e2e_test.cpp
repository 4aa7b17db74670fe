// One whole remote session: the real session task joins a signaling room (the
// scripted WebSocket peer relays), an independent aiortc viewer offers, the
// agent answers and streams its Xvfb screen, the viewer decodes the frames, and
// a bye ends the session. Everything runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <thread>

#include "platform/clipboard.hpp"
#include "scripted_session.hpp"
#include "x11_test_client.hpp"

namespace quorin::session {
namespace {

using namespace std::chrono_literals;
using media::testing::SendCommand;
using media::testing::Viewer;

class SessionEndToEndTest : public testing::ScriptedSessionTest {
 protected:
  void SetUp() override {
    ScriptedSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(xvfb_->paint_pattern());
  }
};

TEST_F(SessionEndToEndTest, ViewerDecodesTheAgentsScreenThroughTheSignalingRoom) {
  const SessionParams p = room_session("e2e-1");
  auto started = rt_->block_on(manager_->start(p));
  ASSERT_TRUE(started.ok()) << started.error().display();
  ASSERT_EQ(expect_line("RECV"), R"(RECV {"type":"register_device","sessionId":"e2e-1"})");

  auto viewer = Viewer::start({"--frames", "60"});
  ASSERT_TRUE(viewer);
  auto offer = viewer->next({"offer"}, 30s);
  ASSERT_TRUE(offer && offer->sdp) << viewer->stderr_text();
  relay_to(*viewer);
  const auto offered_at = std::chrono::steady_clock::now();
  offer_from_viewer("e2e-1", *offer->sdp);

  auto frames = viewer->next({"frames"}, 45s);
  ASSERT_TRUE(frames) << viewer->stderr_text();
  const auto took = std::chrono::steady_clock::now() - offered_at;
  ASSERT_TRUE(frames->count && frames->longest_run);
  EXPECT_GE(*frames->longest_run, 60u);
  ASSERT_TRUE(frames->sizes && !frames->sizes->empty());
  EXPECT_EQ(frames->sizes->front(), (std::vector<std::uint32_t>{1280, 720}));
  EXPECT_TRUE(std::holds_alternative<status::Connected>(manager_->status()));
  EXPECT_EQ(answers_.load(), 1);
  // The bandwidth adapter's source for this session reads the stack's RTCP figures.
  std::shared_ptr<StatsSource> source;
  {
    std::lock_guard lock(manager_->handles().state->mutex);
    source = manager_->handles().state->state.stats_source;
  }
  ASSERT_TRUE(source);
  auto sample =
      rt_->block_on([](std::shared_ptr<StatsSource> s) -> Task<std::optional<TransportStats>> {
        co_return co_await s->sample();
      }(source));
  ASSERT_TRUE(sample);
  EXPECT_GE(sample->loss_pct, 0.0f);
  std::printf(
      "e2e: viewer decoded %llu frames; offer to first decoded frame %llu ms, to 60 consecutive "
      "decoded frames %lld ms\n",
      static_cast<unsigned long long>(*frames->count),
      static_cast<unsigned long long>(frames->first_frame_ms.value_or(0)),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  // The monitor list arrived when "control" opened.
  auto control = viewer->next({"control"}, 10s);
  ASSERT_TRUE(control && control->text);
  EXPECT_TRUE(control->text->starts_with(R"({"monitors":[{"id":"0","label":")")) << *control->text;
  EXPECT_TRUE(control->text->ends_with(R"(],"selected":"0","type":"monitor_list"})"))
      << *control->text;

  // Viewer input reaches the X screen: a move to a quarter across, half down.
  ASSERT_TRUE(viewer->command(
      SendCommand{"send", "input", R"({"kind":"mouse","x":0.25,"y":0.5,"action":"move"})"}));
  std::optional<std::pair<int, int>> pointer;
  for (int i = 0; i < 200; ++i) {
    pointer = quorin::testing::query_pointer();
    if (pointer && std::abs(pointer->first - 320) <= 1 && std::abs(pointer->second - 360) <= 1)
      break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(pointer);
  EXPECT_NEAR(pointer->first, 320, 1);
  EXPECT_NEAR(pointer->second, 360, 1);

  // Clipboard text from the viewer lands on the X clipboard.
  ASSERT_TRUE(viewer->command(
      SendCommand{"send", "clipboard", R"({"type":"clipboard","text":"from the viewer"})"}));
  std::optional<std::string> clip;
  for (int i = 0; i < 200 && clip != "from the viewer"; ++i) {
    auto read = platform::read_clipboard_text();
    if (read.ok()) clip = *read;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(clip, std::optional<std::string>("from the viewer"));

  // A quality change from the signaling service reconfigures the encoder.
  command(
      R"(text {"type":"quality-change","sessionId":"e2e-1","profile":"LOW","initiatedBy":"operator"})");
  bool reconfigured = false;
  for (int i = 0; i < 200 && !reconfigured; ++i) {
    reconfigured = logs_.count({"INFO", "encoder reconfigured", "profile=LOW"}) == 1;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(reconfigured);
  EXPECT_EQ(logs_.count({"quality-change received", "profile=LOW", "initiated_by=\"operator\""}),
            1u);

  command(R"(text {"type":"bye","sessionId":"e2e-1","from":"viewer"})");
  for (int i = 0; i < 200 && !std::holds_alternative<status::Idle>(manager_->status()); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status_json(manager_->status()), R"({"kind":"idle"})");
  std::lock_guard lock(manager_->handles().state->mutex);
  EXPECT_FALSE(manager_->handles().state->state.stats_source);  // removed with the session
}

// The capturer is open and the encoder initialised for the screen's frames
// before the answer goes out, so the first frame after it pays only its grab
// and encode; the capture loop then starts nothing a second time.
TEST_F(SessionEndToEndTest, TheCapturerAndEncoderAreReadyBeforeTheAnswer) {
  const SessionParams p = room_session("e2e-ready");
  auto started = rt_->block_on(manager_->start(p));
  ASSERT_TRUE(started.ok()) << started.error().display();
  ASSERT_EQ(expect_line("RECV"), R"(RECV {"type":"register_device","sessionId":"e2e-ready"})");

  auto viewer = Viewer::start({"--frames", "5"});
  ASSERT_TRUE(viewer);
  auto offer = viewer->next({"offer"}, 30s);
  ASSERT_TRUE(offer && offer->sdp) << viewer->stderr_text();
  relay_to(*viewer);
  offer_from_viewer("e2e-ready", *offer->sdp);
  auto frames = viewer->next({"frames"}, 45s);
  ASSERT_TRUE(frames) << viewer->stderr_text();

  const auto lines = logs_.lines();
  const auto index_of = [&lines](std::string_view needle) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) return i;
    }
    return std::nullopt;
  };
  const auto ready = index_of("capture and encoder ready");
  const auto answered = index_of("answer sent");
  ASSERT_TRUE(ready) << "no readiness line";
  ASSERT_TRUE(answered) << "no answer line";
  EXPECT_LT(*ready, *answered);
  EXPECT_NE(lines[*ready].find("width=1280"), std::string::npos) << lines[*ready];
  EXPECT_NE(lines[*ready].find("height=720"), std::string::npos) << lines[*ready];
  EXPECT_EQ(logs_.count({"capture and encoder ready"}), 1u);
  EXPECT_EQ(logs_.count({"capture not ready before the answer"}), 0u);
}

}  // namespace
}  // namespace quorin::session
