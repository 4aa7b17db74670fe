// One whole remote session: the real session task joins a signaling room (the
// scripted WebSocket peer relays), an independent aiortc viewer offers, the
// agent answers and streams its Xvfb screen, the viewer decodes the frames, and
// a bye ends the session. Everything runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "media/encoder.hpp"
#include "platform/clipboard.hpp"
#include "platform/system_info.hpp"
#include "scripted_session.hpp"
#include "support/load_timeout.hpp"
#include "x11_test_client.hpp"

namespace quorin::session {
namespace {

using namespace std::chrono_literals;
using media::testing::PlainCommand;
using media::testing::SendCommand;
using media::testing::Viewer;

// The first line holding `needle` from `from` on.
std::optional<std::size_t> line_of(const std::vector<std::string>& lines, std::string_view needle,
                                   std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos) return i;
  }
  return std::nullopt;
}

class SessionEndToEndTest : public testing::ScriptedSessionTest {
 protected:
  void SetUp() override {
    ScriptedSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(xvfb_->paint_pattern());
  }

  // Starts the session `p`, has a viewer (started with `args`) offer through
  // the room, relays the answer `answer_delay` after the offer and returns the
  // viewer's report of its frames; none, with the failure added, without it.
  // With `after_warm_up` the viewer offers once the capture's warm-up ended: on
  // a loaded machine an offer may otherwise come first, and the warm-up is
  // then cut short, as it should be.
  std::optional<media::testing::ViewerLine> view(const SessionParams& p,
                                                 std::vector<std::string> args,
                                                 std::chrono::milliseconds answer_delay = 0ms,
                                                 bool after_warm_up = false) {
    start_session(p);
    if (HasFatalFailure()) return std::nullopt;
    if (after_warm_up) {
      const auto until = std::chrono::steady_clock::now() + quorin::testing::load_scaled(10s);
      while (logs_.count({"capture warmed up"}) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
      if (logs_.count({"capture warmed up"}) == 0) {
        ADD_FAILURE() << "the capture did not warm up";
        return std::nullopt;
      }
    }
    Viewer* viewer = offering_viewer(p.session_id, std::move(args), answer_delay);
    if (!viewer) return std::nullopt;
    auto frames = viewer->next({"frames"}, 45s);
    if (!frames) ADD_FAILURE() << "the viewer reported no frames\n" << viewer->stderr_text();
    return frames;
  }
};

TEST_F(SessionEndToEndTest, ViewerDecodesTheAgentsScreenThroughTheSignalingRoom) {
  const SessionParams p = room_session("e2e-1");
  ASSERT_NO_FATAL_FAILURE(start_session(p));
  Viewer* viewer = offering_viewer("e2e-1", {"--frames", "60"});
  ASSERT_TRUE(viewer);
  const auto offered_at = offered_at_;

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
  std::shared_ptr<StatsSource> source = manager_->snapshot().stats_source;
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
  // OpenH264's threads are set from the processors, at most four, and said
  // once for the session, its reconfiguration included.
  const unsigned threads = std::clamp(platform::usable_processors(), 1u, 4u);
  EXPECT_EQ(logs_.count({"INFO", "encoder threads", "threads=" + std::to_string(threads)}), 1u);
  EXPECT_EQ(logs_.count({"encoder threads"}), 1u);
  EXPECT_EQ(logs_.count({"quality-change received", "profile=LOW", "initiated_by=\"operator\""}),
            1u);

  command(R"(text {"type":"bye","sessionId":"e2e-1","from":"viewer"})");
  for (int i = 0; i < 200 && !std::holds_alternative<status::Idle>(manager_->status()); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status_json(manager_->status()), R"({"kind":"idle"})");
  EXPECT_FALSE(manager_->snapshot().stats_source);  // removed with the session
}

// The capturer is opened and the encoder initialised for the screen's frames
// beside the wait for the offer and the answer, so the first frame pays only
// its grab and encode; the capture loop then starts nothing a second time.
TEST_F(SessionEndToEndTest, TheCapturerAndEncoderAreReadyBeforeTheFirstPicture) {
  const auto frames = view(room_session("e2e-ready"), {"--frames", "5"});
  if (!frames) return;

  const auto lines = logs_.lines();
  const auto ready = line_of(lines, "capture and encoder ready");
  const auto first = line_of(lines, "first picture encoded");
  ASSERT_TRUE(ready) << "no readiness line";
  ASSERT_TRUE(first) << "no first picture line";
  EXPECT_LT(*ready, *first);
  EXPECT_NE(lines[*ready].find("width=1280"), std::string::npos) << lines[*ready];
  EXPECT_NE(lines[*ready].find("height=720"), std::string::npos) << lines[*ready];
  EXPECT_EQ(logs_.count({"capture and encoder ready"}), 1u);
  EXPECT_EQ(logs_.count({"capture set-up failed; the loop tries again"}), 0u);
  EXPECT_EQ(logs_.count({"capture set-up taken back", "ready=true"}), 1u);
}

// The session's first key frame costs its encode while ICE and DTLS run, not
// after them: the warm-up, over here before the viewer's offer comes, encodes
// key frames of the screen (so that the first real one, of the same kind and
// size, finds the encoder's memory touched), the loop's first picture is a key
// frame encoded before the connection is up, and that picture goes out when it
// is, with no second key frame asked for. The answer reaches the viewer 300 ms
// late, so that the connection cannot come before the first picture was
// encoded; the viewer offers once the warm-up is done.
TEST_F(SessionEndToEndTest, TheFirstKeyFrameIsEncodedBeforeTheConnectionAndSentWhenItIsUp) {
  const auto frames = view(room_session("e2e-first"), {"--frames", "5"}, 300ms, true);
  if (!frames) return;
  EXPECT_GE(frames->count.value_or(0), 5u);

  const auto lines = logs_.lines();
  const auto warmed = line_of(lines, "capture warmed up");
  const auto answered = line_of(lines, "answer sent");
  const auto first = line_of(lines, "first picture encoded");
  const auto connected = line_of(lines, "peer connected");
  ASSERT_TRUE(warmed && answered && first && connected)
      << "warm-up " << warmed.has_value() << ", answer " << answered.has_value() << ", first "
      << first.has_value() << ", connection " << connected.has_value();
  const auto sent = line_of(lines, "held pictures sent", *connected);
  ASSERT_TRUE(sent) << "the first picture was not held for the connection";
  EXPECT_LT(*warmed, *first);
  EXPECT_NE(lines[*warmed].find("key_frame=true"), std::string::npos) << lines[*warmed];
  EXPECT_NE(lines[*warmed].find("cut_short=false"), std::string::npos) << lines[*warmed];
  EXPECT_LT(*answered, *first);
  EXPECT_NE(lines[*first].find("key_frame=true"), std::string::npos) << lines[*first];
  EXPECT_LT(*first, *connected);
  // The warm-up's key frame is as large as the first real one (the ticker
  // changes only a small part of the screen in between): the encoder's slice
  // buffers were grown for that size before the loop's first picture.
  const auto bytes_of = [](const std::string& line) -> std::uint64_t {
    const auto at = line.find(" bytes=");
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + 7));
  };
  EXPECT_GE(bytes_of(lines[*warmed]) * 10, bytes_of(lines[*first]) * 8) << lines[*warmed] << "\n"
                                                                        << lines[*first];
  // One key frame from the loop's start until the viewer had its frames: the
  // held one served the connection.
  std::size_t key_frames = 0;
  for (std::size_t i = *answered; i < lines.size(); ++i) {
    if (lines[i].find("key frame written") != std::string::npos) ++key_frames;
  }
  EXPECT_EQ(key_frames, 1u);
  std::printf("warm-up: %s\nfirst picture: %s\n", lines[*warmed].c_str(), lines[*first].c_str());
}

// Every slice of the session's pictures travels as an RTP packet of its own:
// the viewer sees single NAL unit packets (and aggregates of the parameter
// sets), no fragments, none larger than the packet size, and decodes them.
TEST_F(SessionEndToEndTest, EverySliceTravelsInOneRtpPacket) {
  const auto frames = view(room_session("e2e-slices"), {"--frames", "30"});
  if (!frames) return;
  EXPECT_GE(frames->longest_run.value_or(0), 30u);
  EXPECT_GT(frames->packets_single.value_or(0), 30u);
  EXPECT_EQ(frames->packets_fragmented, std::optional<std::uint64_t>(0));
  EXPECT_LE(frames->largest_packet.value_or(0), media::kRtpPacketBytes);
  std::printf(
      "packets: %llu single NAL unit, %llu aggregates, %llu fragments; largest %llu bytes\n",
      static_cast<unsigned long long>(frames->packets_single.value_or(0)),
      static_cast<unsigned long long>(frames->packets_aggregated.value_or(0)),
      static_cast<unsigned long long>(frames->packets_fragmented.value_or(0)),
      static_cast<unsigned long long>(frames->largest_packet.value_or(0)));
}

// Microseconds since midnight (UTC) of a log line's time stamp.
std::optional<std::int64_t> log_time_us(const std::string& line) {
  int h = 0, m = 0, sec = 0;
  long micros = 0;
  if (line.size() < 28 ||
      std::sscanf(line.c_str() + 11, "%2d:%2d:%2d.%6ldZ", &h, &m, &sec, &micros) != 4) {
    return std::nullopt;
  }
  return ((std::int64_t{h} * 60 + m) * 60 + sec) * 1'000'000 + micros;
}

// Microseconds since midnight (UTC) now, on the log's clock.
std::int64_t now_us_of_day() {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since_epoch.count() % (std::int64_t{86'400} * 1'000'000);
}

// At 1 fps (a one-second tick) the key frame a viewer gets when its connection
// is reached goes out at once, not at the loop's next look, whether the loop was
// then waiting for its tick (a changing screen) or for a change (a static one):
// the one encoded while the connection was made, held for it. A key frame for
// a lost picture (the viewer's PLI) does not wait for the look either: the
// request wakes the loop. The answer reaches the viewer 1.2 s late, so that the
// connection falls between two of the loop's one-second looks.
class KeyFrameOnConnectTest : public SessionEndToEndTest,
                              public ::testing::WithParamInterface<bool> {};

TEST_P(KeyFrameOnConnectTest, TheKeyFrameForANewConnectionDoesNotWaitForTheTick) {
  const bool static_screen = GetParam();
  if (static_screen) ticker_->terminate();
  SessionParams p = room_session("e2e-wake");
  p.fps = 1;
  ASSERT_NO_FATAL_FAILURE(start_session(p));
  Viewer* viewer =
      offering_viewer("e2e-wake", {"--frames", "1", "--fps", "1", "--deadline", "10"}, 1200ms);
  ASSERT_TRUE(viewer);
  auto frames = viewer->next({"frames"}, 45s);
  ASSERT_TRUE(frames) << viewer->stderr_text();

  // The held key frame reached the viewer (which shows a picture only once the
  // next one begins: on a static screen it reports none).
  EXPECT_GT(frames->packets_single.value_or(0) + frames->packets_aggregated.value_or(0), 0u);
  auto lines = logs_.lines();
  const auto connected = line_of(lines, "peer connected");
  const auto first = line_of(lines, "key frame written");
  ASSERT_TRUE(connected) << "no connection line";
  ASSERT_TRUE(first && *first < *connected) << "no frame at the loop's start";
  const auto sent = line_of(lines, "held pictures sent", *connected);
  ASSERT_TRUE(sent) << "no key frame held for the connection";
  const auto first_us = log_time_us(lines[*first]);
  const auto connected_us = log_time_us(lines[*connected]);
  const auto key_us = log_time_us(lines[*sent]);
  ASSERT_TRUE(first_us && connected_us && key_us);
  EXPECT_LT(*key_us - *connected_us, 500'000) << lines[*connected] << "\n" << lines[*sent];
  // The loop looks once a second from its first frame on; a key frame that
  // waited for a look would come within a few ms after the look that follows
  // the connection. When the connection (whose time the machine's load sets)
  // came just before a look, the two cannot be told apart, and only the lost
  // picture below shows the wake.
  const auto off_grid = [&](std::int64_t us) { return (us - *first_us) % 1'000'000; };
  const std::int64_t to_next_look = 1'000'000 - off_grid(*connected_us);
  if (to_next_look > 150'000) {
    EXPECT_LT(*key_us - *connected_us, to_next_look - 50'000) << lines[*first] << "\n"
                                                              << lines[*connected] << "\n"
                                                              << lines[*sent];
  } else {
    std::printf(
        "the connection came %lld ms before a look: the held key frame's wait is not told "
        "apart from the look's\n",
        static_cast<long long>(to_next_look / 1000));
  }

  // Half-way between two looks, the viewer reports a lost picture.
  const std::int64_t since_look = off_grid(now_us_of_day());
  std::this_thread::sleep_for(std::chrono::microseconds((1'500'000 - since_look) % 1'000'000));
  ASSERT_TRUE(viewer->command(PlainCommand{"pli"}));
  ASSERT_TRUE(viewer->next({"pli_sent"}, 10s));
  const std::int64_t pli_us = now_us_of_day();
  std::optional<std::size_t> answered_loss;
  for (int i = 0; i < 250 && !answered_loss; ++i) {
    std::this_thread::sleep_for(20ms);
    lines = logs_.lines();
    for (std::size_t j = *sent; j < lines.size() && !answered_loss; ++j) {
      const auto at = log_time_us(lines[j]);
      if (lines[j].find("key frame written") != std::string::npos && at && *at >= pli_us - 50'000)
        answered_loss = j;
    }
  }
  ASSERT_TRUE(answered_loss) << "no key frame for the lost picture";
  const auto loss_key_us = log_time_us(lines[*answered_loss]);
  ASSERT_TRUE(loss_key_us);
  EXPECT_LT(*loss_key_us - pli_us, 500'000) << lines[*answered_loss];
  EXPECT_GT(off_grid(*loss_key_us), 100'000) << lines[*answered_loss];
  EXPECT_LT(off_grid(*loss_key_us), 900'000) << lines[*answered_loss];
  std::printf(
      "%s screen: held key frame sent %lld ms after the connection (%lld ms after the loop's "
      "first); the lost picture's key frame %lld ms after the PLI\n",
      static_screen ? "static" : "changing",
      static_cast<long long>((*key_us - *connected_us) / 1000),
      static_cast<long long>((*key_us - *first_us) / 1000),
      static_cast<long long>((*loss_key_us - pli_us) / 1000));
}

INSTANTIATE_TEST_SUITE_P(Screens, KeyFrameOnConnectTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Static" : "Changing"; });

}  // namespace
}  // namespace quorin::session
