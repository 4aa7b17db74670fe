// The signaling socket's idle check, and key frames for a viewer that lost its
// picture, through the real session task, capture loop and peer, with an aiortc
// viewer in a scripted room (a vanished viewer: tests/browser/liveness.js):
//   - a quiet room that answers pings keeps the session; a room that answers
//     nothing at all (stopped) ends it within the signaling idle limit;
//   - a picture-loss indication gets a key frame at once; a burst of them gets
//     one, not one each.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "media/viewer_session.hpp"
#include "scripted_session.hpp"
#include "session/session_task.hpp"
#include "session/signaling_socket.hpp"

namespace quorin::session {
namespace {

using namespace std::chrono_literals;
using media::testing::PlainCommand;
using media::testing::Viewer;
using Clock = std::chrono::steady_clock;

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

class LivenessTest : public testing::ScriptedSessionTest {
 protected:
  void SetUp() override {
    ScriptedSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(xvfb_->fill(0, 0, 1280, 720, 0x30a050));
  }

  // Starts the session and a viewer that offers through the room; returns once
  // the viewer decodes a steady picture.
  Viewer* connect_viewer(const std::string& id) {
    start_session(room_session(id));
    if (HasFatalFailure()) return nullptr;
    Viewer* viewer = offering_viewer(id, {"--frames", "20", "--deadline", "60"});
    if (!viewer) return nullptr;
    auto frames = viewer->next({"frames"}, 45s);
    if (!frames || !frames->longest_run || *frames->longest_run < 20) {
      ADD_FAILURE() << "the viewer decodes no steady picture\n" << viewer->stderr_text();
      return nullptr;
    }
    return viewer;
  }

  std::optional<media::testing::ViewerLine> probe(Viewer& viewer) {
    if (!viewer.command(PlainCommand{"probe"})) return std::nullopt;
    return viewer.next({"probe"}, 5s);
  }

  std::optional<std::uint64_t> key_frames(Viewer& viewer) {
    auto p = probe(viewer);
    if (!p) return std::nullopt;
    return p->key_frames;
  }

  std::optional<std::string> error_status() {
    const SessionStatus st = manager_->status();
    if (const auto* e = std::get_if<status::Error>(&st)) return e->message;
    return std::nullopt;
  }
};

TEST_F(LivenessTest, QuietRoomThatAnswersPingsKeepsTheSessionAndASilentOneEndsIt) {
  auto viewer = connect_viewer("quiet-1");
  ASSERT_TRUE(viewer);
  // Nothing but pings and their answers for longer than the idle limit.
  std::this_thread::sleep_for(kSignalingIdleLimit + 5s);
  EXPECT_TRUE(std::holds_alternative<status::Connected>(manager_->status()))
      << status_debug(manager_->status());
  EXPECT_EQ(logs_.count({"signaling read error"}), 0u);

  // The room's process stopped: its socket stays open, nothing comes back.
  ASSERT_EQ(::kill(peer_->pid(), SIGSTOP), 0);
  const auto silent = Clock::now();
  const bool ended = wait_until([&] { return error_status().has_value(); }, 35s);
  const double took = seconds_since(silent);
  ::kill(peer_->pid(), SIGCONT);
  ASSERT_TRUE(ended) << status_debug(manager_->status());
  std::printf("MEASURED room silent -> session ended: %.1f s\n", took);
  EXPECT_LE(took, 20.0 + 1.0);
  EXPECT_GE(took, 10.0);  // not before the ping had its time to be answered
  EXPECT_EQ(manager_->snapshot().last_end->kind(), EndKind::SignalingClosed);
  EXPECT_EQ(logs_.count({"signaling read error", "nothing received for 20 s"}), 1u);
}

TEST_F(LivenessTest, PictureLossGetsOneKeyFramePerSecondThroughTheSessionLoop) {
  auto viewer = connect_viewer("pli-1");
  ASSERT_TRUE(viewer);
  // The first picture, and the one for the established connection.
  auto first = key_frames(*viewer);
  ASSERT_TRUE(first && *first >= 1);
  // No key frame comes unasked.
  std::this_thread::sleep_for(2s);
  const auto settled = key_frames(*viewer);
  ASSERT_TRUE(settled);
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(key_frames(*viewer), settled) << "key frames without a request";

  // One loss report: a key frame at once.
  const auto asked = Clock::now();
  ASSERT_TRUE(viewer->command(PlainCommand{"pli"}));
  ASSERT_TRUE(viewer->next({"pli_sent"}, 5s));
  ASSERT_TRUE(wait_until([&] { return key_frames(*viewer) > settled; }, 3s))
      << "no key frame after a picture-loss indication";
  const double took = seconds_since(asked);
  std::printf("MEASURED PLI -> key frame decoded: %.0f ms\n", took * 1000);
  EXPECT_LE(took, 1.0);

  // A viewer repeating its request: within the second after a granted key
  // frame no further one is made.
  std::this_thread::sleep_for(1200ms);
  const auto burst_base = key_frames(*viewer);
  ASSERT_TRUE(burst_base);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(viewer->command(PlainCommand{"pli"}));
    ASSERT_TRUE(viewer->next({"pli_sent"}, 5s));
  }
  ASSERT_TRUE(wait_until([&] { return key_frames(*viewer) > burst_base; }, 3s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(key_frames(*viewer), *burst_base + 1) << "one key frame for a burst of requests";
}

}  // namespace
}  // namespace quorin::session
