// A session of the real session task in a scripted signaling room (ws_peer):
// a private network namespace, a 1280x720 Xvfb, the runtime and the session
// manager, and a relay that carries the agent's answer and candidates to an
// aiortc viewer. Tests paint the screen and drive the room themselves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json/write.hpp"
#include "media/viewer_session.hpp"
#include "session/session_task.hpp"
#include "session/session_waits.hpp"
#include "session/ws_peer.hpp"
#include "support/log_capture.hpp"
#include "support/screen_ticker.hpp"
#include "support/xvfb.hpp"

namespace quorin::session::testing {

class ScriptedSessionTest : public WsPeerTest {
 protected:
  void SetUp() override {
    // Before any thread: the namespace is per thread.
    if (auto why = media::testing::enter_private_network()) GTEST_SKIP() << *why;
    WsPeerTest::SetUp();
    xvfb_ = quorin::testing::Xvfb::start(screen());
    ASSERT_TRUE(xvfb_) << quorin::testing::Xvfb::last_error();
    xvfb_->export_display();
    auto ticker = quorin::testing::start_screen_ticker(xvfb_->display(), xvfb_->pid());
    ASSERT_TRUE(ticker) << "the screen ticker did not start";
    ticker_.emplace(std::move(*ticker));
    rt_ = std::make_unique<Runtime>(4, 8);
    manager_.emplace(SessionManager::create(rt_->executor(), runner()));
  }
  void TearDown() override {
    relaying_ = false;
    if (relay_.joinable()) relay_.join();
    if (manager_) rt_->block_on(manager_->stop());
    manager_.reset();
    rt_.reset();
    viewer_.reset();
  }

  // The session body the manager runs: the real session task unless a test
  // holds a step of it (session_task_with_hold). Called once rt_ runs.
  virtual SessionRunner runner() { return session_task; }

  // The agent's screen: 1280x720 unless a test says otherwise.
  virtual quorin::testing::Xvfb::Options screen() const {
    quorin::testing::Xvfb::Options options;
    options.width = 1280;
    options.height = 720;
    return options;
  }

  // The settings of a session in the room "/room" at 30 fps, 1280x720, 2 Mbit/s.
  SessionParams room_session(std::string session_id) {
    SessionParams p;
    p.session_id = std::move(session_id);
    p.signaling_url = wss_url("/room");
    p.connect_token = "ct";
    p.fps = 30;
    p.width = 1280;
    p.height = 720;
    p.bitrate_kbps = 2000;
    return p;
  }

  // Sends the viewer's offer into the room, as the viewer.
  void offer_from_viewer(const std::string& session_id, const std::string& sdp) {
    json::Value message = json::Value::object();
    message.set("type", "offer");
    message.set("sessionId", session_id);
    message.set("sdp", sdp);
    message.set("from", "viewer");
    command("text " + json::to_string(message));
  }

  // Starts the session `p`; fails unless it joins the room.
  void start_session(const SessionParams& p) {
    auto started = rt_->block_on(manager_->start(p));
    ASSERT_TRUE(started.ok()) << started.error().display();
    ASSERT_EQ(expect_line("RECV"),
              R"(RECV {"type":"register_device","sessionId":")" + p.session_id + R"("})");
  }

  // Starts a viewer with `args`, sends its offer into the room of `session_id`
  // and relays the room's answer and candidates to it, `answer_delay` after
  // the offer; `other` sees the room's other lines. The fixture owns the viewer
  // (the relay writes to it until the test ends); null, with the failure
  // added, when it made no offer.
  media::testing::Viewer* offering_viewer(const std::string& session_id,
                                          std::vector<std::string> args,
                                          std::chrono::milliseconds answer_delay = {},
                                          std::function<void(const std::string&)> other = {}) {
    auto started = media::testing::Viewer::start(std::move(args));
    if (!started) {
      ADD_FAILURE() << "the viewer did not start";
      return nullptr;
    }
    viewer_.emplace(std::move(*started));
    auto offer = viewer_->next({"offer"}, std::chrono::seconds(30));
    if (!offer || !offer->sdp) {
      ADD_FAILURE() << "the viewer made no offer\n" << viewer_->stderr_text();
      return nullptr;
    }
    if (answer_delay == answer_delay.zero()) relay_to(*viewer_, std::move(other));
    offered_at_ = std::chrono::steady_clock::now();
    offer_from_viewer(session_id, *offer->sdp);
    if (answer_delay != answer_delay.zero()) {
      std::this_thread::sleep_for(answer_delay);
      relay_to(*viewer_, std::move(other));
    }
    return &*viewer_;
  }

  // Carries the agent's answer and candidates from the room to the viewer;
  // `other` sees every other line the room reports.
  void relay_to(media::testing::Viewer& viewer,
                std::function<void(const std::string&)> other = {}) {
    relay_ = std::thread([this, &viewer, other = std::move(other)] {
      while (relaying_) {
        auto line = peer_->read_line(std::chrono::milliseconds(200));
        if (!line) continue;
        if (!relay_line(viewer, *line) && other) other(*line);
      }
    });
  }

  quorin::testing::LogCapture logs_;
  std::unique_ptr<quorin::testing::Xvfb> xvfb_;
  std::optional<quorin::testing::Subprocess> ticker_;  // keeps frames coming
  std::unique_ptr<Runtime> rt_;
  std::optional<SessionManager> manager_;
  std::atomic<int> answers_{0};
  std::optional<media::testing::Viewer> viewer_;  // offering_viewer's
  std::chrono::steady_clock::time_point offered_at_;

 private:
  bool relay_line(media::testing::Viewer& viewer, const std::string& line) {
    if (!line.starts_with("RECV ")) return false;
    auto message = json::parse(line.substr(5));
    if (!message || !message->is_object()) return false;
    const json::Value* type = message->find("type");
    if (type == nullptr || !type->is_string()) return false;
    if (type->as_string() == "answer") {
      answers_++;
      viewer.command(media::testing::AnswerCommand{"answer", message->find("sdp")->as_string()});
      return true;
    }
    if (type->as_string() == "ice_candidate") {
      const json::Value* c = message->find("candidate");
      viewer.command(
          media::testing::CandidateCommand{"candidate", c->find("candidate")->as_string(), "", 0});
      return true;
    }
    return false;
  }

  std::thread relay_;
  std::atomic<bool> relaying_{true};
};

}  // namespace quorin::session::testing
