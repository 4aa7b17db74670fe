// The agent's peer against an independent WebRTC viewer (aiortc): the viewer
// offers, the peer answers, the real X11 capturer of an Xvfb screen feeds the
// real encoder, and the viewer decodes the H.264 frames; the data channels
// carry the monitor list, input and clipboard messages.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include <atomic>
#include <chrono>
#include <string>
#include <variant>

#include "core/runtime.hpp"
#include "media/clipboard_forward.hpp"
#include "media/encoder.hpp"
#include "media/peer.hpp"
#include "media/stack_errors.hpp"
#include "platform/capture.hpp"
#include "platform/clipboard.hpp"
#include "platform/monitors.hpp"
#include "session/control_messages.hpp"
#include "support/load_timeout.hpp"
#include "support/log_capture.hpp"
#include "support/xvfb.hpp"
#include "viewer_session.hpp"

namespace quorin::media {
namespace {

using namespace std::chrono_literals;
using quorin::media::testing::AnswerCommand;
using quorin::media::testing::CandidateCommand;
using quorin::media::testing::PlainCommand;
using quorin::media::testing::Recorder;
using quorin::media::testing::SendCommand;
using quorin::media::testing::Viewer;

// A null pointer gives an empty string, so an event without bytes is recorded like one with an
// empty payload.
std::string bytes_text(const SharedBytes& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The "control" greeting as the session sends it: the monitor list.
std::string monitor_list_text() {
  // When the monitors cannot be enumerated the greeting still goes out, with an empty list. The
  // test calls this function a second time to get the expected text, so the two agree only while
  // the screen layout stays the same.
  auto list = platform::enumerate_monitors();
  return session::monitor_list_message(list.ok() ? *list : std::vector<platform::MonitorInfo>{}, 0);
}

// One recorded event. The payload is filled for local candidates and for input, control and
// clipboard messages; for other events it stays empty and the index alone tells them apart.
struct Seen {
  std::size_t index;  // PeerEvent alternative
  std::string payload;
};

// The test body blocks on its own thread while the event loop and the capture loop run as
// coroutines on the runtime. They meet in the atomics and in seen_, which is why the flags and
// counters below are not plain values.
class MediaViewerTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion returns early, before runtime_ exists, so TearDown has to cope
  // with a null runtime.
  void SetUp() override {
    if (auto why = testing::enter_private_network()) GTEST_SKIP() << *why;
    quorin::testing::Xvfb::Options options;
    // The same size is given to the capturer and the encoder in capture_loop and is the one the
    // viewer is expected to decode; change them together.
    options.width = 1280;
    options.height = 720;
    xvfb_ = quorin::testing::Xvfb::start(options);
    ASSERT_TRUE(xvfb_) << quorin::testing::Xvfb::last_error();
    xvfb_->export_display();
    ASSERT_TRUE(xvfb_->paint_pattern());
    runtime_ = std::make_unique<Runtime>(4, 4);
  }
  // The pause is about three 33 ms frame periods, enough for a loop asleep between frames to wake
  // and read stop_.
  void TearDown() override {
    stop_.store(true);
    if (runtime_) {
      // Let the capture loop see the flag before the runtime goes.
      std::this_thread::sleep_for(100ms);
      // The runtime must go here and not in the fixture's destructor: stop_, seen_ and the
      // counters are declared after runtime_, so they would be destroyed before it while
      // coroutines could still use them.
      runtime_.reset();
    }
  }

  // The event loop of the test session: candidates to the viewer, the monitor
  // list when "control" opens, everything recorded.
  Task<void> event_loop(Channel<PeerEvent> events, SessionPeer peer, Viewer* viewer) {
    // The loop ends when receive() yields nothing or, below, once a Closed event has been
    // recorded.
    while (auto event = co_await events.receive()) {
      Seen seen{event->index(), {}};
      if (auto* c = std::get_if<peer_event::LocalCandidate>(&*event)) {
        seen.payload = c->candidate.candidate;
        EXPECT_EQ(c->candidate.sdp_mid, std::optional<std::string>(""));
        EXPECT_EQ(c->candidate.sdp_mline_index, std::optional<std::uint16_t>(0));
        EXPECT_FALSE(c->candidate.username_fragment.has_value());
        viewer->command(CandidateCommand{"candidate", c->candidate.candidate, "", 0});
      } else if (std::holds_alternative<peer_event::ControlOpened>(*event)) {
        // The send lock is taken before the slot is read and held until the text is sent, so no
        // other holder of the lock can come between the lookup and the send.
        auto guard = co_await peer.control_channel->send_lock().lock();
        auto channel = peer.control_channel->current();
        EXPECT_TRUE(channel.has_value()) << "the slot holds the channel when Opened arrives";
        if (channel) {
          auto sent = channel->send_text(monitor_list_text());
          EXPECT_TRUE(sent.ok()) << (sent.ok() ? "" : sent.error().text);
        }
      } else if (std::holds_alternative<peer_event::ClipboardOpened>(*event) &&
                 forward_clipboard_) {
        // Spawned, not awaited: the forwarder runs for as long as the session does, and awaiting
        // it would keep this loop from receiving the event that ends it.
        spawn(co_await asio::this_coro::executor,
              run_forwarder(peer, forward_options_, forwarder_ended_));
      } else if (auto* m = std::get_if<peer_event::InputReceived>(&*event)) {
        seen.payload = bytes_text(m->payload);
      } else if (auto* m = std::get_if<peer_event::ControlReceived>(&*event)) {
        seen.payload = bytes_text(m->payload);
      } else if (auto* m = std::get_if<peer_event::ClipboardReceived>(&*event)) {
        seen.payload = bytes_text(m->payload);
      }
      // Recorded after the reaction above, so a test that sees an opening in seen_ knows that the
      // greeting was already attempted or the forwarder already spawned.
      seen_.add(std::move(seen));
      if (std::holds_alternative<peer_event::Closed>(*event)) break;
    }
    loop_ended_.store(true);
  }

  // Static, with its arguments by value: they are kept in the coroutine's frame, so the forwarder
  // does not depend on the fixture. The flag turns true only when the forwarding loop has
  // returned.
  static Task<void> run_forwarder(SessionPeer peer, ClipboardForwardOptions options,
                                  std::shared_ptr<std::atomic<bool>> ended) {
    co_await clipboard_forward_loop(std::move(peer), std::move(options));
    ended->store(true);
  }

  // Capture -> encode -> track at 30 fps, key frames when the peer asks.
  Task<void> capture_loop(std::shared_ptr<VideoTrack> track) {
    // A failed creation is reported and ends the coroutine; the test then fails later for want of
    // frames.
    auto capturer_made = platform::make_screen_capturer();
    EXPECT_TRUE(capturer_made.ok());
    if (!capturer_made.ok()) co_return;
    auto capturer = std::move(capturer_made).value();
    EXPECT_TRUE((co_await capturer->start({0, 1280, 720, 30})).ok());
    auto encoder = std::move(OpenH264Encoder::create()).value();
    EXPECT_TRUE(encoder->init({1280, 720, 30, 2000, 60}).ok());
    bool first = true;
    // Ticks are counted from this instant, not from the end of the previous frame, so the time
    // spent on capturing and encoding does not add up to a slower rate.
    auto next_tick = std::chrono::steady_clock::now();
    std::uint32_t n = 0;
    while (!stop_.load()) {
      next_tick += 33333us;
      auto frame = co_await capturer->next_frame();
      if (frame.ok()) {
        // While `first` holds, the short circuit leaves a request from the peer untouched, so it
        // is still pending for a later frame. `first` is cleared only after a successful encode,
        // so a failed first attempt is repeated as a key frame.
        const bool force = first || track->take_key_frame_request();
        // This counts the forced first frame too, so a test has to compare with an earlier reading
        // and not with zero.
        if (force) ++key_frame_requests_;
        // Encoding goes through run_blocking to keep the long computation out of the coroutine.
        // Capturing by reference works because the co_await keeps `frame` and `force` alive until
        // the result is there.
        auto encoded =
            co_await run_blocking([&] { return encoder->encode(view_of(*frame), force); });
        if (encoded.ok()) {
          for (const auto& unit : *encoded) {
            EXPECT_TRUE(track->write_sample(unit, 33333us).ok());
            ++frames_sent_;
          }
          first = false;
        }
      }
      // Something changes on screen now and then, as on a real desktop.
      if (++n % 10 == 0)
        xvfb_->fill(static_cast<std::int32_t>((n * 7) % 1200), 100, 40, 40, n * 977);
      // A frame that took 40 ms leaves a negative wait of about -6.7 ms, so the next one starts at
      // once and has only some 26.7 ms until its own tick: the loop catches up.
      auto wait = next_tick - std::chrono::steady_clock::now();
      if (wait > 0s) co_await sleep_for(wait);
    }
    (void)co_await capturer->stop();
  }

  std::unique_ptr<quorin::testing::Xvfb> xvfb_;
  std::unique_ptr<Runtime> runtime_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> loop_ended_{false};
  std::atomic<int> frames_sent_{0};
  std::atomic<int> key_frame_requests_{0};
  bool forward_clipboard_ = false;
  // Both forwarding settings must be in place before the event loop is spawned, since it reads
  // them when the clipboard channel opens.
  ClipboardForwardOptions forward_options_;
  // Shared with the forwarder, which holds its own reference and can set the flag whatever happens
  // to the fixture.
  std::shared_ptr<std::atomic<bool>> forwarder_ended_ = std::make_shared<std::atomic<bool>>(false);
  Recorder<Seen> seen_;
};

// These are positions in the PeerEvent variant. Reordering its alternatives changes what the tests
// wait for without a compile error, so the numbers have to follow.
constexpr std::size_t kInput = 0, kControlOpened = 1, kClipboardOpened = 3, kClipboard = 4,
                      kClosed = 6, kCandidate = 7;

TEST_F(MediaViewerTest, ViewerDecodesTheCapturedScreenAndTalksOnTheDataChannels) {
  auto built = runtime_->block_on(build_peer_connection({}));
  ASSERT_TRUE(built.ok()) << built.error().display();
  auto [peer, events] = std::move(built).value();

  // Labels are compared whole and case-sensitively: these two are not "control".
  auto viewer =
      Viewer::start({"--frames", "60", "--extra-label", "Control", "--extra-label", "control "});
  ASSERT_TRUE(viewer);
  auto offer = viewer->next({"offer"}, 20s);
  ASSERT_TRUE(offer && offer->sdp) << viewer->stderr_text();

  // The event loop starts before the offer is answered, because answering is what sets off the
  // candidates it has to pass on.
  spawn(runtime_->executor(), event_loop(events, peer, &*viewer));
  auto answer = runtime_->block_on(answer_offer(peer.peer_connection, *offer->sdp));
  ASSERT_TRUE(answer.ok()) << answer.error().display();
  EXPECT_EQ(answer->type, "answer");
  EXPECT_EQ(answer->sdp.find("a=candidate"), std::string::npos)
      << "the answer goes out before gathering; candidates follow one by one";
  EXPECT_NE(answer->sdp.find("H264"), std::string::npos);
  // The viewer's picture-loss message further down depends on this feedback type being in the
  // answer.
  EXPECT_NE(answer->sdp.find("nack pli"), std::string::npos) << answer->sdp;
  ASSERT_TRUE(viewer->command(AnswerCommand{"answer", answer->sdp}));
  spawn(runtime_->executor(), capture_loop(peer.video_track));

  // The viewer's candidates are in its offer; ours trickle as events.
  EXPECT_TRUE(seen_.wait_for([](const Seen& s) { return s.index == kCandidate; }, 10s));
  auto control = viewer->next({"control"}, 20s);
  ASSERT_TRUE(control) << viewer->stderr_text();
  // Both sides of this comparison come from monitor_list_text(), so it shows that the text arrived
  // unchanged; the next check is the one that looks at its content.
  EXPECT_EQ(*control->text, monitor_list_text());
  EXPECT_NE(control->text->find("\"type\":\"monitor_list\""), std::string::npos);

  // Sixty frames take 2 s at 30 fps; the rest of the limit is room for connecting and for a loaded
  // machine.
  auto frames = viewer->next({"frames"}, 45s);
  ASSERT_TRUE(frames) << viewer->stderr_text();
  // A missing figure counts as 0, so an incomplete report fails here instead of reading an empty
  // optional.
  EXPECT_GE(frames->longest_run.value_or(0), 60u)
      << "at least 2 s at 30 fps without a gap; decoded " << frames->count.value_or(0) << ", sent "
      << frames_sent_.load();
  // Exactly one entry: the decoded picture has the size of the screen and keeps it for the whole
  // run.
  const std::vector<std::vector<std::uint32_t>> expected_sizes{{1280, 720}};
  EXPECT_EQ(frames->sizes, expected_sizes);

  // The messages are compared byte for byte on arrival. The escaped quotes in the clipboard text
  // would show a peer that decodes and re-encodes the JSON.
  const std::string mouse = R"({"kind":"mouse","x":0.5,"y":0.25,"button":"left","action":"down"})";
  const std::string clip = R"({"type":"clipboard","text":"from the viewer \"quoted\""})";
  ASSERT_TRUE(viewer->command(SendCommand{"send", "input", mouse}));
  ASSERT_TRUE(viewer->command(SendCommand{"send", "clipboard", clip}));
  EXPECT_TRUE(
      seen_.wait_for([&](const Seen& s) { return s.index == kInput && s.payload == mouse; }, 10s));
  EXPECT_TRUE(seen_.wait_for(
      [&](const Seen& s) { return s.index == kClipboard && s.payload == clip; }, 10s));

  // A picture-loss indication from the viewer makes the next frame a key frame.
  const int requests_before = key_frame_requests_.load();
  ASSERT_TRUE(viewer->command(PlainCommand{"pli"}));
  EXPECT_TRUE(viewer->next({"pli_sent"}, 5s));
  // Polls for at most 60 x 50 ms = 3 s and stops as soon as the counter moves.
  for (int i = 0; i < 60 && key_frame_requests_.load() == requests_before; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(key_frame_requests_.load(), requests_before);

  auto stats = runtime_->block_on(peer.peer_connection->stats());
  ASSERT_TRUE(stats.ok()) << stats.error().display();
  // Lower bounds only, since the number of packets and bytes depends on the picture and the
  // encoder. The statistics are read after the picture-loss step so that its message is in the
  // count.
  EXPECT_GT(stats->packets_sent, 60u);
  EXPECT_GT(stats->bytes_sent, 10'000u);
  EXPECT_GE(stats->pli_count, 1u);

  // Each opening is reported once; the input channel's opening not at all.
  auto snapshot = seen_.snapshot();
  // The viewer also opened channels labelled "Control" and "control "; had either been taken for
  // the control channel, this count would be above 1.
  EXPECT_EQ(std::count_if(snapshot.begin(), snapshot.end(),
                          [](const Seen& s) { return s.index == kControlOpened; }),
            1);
  EXPECT_EQ(std::count_if(snapshot.begin(), snapshot.end(),
                          [](const Seen& s) { return s.index == kClipboardOpened; }),
            1);

  EXPECT_EQ(std::count_if(snapshot.begin(), snapshot.end(),
                          [](const Seen& s) { return s.payload.starts_with("ignored:"); }),
            0);

  viewer->command(PlainCommand{"bye"});
  EXPECT_EQ(viewer->wait(10s), std::optional<int>(0)) << viewer->stderr_text();
  // The capture loop is told to stop before the connection under its track is closed.
  stop_.store(true);
  runtime_->block_on(peer.peer_connection->close());
  EXPECT_TRUE(seen_.wait_for([](const Seen& s) { return s.index == kClosed; }, 5s));
}

TEST_F(MediaViewerTest, SecondOfferRenegotiatesAndTransportWideCcIsAnsweredWhenOffered) {
  auto built = runtime_->block_on(build_peer_connection({}));
  ASSERT_TRUE(built.ok()) << built.error().display();
  auto [peer, events] = std::move(built).value();
  // The extension is offered only because of this option, and the answer is expected to take it
  // up.
  auto viewer = Viewer::start({"--frames", "30", "--transport-cc"});
  ASSERT_TRUE(viewer);
  auto offer = viewer->next({"offer"}, 20s);
  ASSERT_TRUE(offer && offer->sdp) << viewer->stderr_text();
  spawn(runtime_->executor(), event_loop(events, peer, &*viewer));
  auto answer = runtime_->block_on(answer_offer(peer.peer_connection, *offer->sdp));
  ASSERT_TRUE(answer.ok()) << answer.error().display();
  EXPECT_NE(answer->sdp.find("transport-wide-cc-extensions-01"), std::string::npos) << answer->sdp;
  // The answer names the SSRC the video really goes out with, never 0 (a
  // browser binds the track to what the answer names).
  std::smatch group;
  // An FID group pairs the SSRC of the video with the one of its retransmissions, so group[1] is
  // the video itself.
  ASSERT_TRUE(std::regex_search(answer->sdp, group, std::regex("a=ssrc-group:FID (\\d+) (\\d+)")))
      << answer->sdp;
  EXPECT_NE(group[1].str(), "0") << answer->sdp;
  // The space after the number matters: without it, SSRC 123 would also be found in a line for
  // 1234.
  EXPECT_NE(answer->sdp.find("a=ssrc:" + group[1].str() + " "), std::string::npos) << answer->sdp;
  ASSERT_TRUE(viewer->command(AnswerCommand{"answer", answer->sdp}));
  spawn(runtime_->executor(), capture_loop(peer.video_track));
  auto frames = viewer->next({"frames"}, 45s);
  ASSERT_TRUE(frames) << viewer->stderr_text();
  EXPECT_GE(frames->longest_run.value_or(0), 30u);
  // aiortc negotiates the extension but sends no transport-wide feedback: no
  // bandwidth figure, and reading the stack's feedback statistics is harmless.
  auto stats = runtime_->block_on(peer.peer_connection->stats());
  ASSERT_TRUE(stats.ok()) << stats.error().display();
  EXPECT_FALSE(stats->capacity_bps);

  ASSERT_TRUE(viewer->command(PlainCommand{"renegotiate"}));
  auto second = viewer->next({"offer"}, 20s);
  ASSERT_TRUE(second && second->sdp);
  // The second offer goes through the same answer_offer on the same connection, while the capture
  // loop keeps writing to the track.
  auto again = runtime_->block_on(answer_offer(peer.peer_connection, *second->sdp));
  ASSERT_TRUE(again.ok()) << again.error().display() << "\n" << *second->sdp;
  ASSERT_TRUE(viewer->command(AnswerCommand{"answer", again->sdp}));
  // One line is expected for each answer. The first has not been asked for until now, so it takes
  // two reads to reach the one that proves the renegotiation.
  EXPECT_TRUE(viewer->next({"answered"}, 10s));
  EXPECT_TRUE(viewer->next({"answered"}, 10s)) << "the second answer is accepted";

  viewer->command(PlainCommand{"bye"});
  viewer->wait(10s);
  stop_.store(true);
  runtime_->block_on(peer.peer_connection->close());
}

// The local clipboard as the forwarder sees it, set by the test.
class ScriptedClipboard {
 public:
  void set(std::optional<std::string> text) {
    // The test sets the text on its own thread while the forwarder reads it from the runtime,
    // hence the lock in both methods.
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  // An empty optional is a successful read of a clipboard without text, which is different from an
  // error; this source never returns an error.
  AgentResult<std::optional<std::string>> read() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
};

class MediaClipboardForwardTest : public MediaViewerTest {
 protected:
  // A connected session whose "clipboard" opening starts a forwarder.
  void connect(ClipboardForwardOptions options) {
    forward_clipboard_ = true;
    forward_options_ = std::move(options);
    auto built = runtime_->block_on(build_peer_connection({}));
    ASSERT_TRUE(built.ok()) << built.error().display();
    // Kept in members because the session has to outlive this call and TearDown has to close it.
    std::tie(peer_, events_) = std::move(built).value();
    // No capture loop runs in these tests, so no video is sent and nothing here waits for a
    // "frames" line.
    auto viewer = Viewer::start({"--frames", "1", "--deadline", "1"});
    ASSERT_TRUE(viewer);
    // Moved into the member before the event loop gets its address; the loop keeps that pointer,
    // so the viewer must not be moved afterwards.
    viewer_.emplace(std::move(*viewer));
    auto offer = viewer_->next({"offer"}, 20s);
    ASSERT_TRUE(offer && offer->sdp) << viewer_->stderr_text();
    spawn(runtime_->executor(), event_loop(*events_, peer_, &*viewer_));
    auto answer = runtime_->block_on(answer_offer(peer_.peer_connection, *offer->sdp));
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    ASSERT_TRUE(viewer_->command(AnswerCommand{"answer", answer->sdp}));
    // The opening is recorded after the forwarder was spawned, so on return the forwarder has been
    // started, though it may not have read the clipboard yet.
    ASSERT_TRUE(seen_.wait_for([](const Seen& s) { return s.index == kClipboardOpened; }, 20s));
  }
  // Nothing within the timeout gives nullopt. A test that expects silence therefore spends the
  // whole timeout.
  std::optional<std::string> next_clipboard(std::chrono::milliseconds timeout) {
    auto line = viewer_->next({"clipboard"}, timeout);
    if (!line) return std::nullopt;
    return line->text;
  }
  // Each part may be missing when SetUp skipped or connect() stopped early. Without a connection
  // runtime_ is not touched, which matters because it may be null then.
  void TearDown() override {
    if (viewer_) viewer_->command(PlainCommand{"bye"});
    if (peer_.peer_connection) runtime_->block_on(peer_.peer_connection->close());
    // The peer and its channel go before the runtime that serves them.
    peer_ = SessionPeer{};
    events_.reset();
    // Last, because the base class destroys the runtime that the close above runs on.
    MediaViewerTest::TearDown();
  }

  SessionPeer peer_;
  std::optional<Channel<PeerEvent>> events_;
  std::optional<Viewer> viewer_;
};

TEST_F(MediaClipboardForwardTest, ChangesAreSentAndNoTextOrTooLargeTextDoesNotStopForwarding) {
  auto clipboard = std::make_shared<ScriptedClipboard>();
  // Set before connecting, so that it is what the forwarder finds on its first read.
  clipboard->set("abc");
  // The 100 ms interval gives about four reads in each 400 ms silence below. The lambda holds its
  // own reference to the clipboard, so the source lives as long as the forwarder's options.
  connect({std::chrono::milliseconds(100), [clipboard] { return clipboard->read(); }});
  if (HasFatalFailure()) return;

  // The text found at the start is not sent.
  EXPECT_FALSE(next_clipboard(400ms));
  clipboard->set(std::nullopt);  // an image was copied: no text
  EXPECT_FALSE(next_clipboard(400ms));
  // As long as "abc" and different in one character, so comparing lengths would miss the change.
  clipboard->set("abd");
  EXPECT_EQ(next_clipboard(5s), std::optional<std::string>(R"({"text":"abd","type":"clipboard"})"));

  // 70,000 bytes exceed 65,536 even before the JSON around them is added.
  clipboard->set(std::string(70'000, 'x'));  // above the viewer's 64 KiB message limit
  EXPECT_FALSE(next_clipboard(500ms));
  clipboard->set("line \"two\"\n");
  // In the raw string \" and \n are backslash sequences, as they stand in the JSON. Their arrival
  // also shows that the oversized text did not end the forwarder.
  EXPECT_EQ(next_clipboard(5s),
            std::optional<std::string>(R"({"text":"line \"two\"\n","type":"clipboard"})"));
  EXPECT_FALSE(forwarder_ended_->load());

  // The session ends: the forwarder ends with it.
  runtime_->block_on(peer_.peer_connection->close());
  // Up to 50 x 50 ms = 2.5 s, which leaves time for many 200 ms intervals and so for the forwarder
  // to notice the close.
  for (int i = 0; i < 50 && !forwarder_ended_->load(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(forwarder_ended_->load());
}

TEST_F(MediaClipboardForwardTest, TextCopiedOnTheXDisplayReachesTheViewer) {
  // The starting text must be there before the forwarder is, or it would count as a change and be
  // sent.
  ASSERT_TRUE(platform::write_clipboard_text("before").ok());
  // With no read function given, the forwarder takes the text from the X display, which is what
  // this test covers.
  connect({std::chrono::milliseconds(200), {}});
  if (HasFatalFailure()) return;
  EXPECT_FALSE(next_clipboard(500ms));
  // The ü checks that text beyond ASCII crosses as UTF-8 and is not escaped in the JSON.
  ASSERT_TRUE(platform::write_clipboard_text("copied on X: ü").ok());
  EXPECT_EQ(next_clipboard(5s),
            std::optional<std::string>(R"({"text":"copied on X: ü","type":"clipboard"})"));
}

// A viewer that leaves aborts the data channels' association a moment before
// the session closes its connection (its bye may come after the abort): the
// stack's error about that belongs to the end and is logged at debug. One
// that no close follows is a failure of the data channels: it warns, once the
// grace for the close is over.
class MediaViewerLeavesTest : public MediaClipboardForwardTest,
                              public ::testing::WithParamInterface<bool> {};

TEST_P(MediaViewerLeavesTest, TheAbortedAssociationWarnsOnlyWhenNoCloseFollows) {
  const bool closes = GetParam();
  // Created before the session so that lines logged during connecting are captured as well.
  quorin::testing::LogCapture logs;
  connect({std::chrono::milliseconds(200), {}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(viewer_->command(PlainCommand{"bye"}));
  EXPECT_EQ(viewer_->wait(10s), std::optional<int>(0)) << viewer_->stderr_text();
  // Taken after the viewer process has exited, so the abort itself lies slightly earlier than this
  // instant.
  const auto left = std::chrono::steady_clock::now();
  viewer_.reset();
  const auto warnings = [&] { return logs.count({"WARN", "webrtc stack reported an error"}); };
  const auto of_the_end = [&] {
    // The quote after "sctpenc" is left open on purpose: the text matches as a prefix, whatever
    // follows in the source's name.
    return logs.count({"DEBUG", "webrtc stack reported an error", "source=\"sctpenc",
                       "as_the_connection_ended=true"});
  };
  if (closes) {
    // The session's end comes a moment after the abort.
    std::this_thread::sleep_for(300ms);
    runtime_->block_on(peer_.peer_connection->close());
    // Waits past the whole grace, counted from the close, so that a warning that was only delayed
    // would have appeared by now.
    std::this_thread::sleep_for(StackErrorLog::kEndGrace + 1s);
    EXPECT_EQ(warnings(), 0u);
    EXPECT_GE(of_the_end(), 1u) << "the abort was reported";
  } else {
    // The grace is a fixed part of the limit; only the 10 s on top are stretched for a loaded
    // machine.
    const auto deadline = left + StackErrorLog::kEndGrace + quorin::testing::load_scaled(10s);
    while (warnings() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    const auto after = std::chrono::steady_clock::now() - left;
    ASSERT_GE(warnings(), 1u) << "the aborted association did not warn";
    // The 100 ms of tolerance cover the gap between the abort and `left`, which makes the measured
    // time a little shorter than the real one.
    EXPECT_GE(after, StackErrorLog::kEndGrace - 100ms) << "warned before the grace was over";
    // Equal counts mean that the warnings all come from the data channels' association and no
    // other source warned.
    EXPECT_EQ(logs.count({"WARN", "webrtc stack reported an error", "source=\"sctpenc"}),
              warnings());
    EXPECT_EQ(of_the_end(), 0u);
  }
}

// The parameter is turned into a readable test name: true, where the connection closes, becomes
// TheConnectionCloses.
INSTANTIATE_TEST_SUITE_P(Ends, MediaViewerLeavesTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "TheConnectionCloses" : "NothingEnds");
});

}  // namespace
}  // namespace quorin::media
