// One whole remote session: the real session task joins a signaling room (the
// scripted WebSocket peer relays), an independent aiortc viewer offers, the
// agent answers and streams its Xvfb screen, the viewer decodes the frames, and
// a bye ends the session. Everything runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <thread>

#include "core/json/write.hpp"
#include "media/viewer_session.hpp"
#include "platform/clipboard.hpp"
#include "session/session_task.hpp"
#include "session/ws_peer.hpp"
#include "support/log_capture.hpp"
#include "support/xvfb.hpp"
#include "x11_test_client.hpp"

namespace quorin::session {
namespace {

using namespace std::chrono_literals;
using media::testing::AnswerCommand;
using media::testing::CandidateCommand;
using media::testing::SendCommand;
using media::testing::Viewer;

class SessionEndToEndTest : public testing::WsPeerTest {
 protected:
  void SetUp() override {
    // Before any thread: the namespace is per thread.
    if (auto why = media::testing::enter_private_network()) GTEST_SKIP() << *why;
    WsPeerTest::SetUp();
    quorin::testing::Xvfb::Options options;
    options.width = 1280;
    options.height = 720;
    xvfb_ = quorin::testing::Xvfb::start(options);
    ASSERT_TRUE(xvfb_) << quorin::testing::Xvfb::last_error();
    xvfb_->export_display();
    ASSERT_TRUE(xvfb_->paint_pattern());
    rt_ = std::make_unique<Runtime>(4, 8);
    manager_.emplace(SessionManager::create(rt_->executor(), session_task));
  }
  void TearDown() override {
    relaying_ = false;
    if (relay_.joinable()) relay_.join();
    if (manager_) rt_->block_on(manager_->stop());
    manager_.reset();
    rt_.reset();
  }

  // Carries the agent's answer and candidates from the room to the viewer.
  void relay_to(Viewer& viewer) {
    relay_ = std::thread([this, &viewer] {
      while (relaying_) {
        auto line = peer_->read_line(200ms);
        if (!line || !line->starts_with("RECV ")) continue;
        auto message = json::parse(line->substr(5));
        if (!message || !message->is_object()) continue;
        const json::Value* type = message->find("type");
        if (type == nullptr || !type->is_string()) continue;
        if (type->as_string() == "answer") {
          answers_++;
          viewer.command(AnswerCommand{"answer", message->find("sdp")->as_string()});
        } else if (type->as_string() == "ice_candidate") {
          const json::Value* c = message->find("candidate");
          viewer.command(CandidateCommand{"candidate", c->find("candidate")->as_string(), "", 0});
        }
      }
    });
  }

  quorin::testing::LogCapture logs_;
  std::unique_ptr<quorin::testing::Xvfb> xvfb_;
  std::unique_ptr<Runtime> rt_;
  std::optional<SessionManager> manager_;
  std::thread relay_;
  std::atomic<bool> relaying_{true};
  std::atomic<int> answers_{0};
};

TEST_F(SessionEndToEndTest, ViewerDecodesTheAgentsScreenThroughTheSignalingRoom) {
  SessionParams p;
  p.session_id = "e2e-1";
  p.signaling_url = ws_url("/room");
  p.connect_token = "ct";
  p.fps = 30;
  p.width = 1280;
  p.height = 720;
  p.bitrate_kbps = 2000;
  auto started = rt_->block_on(manager_->start(p));
  ASSERT_TRUE(started.ok()) << started.error().display();
  ASSERT_EQ(expect_line("RECV"), R"(RECV {"type":"register_device","sessionId":"e2e-1"})");

  auto viewer = Viewer::start({"--frames", "60"});
  ASSERT_TRUE(viewer);
  auto offer = viewer->next({"offer"}, 30s);
  ASSERT_TRUE(offer && offer->sdp) << viewer->stderr_text();
  relay_to(*viewer);
  json::Value message = json::Value::object();
  message.set("type", "offer");
  message.set("sessionId", "e2e-1");
  message.set("sdp", *offer->sdp);
  message.set("from", "viewer");
  const auto offered_at = std::chrono::steady_clock::now();
  command("text " + json::to_string(message));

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

}  // namespace
}  // namespace quorin::session
