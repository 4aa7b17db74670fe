// A remote session the way it reaches a real agent: the test backend offers a
// pending session to the session poll, the agent joins the backend's signaling
// room with the session's connect token, an aiortc viewer joins the same room
// and offers, and the agent streams a two-monitor Xvfb screen. The room's own
// failures (an error frame, a dropped socket) end the session with their texts,
// and the poll brings the agent back for the next session.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "backend/commands.hpp"
#include "core/json/read.hpp"
#include "media/viewer_session.hpp"
#include "platform/clipboard.hpp"
#include "session/session_poll.hpp"
#include "session/session_task.hpp"
#include "support/log_capture.hpp"
#include "support/screen_ticker.hpp"
#include "support/xvfb.hpp"
#include "test_backend_fixture.hpp"
#include "two_monitors.hpp"
#include "x11_test_client.hpp"

namespace quorin::session {
namespace {

using namespace std::chrono_literals;
using media::testing::SendCommand;
using media::testing::Viewer;
using quorin::testing::set_env;

using testing::eventually;
using testing::kMonitorA;
using testing::kMonitorB;
using testing::near_colour;

struct Room {
  std::string session_id;
  std::string viewer_token;
};

class BackendSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before any thread: the namespace is per thread.
    if (auto why = media::testing::enter_private_network()) GTEST_SKIP() << *why;
    backend_ = quorin::testing::TestBackend::start();
    ASSERT_TRUE(backend_);
    set_env("QUORIN_SESSION_POLL_SECS", "1");
    xvfb_ = quorin::testing::Xvfb::start({.two_monitors = true});
    ASSERT_TRUE(xvfb_) << quorin::testing::Xvfb::last_error();
    xvfb_->export_display();
    ASSERT_TRUE(xvfb_->fill(0, 0, 1920, 1080, kMonitorA));
    ASSERT_TRUE(xvfb_->fill(1920, 0, 1920, 1080, kMonitorB));
    auto ticker = quorin::testing::start_screen_ticker(xvfb_->display(), xvfb_->pid());
    ASSERT_TRUE(ticker) << "the screen ticker did not start";
    ticker_.emplace(std::move(*ticker));

    rt_ = std::make_unique<Runtime>(4, 8);
    manager_.emplace(SessionManager::create(rt_->executor(), session_task));
    auto enrolled = rt_->block_on(
        []() -> Task<bool> { co_return (co_await backend::ensure_enrolled()).ok(); }());
    ASSERT_TRUE(enrolled);
    spawn(rt_->executor(), run_session_poll(*manager_));
  }
  void TearDown() override {
    if (!rt_) return;
    if (manager_) rt_->block_on(manager_->stop());
    manager_.reset();
    rt_.reset();
  }

  // A room whose session the next polls offer.
  Room offer_session(std::string_view order = "{}") {
    auto answer = json::parse(backend_->control_post("/signaling/sessions", std::string(order)));
    EXPECT_TRUE(answer && answer->is_object());
    if (!answer || !answer->is_object()) return {};
    return {answer->find("sessionId")->as_string(), answer->find("viewerToken")->as_string()};
  }

  bool side_connected(const Room& room, std::string_view side) {
    auto state = json::parse(backend_->control_get("/signaling/rooms/" + room.session_id));
    const json::Value* v = state && state->is_object() ? state->find(side) : nullptr;
    return v != nullptr && v->is_bool() && v->as_bool();
  }

  std::optional<Viewer> join_viewer(const Room& room, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--signaling",
                                     "wss://127.0.0.1:" + std::to_string(backend_->https_port()) +
                                         "/signaling/" + room.session_id + "?role=viewer&token=" +
                                         room.viewer_token + "&sessionId=" + room.session_id,
                                     "--session-id",
                                     room.session_id,
                                     "--ca",
                                     backend_->ca_file().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Viewer::start(args);
  }

  void inject(const Room& room, std::string_view text) {
    json::Value order = json::Value::object();
    order.set("sessionId", room.session_id);
    order.set("to", "device");
    order.set("text", std::string(text));
    backend_->control_post("/signaling/inject", json::to_string(order));
  }

  // The frames the room saw from the device, as texts.
  std::vector<std::string> device_frames(const Room& room) {
    std::vector<std::string> out;
    auto log = json::parse(backend_->control_get("/signaling/frames?sessionId=" + room.session_id));
    if (!log || !log->is_object()) return out;
    for (const auto& frame : log->find("frames")->as_array()) {
      const json::Value* text = frame.find("text");
      if (frame.find("from")->as_string() == "device" && text != nullptr) {
        out.push_back(text->as_string());
      }
    }
    return out;
  }

  SessionStatus status() { return manager_->status(); }

  std::string log_text() {
    std::string out;
    for (const auto& line : logs_.lines()) out += line + "\n";
    return out;
  }

  // Waits for a session to stream: the viewer's first report of decoded frames.
  std::optional<media::testing::ViewerLine> connected(Viewer& viewer) {
    auto frames = viewer.next({"frames"}, 45s);
    if (!frames) return std::nullopt;
    EXPECT_TRUE(eventually([&] { return std::holds_alternative<status::Connected>(status()); }));
    return frames;
  }

  // The newest decoded picture's mean colour.
  std::optional<std::vector<std::uint32_t>> probe(Viewer& viewer) {
    auto line = probe_line(viewer);
    if (!line || !line->mean) return std::nullopt;
    return line->mean;
  }
  std::optional<media::testing::ViewerLine> probe_line(Viewer& viewer) {
    viewer.command(media::testing::PlainCommand{"probe"});
    return viewer.next({"probe"}, 5s);
  }

  quorin::testing::LogCapture logs_;
  std::unique_ptr<quorin::testing::TestBackend> backend_;
  std::unique_ptr<quorin::testing::Xvfb> xvfb_;
  std::optional<quorin::testing::Subprocess> ticker_;  // keeps frames coming
  std::unique_ptr<Runtime> rt_;
  std::optional<SessionManager> manager_;
};

TEST_F(BackendSessionTest, APolledSessionStreamsSwitchesMonitorsTakesInputAndEndsWithBye) {
  Room room = offer_session();
  ASSERT_TRUE(eventually([&] { return side_connected(room, "device"); }, 20s))
      << "the agent did not join the room\n"
      << log_text();
  ASSERT_TRUE(eventually([&] { return !device_frames(room).empty(); }));
  EXPECT_EQ(device_frames(room).front(),
            R"({"type":"register_device","sessionId":")" + room.session_id + R"("})");
  EXPECT_EQ(logs_.count({"session discovered via poll; joining signaling room"}), 1u);

  auto viewer = join_viewer(room, {"--frames", "30"});
  ASSERT_TRUE(viewer);
  auto frames = connected(*viewer);
  ASSERT_TRUE(frames) << viewer->stderr_text();
  ASSERT_TRUE(frames->count && frames->first_frame_ms && frames->sizes);
  EXPECT_GE(*frames->longest_run, 30u);
  // The encoder follows the captured monitor's size.
  EXPECT_EQ(frames->sizes->front(), (std::vector<std::uint32_t>{1920, 1080}));

  // The answer goes out before any of the agent's candidates: a viewer cannot
  // add a candidate before it has the description it belongs to.
  {
    const auto sent = device_frames(room);
    auto first_of = [&](std::string_view type) {
      const std::string tag = R"("type":")" + std::string(type) + '"';
      return std::find_if(sent.begin(), sent.end(),
                          [&](const std::string& f) { return f.find(tag) != std::string::npos; }) -
             sent.begin();
    };
    EXPECT_LT(first_of("answer"), first_of("ice_candidate"));
    EXPECT_LT(first_of("ice_candidate"), static_cast<std::ptrdiff_t>(sent.size()));
  }

  // Two monitors, the primary one streamed first.
  auto control = viewer->next({"control"}, 10s);
  ASSERT_TRUE(control && control->text);
  auto list = json::parse(*control->text);
  ASSERT_TRUE(list && list->is_object());
  EXPECT_EQ(list->find("monitors")->as_array().size(), 2u) << *control->text;
  EXPECT_EQ(list->find("selected")->as_string(), "0");
  auto mean = probe(*viewer);
  ASSERT_TRUE(mean);
  EXPECT_TRUE(near_colour(*mean, kMonitorA))
      << (*mean)[0] << "," << (*mean)[1] << "," << (*mean)[2];

  // The viewer switches to the second monitor: the picture follows.
  ASSERT_TRUE(viewer->command(
      SendCommand{"send", "control", R"({"type":"switch_monitor","monitorId":"1"})"}));
  std::optional<std::vector<std::uint32_t>> after;
  EXPECT_TRUE(eventually([&] {
    after = probe(*viewer);
    return after && near_colour(*after, kMonitorB);
  }));

  // Input now lands on the second monitor: a quarter across it, half down.
  ASSERT_TRUE(viewer->command(
      SendCommand{"send", "input", R"({"kind":"mouse","x":0.25,"y":0.5,"action":"move"})"}));
  std::optional<std::pair<int, int>> pointer;
  EXPECT_TRUE(eventually([&] {
    pointer = quorin::testing::query_pointer();
    return pointer && std::abs(pointer->first - (1920 + 480)) <= 1 &&
           std::abs(pointer->second - 540) <= 1;
  })) << (pointer ? std::to_string(pointer->first) + "," + std::to_string(pointer->second) : "");

  ASSERT_TRUE(viewer->command(
      SendCommand{"send", "clipboard", R"({"type":"clipboard","text":"through the room"})"}));
  EXPECT_TRUE(eventually([] {
    auto read = platform::read_clipboard_text();
    return read.ok() && *read == "through the room";
  }));

  // Frames the agent cannot read are dropped; the session goes on.
  inject(room, "not json at all");
  inject(room, R"({"type":"no_such_message","sessionId":"x"})");
  inject(room, R"({"type":"offer","sessionId":"x"})");
  EXPECT_TRUE(eventually([&] {
    return logs_.count({"WARN", "drop unrecognised signaling frame"}) == 3u;
  }));
  inject(room, R"({"type":"quality-change","sessionId":")" + room.session_id +
                   R"(","profile":"LOW","initiatedBy":"operator"})");
  EXPECT_TRUE(eventually([&] {
    return logs_.count({"INFO", "encoder reconfigured", "profile=LOW"}) == 1u;
  }));
  EXPECT_TRUE(std::holds_alternative<status::Connected>(status()));

  auto last = probe_line(*viewer);
  ASSERT_TRUE(last && last->count);

  // The viewer leaves with a bye: the agent is idle and the poll goes on.
  ASSERT_TRUE(viewer->command(media::testing::PlainCommand{"bye"}));
  EXPECT_TRUE(eventually([&] { return std::holds_alternative<status::Idle>(status()); }));
  EXPECT_TRUE(eventually([&] { return !side_connected(room, "device"); }));
  const auto polls = backend_->requests("/api/agent/sessions/poll").size();
  EXPECT_TRUE(eventually(
      [&] { return backend_->requests("/api/agent/sessions/poll").size() > polls; }, 5s));

  std::printf(
      "e2e through the backend: viewer decoded %llu frames; offer to first decoded frame "
      "%llu ms\n",
      static_cast<unsigned long long>(*frames->count),
      static_cast<unsigned long long>(*frames->first_frame_ms));
}

// A viewer that vanishes (its process killed: no bye, its sockets closed by
// the system): the room's bye from "server" ends the session at once. (The
// agent's own checks, without that bye, are checked with Chromium in
// tests/browser/liveness.js: the agent's RTP session reports no RTCP of the
// aiortc viewer, so only the connection state could tell, and the stack does
// not report a vanished aiortc peer reliably.)
struct VanishedViewer {
  const char* name;
  bool room_says_bye;
  double limit_s;
  const char* outcome;  // the failure text, or "" for an ordinary end
};

class VanishedViewerTest : public BackendSessionTest,
                           public ::testing::WithParamInterface<VanishedViewer> {};

TEST_P(VanishedViewerTest, EndsTheSessionAndTheAgentJoinsTheNextOne) {
  const VanishedViewer& c = GetParam();
  Room room = offer_session(c.room_says_bye ? "{}" : R"({"viewerLeaveBye":false})");
  ASSERT_TRUE(eventually([&] { return side_connected(room, "device"); }, 20s));
  auto viewer = join_viewer(room, {"--frames", "10"});
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(connected(*viewer)) << viewer->stderr_text();

  const auto gone = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(viewer->pid(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !side_connected(room, "device"); }, 30s))
      << "the session did not end\n"
      << log_text();
  const double ended =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count();
  std::printf("MEASURED %s: viewer killed -> session ended %.1f s\n", c.name, ended);
  EXPECT_LE(ended, c.limit_s);
  if (*c.outcome != '\0') {
    EXPECT_TRUE(eventually([&] {
      return logs_.count({"WARN", "previous session failed; ending it before polling again",
                          c.outcome}) == 1u;
    })) << log_text();
    EXPECT_EQ(logs_.count({"viewer requested bye"}), 0u);
  } else {
    EXPECT_EQ(logs_.count({"viewer requested bye"}), 1u);
    EXPECT_TRUE(eventually([&] { return std::holds_alternative<status::Idle>(status()); }));
  }

  // The next session is taken by the next poll round.
  const auto asked = std::chrono::steady_clock::now();
  Room next = offer_session();
  EXPECT_TRUE(eventually([&] { return side_connected(next, "device"); }, 20s))
      << "the agent did not come back for the next session";
  std::printf("MEASURED %s: next session joined %.1f s after it was offered\n", c.name,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
}

INSTANTIATE_TEST_SUITE_P(Viewer, VanishedViewerTest,
                         ::testing::Values(VanishedViewer{"RoomsBye", true, 3.0, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RoomFailure {
  const char* name;
  const char*
      action;  // an "error" frame, or the device's socket closed ("close") or dropped ("drop")
  const char* status_text;
};

class BackendSessionFailureTest : public BackendSessionTest,
                                  public ::testing::WithParamInterface<RoomFailure> {};

TEST_P(BackendSessionFailureTest, EndsTheSessionWithItsTextAndTheAgentJoinsTheNextOne) {
  const RoomFailure& failure = GetParam();
  Room room = offer_session();
  ASSERT_TRUE(eventually([&] { return side_connected(room, "device"); }, 20s));
  auto viewer = join_viewer(room, {"--frames", "10"});
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(connected(*viewer)) << viewer->stderr_text();

  if (std::string_view(failure.action) == "error") {
    inject(room, R"({"type":"error","code":"SESSION_NOT_FOUND","message":"gone"})");
  } else {
    json::Value order = json::Value::object();
    order.set("sessionId", room.session_id);
    order.set("side", "device");
    order.set("mode", failure.action);
    backend_->control_post("/signaling/close", json::to_string(order));
  }
  // The session fails with its text; the next poll round ends it and polls on.
  EXPECT_TRUE(eventually([&] {
    return logs_.count({"WARN", "previous session failed; ending it before polling again",
                        failure.status_text}) == 1u;
  })) << failure.status_text;

  Room next = offer_session();
  EXPECT_TRUE(eventually([&] { return side_connected(next, "device"); }, 20s))
      << "the agent did not come back for the next session";
}

INSTANTIATE_TEST_SUITE_P(
    Room, BackendSessionFailureTest,
    ::testing::Values(
        RoomFailure{"ErrorFrame", "error", "internal: signaling error SessionNotFound: gone"},
        RoomFailure{"ClosedSocket", "close", "internal: signaling closed unexpectedly"},
        RoomFailure{"DroppedSocket", "drop", "internal: signaling closed unexpectedly"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every phase of a session has a deadline: a session that cannot carry a
// picture to a present viewer ends as an Error, and the next poll round takes
// the next session. A viewer that arrives late inside a deadline is served.
struct DeadlineCase {
  const char* name;
  enum class Viewer {
    None,        // nobody joins the room
    Late,        // joins 20 s after the agent, then stays connected
    UdpDropped,  // offers, but no UDP gets through: ICE cannot complete
    Unheard,     // connects and decodes, but sends no RTCP and no message
    Silenced,    // decodes, then sends nothing at all (a path that died)
  } viewer;
  const char* outcome;  // the failure text; "" when the viewer is served
  double min_s, max_s;  // the session's end, from its start (or the viewer's silence)
};

class SessionDeadlineTest : public BackendSessionTest,
                            public ::testing::WithParamInterface<DeadlineCase> {
 protected:
  void TearDown() override {
    if (filtering_) (void)std::system("nft delete table inet quorin_deadline");
    BackendSessionTest::TearDown();
  }
  // Drops every UDP packet in the test's namespace (ICE's checks and media).
  bool drop_udp() {
    filtering_ = true;
    return std::system(
               "printf 'table inet quorin_deadline {\n  chain out {\n    type filter "
               "hook output priority 0; policy accept;\n    meta l4proto udp drop\n  "
               "}\n}\n' | nft -f -") == 0;
  }
  double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
  bool failed_with(const char* text) {
    return logs_.count({"WARN", "previous session failed; ending it before polling again", text}) ==
           1u;
  }
  bool filtering_ = false;
};

TEST_P(SessionDeadlineTest, EndsTheSessionThatCannotCarryAPictureAndTheAgentJoinsTheNextOne) {
  using V = DeadlineCase::Viewer;
  const DeadlineCase& c = GetParam();
  Room room = offer_session(R"({"viewerLeaveBye":false})");
  ASSERT_TRUE(eventually([&] { return side_connected(room, "device"); }, 20s)) << log_text();
  const auto joined = std::chrono::steady_clock::now();
  auto from = joined;  // where the deadline that ends the session counts from
  std::vector<std::string> args = {"--frames", "30", "--deadline", "60"};
  if (c.viewer == V::Late) std::this_thread::sleep_for(20s);
  if (c.viewer == V::UdpDropped) ASSERT_TRUE(drop_udp());
  if (c.viewer == V::Unheard) args.push_back("--mute-reports");
  std::optional<Viewer> viewer =
      c.viewer == V::None ? std::optional<Viewer>() : join_viewer(room, args);
  if (c.viewer != V::None) ASSERT_TRUE(viewer);
  if (c.viewer == V::UdpDropped) {
    ASSERT_TRUE(eventually([&] { return logs_.count({"DEBUG", "answer sent"}) == 1u; }, 20s));
    from = std::chrono::steady_clock::now();
  } else if (c.viewer == V::Unheard) {
    // Its deadline counts from the agent's connection, not from the viewer's
    // pictures, which on a loaded machine come seconds later.
    ASSERT_TRUE(
        eventually([&] { return std::holds_alternative<status::Connected>(status()); }, 45s))
        << viewer->stderr_text() << log_text();
    from = std::chrono::steady_clock::now();
    ASSERT_TRUE(connected(*viewer)) << viewer->stderr_text() << log_text();
  } else if (c.viewer != V::None) {
    ASSERT_TRUE(connected(*viewer)) << viewer->stderr_text() << log_text();
    from = std::chrono::steady_clock::now();
  }
  if (c.viewer == V::Silenced) {
    // Once it has been heard: a viewer silenced before its first report is
    // the never-heard case.
    ASSERT_TRUE(eventually([&] { return manager_->snapshot().phase == SessionPhase::Live; }, 10s));
    ASSERT_TRUE(viewer->command(media::testing::PlainCommand{"silence"}));
    ASSERT_TRUE(viewer->next({"silenced"}, 5s));
    from = std::chrono::steady_clock::now();
  }

  if (*c.outcome == '\0') {
    // Served: still streaming well past the shortest deadline.
    std::this_thread::sleep_for(std::chrono::duration<double>(c.min_s));
    EXPECT_TRUE(std::holds_alternative<status::Connected>(status())) << log_text();
    auto probe = probe_line(*viewer);
    ASSERT_TRUE(probe && probe->count);
    std::printf("MEASURED %s: served; %llu pictures decoded %.1f s after the agent joined\n",
                c.name, static_cast<unsigned long long>(*probe->count), since(joined));
    ASSERT_TRUE(viewer->command(media::testing::PlainCommand{"bye"}));
    EXPECT_TRUE(eventually([&] { return std::holds_alternative<status::Idle>(status()); }));
    return;
  }
  ASSERT_TRUE(eventually([&] { return failed_with(c.outcome); }, 45s))
      << status_debug(status()) << "\n"
      << log_text();
  const double ended = since(from);
  const double held = since(joined);
  for (const auto& line : logs_.lines()) {
    if (line.find("previous session failed") != std::string::npos) {
      std::printf("%s: %s\n", c.name, line.c_str());
    }
  }
  // The next session is taken by the next poll round.
  const auto asked = std::chrono::steady_clock::now();
  Room next = offer_session();
  EXPECT_TRUE(eventually([&] { return side_connected(next, "device"); }, 20s))
      << "the agent did not come back for the next session";
  std::printf(
      "MEASURED %s: ended %.1f s after its deadline began (%.1f s after the agent took the "
      "session); next session joined %.1f s after it was offered\n",
      c.name, ended, held, since(asked));
  EXPECT_GE(ended, c.min_s);
  EXPECT_LE(ended, c.max_s);
}

INSTANTIATE_TEST_SUITE_P(
    Deadlines, SessionDeadlineTest,
    ::testing::Values(
        DeadlineCase{"NoOffer", DeadlineCase::Viewer::None,
                     "internal: no offer from the viewer within 30 s", 29.0, 33.0},
        DeadlineCase{"LateViewer", DeadlineCase::Viewer::Late, "", 12.0, 0.0},
        DeadlineCase{"NoConnection", DeadlineCase::Viewer::UdpDropped, "internal: ", 5.0, 22.0},
        DeadlineCase{"NeverHeard", DeadlineCase::Viewer::Unheard,
                     "internal: nothing heard from the viewer within 10 s of connecting", 8.0,
                     12.5},
        DeadlineCase{"SilencedAfterFrames", DeadlineCase::Viewer::Silenced,
                     "internal: peer connection lost for 10 s", 12.0, 16.0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorin::session
