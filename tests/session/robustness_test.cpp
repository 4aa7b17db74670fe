// A running session under hostile input, and signaling servers that misbehave:
//   - 10,000 malformed and oversized signaling frames and data-channel messages
//     leave the session Connected with its video and input working;
//   - 600 more data channels (unknown labels and second "clipboard" ones) are
//     closed: threads and memory stay bounded, one clipboard forwarder runs;
//   - a room that stalls, resets or half-closes the connection ends the session
//     with "ws connect failed: ..." within the connect bound, and the session
//     poll ends the failed session and polls again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "backend/commands.hpp"
#include "core/json/write.hpp"
#include "media/viewer_session.hpp"
#include "platform/clipboard.hpp"
#include "scripted_session.hpp"
#include "session/session_poll.hpp"
#include "session/session_task.hpp"
#include "support/log_capture.hpp"
#include "support/xvfb.hpp"
#include "test_backend_fixture.hpp"
#include "x11_test_client.hpp"

namespace quorin::session {
namespace {

using namespace std::chrono_literals;
using media::testing::BurstCommand;
using media::testing::OpenCommand;
using media::testing::PlainCommand;
using media::testing::SendCommand;
using media::testing::Viewer;

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

std::string clipboard_message(const std::string& text) {
  return R"({"type":"clipboard","text":")" + text + R"("})";
}

bool clipboard_holds(const std::string& text, std::chrono::milliseconds limit = 15s) {
  return wait_until(
      [&] {
        auto read = platform::read_clipboard_text();
        return read.ok() && *read == std::optional<std::string>(text);
      },
      limit);
}

// ---------------------------------------------------------------- hostile input

std::string hostile_message(std::string_view channel, int i);

class HostileInputTest : public testing::ScriptedSessionTest {
 protected:
  void SetUp() override {
    ScriptedSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(xvfb_->fill(0, 0, 1280, 720, 0x2040c0));
  }

  // The mean colour of the viewer's newest decoded picture, once it is near `rgb`.
  bool viewer_shows(Viewer& viewer, std::array<int, 3> rgb) {
    return wait_until(
        [&] {
          if (!viewer.command(PlainCommand{"probe"})) return false;
          auto probe = viewer.next({"probe"}, 5s);
          if (!probe || !probe->mean || probe->mean->size() != 3) return false;
          last_mean_ = *probe->mean;
          for (int c = 0; c < 3; ++c) {
            if (std::abs(static_cast<int>((*probe->mean)[c]) - rgb[c]) > 16) return false;
          }
          return true;
        },
        20s);
  }

  // Moves the pointer to (x, y) of the 1280x720 screen over "input" and waits
  // until it is there.
  bool moves_pointer(Viewer& viewer, double x, double y, std::chrono::milliseconds limit) {
    const std::string move = R"({"kind":"mouse","x":)" + std::to_string(x) + R"(,"y":)" +
                             std::to_string(y) + R"(,"action":"move"})";
    if (!viewer.command(SendCommand{"send", "input", move})) return false;
    const int want_x = static_cast<int>(std::lround(x * 1280));
    const int want_y = static_cast<int>(std::lround(y * 720));
    return wait_until(
        [&] {
          auto pointer = quorin::testing::query_pointer();
          return pointer && std::abs(pointer->first - want_x) <= 1 &&
                 std::abs(pointer->second - want_y) <= 1;
        },
        limit);
  }

  // Starts the session, lets the viewer offer through the room and waits until
  // it decodes the screen. The viewer lives as long as the test may: aiortc
  // sends a flood of messages slowly, on a loaded machine for minutes.
  Viewer* connect_viewer() {
    start_session(room_session("hostile-1"));
    if (HasFatalFailure()) return nullptr;
    Viewer* viewer =
        offering_viewer("hostile-1", {"--frames", "30", "--deadline", "60", "--lifetime", "580"},
                        {}, [this](const std::string& line) {
                          if (line.starts_with("DONE burst")) burst_done_ = true;
                        });
    if (!viewer) return nullptr;
    auto frames = viewer->next({"frames"}, 45s);
    if (!frames || !frames->longest_run || *frames->longest_run < 30 ||
        !viewer_shows(*viewer, {0x20, 0x40, 0xc0})) {
      ADD_FAILURE() << "the viewer does not show the screen\n" << viewer->stderr_text();
      return nullptr;
    }
    return viewer;
  }

  // 2,000 messages on "input", 1,500 on "control", 1,500 on "clipboard".
  void send_hostile_messages(Viewer& viewer) {
    constexpr int kPerChannel[] = {2000, 1500, 1500};
    constexpr std::string_view kChannels[] = {"input", "control", "clipboard"};
    for (int c = 0; c < 3; ++c) {
      for (int i = 0; i < kPerChannel[c]; i += 100) {
        for (int j = i; j < i + 100; ++j) {
          ASSERT_TRUE(viewer.command(
              SendCommand{"send", std::string(kChannels[c]), hostile_message(kChannels[c], j)}));
        }
        // Drains the acknowledgements so that the viewer never blocks on its output.
        for (int j = 0; j < 100; ++j) ASSERT_TRUE(viewer.next({"sent"}, 20s));
      }
    }
  }

  static constexpr std::string_view kDropped = "drop unrecognised signaling frame";
  static constexpr std::string_view kShed = "peer event backlog full; dropping event";
  // ws_peer's "burst 5000": every 97th frame is binary (skipped by the socket).
  static constexpr std::size_t kTextFramesInBurst = 5000 - 52;

  std::atomic<bool> burst_done_{false};
  std::vector<std::uint32_t> last_mean_;  // of the newest probe, for failure messages
};

// Data-channel messages no reader may act on, per channel; every 500th is a
// 60 KB text (close to the channel's message size limit).
std::string hostile_message(std::string_view channel, int i) {
  if (i % 500 == 499) return std::string(60'000, i % 2 == 0 ? '{' : 'x');
  static const std::vector<std::string> input = {
      "{",
      R"({"kind":"mouse","x":"0","y":0,"action":"move"})",
      R"({"kind":"mouse","x":0,"y":0,"action":"fly"})",
      R"({"kind":"key","code":7,"action":"down"})",
      R"({"kind":"key","code":"KeyA","action":"down","modifiers":256})",
      R"({"kind":"teleport"})",
      std::string(300, '[') + std::string(300, ']'),
      R"({"kind":"mouse","x":1e999,"y":0,"action":"move"})",
  };
  static const std::vector<std::string> control = {
      "{",
      R"({"type":"switch_monitor","monitorId":"99999999999999999999999"})",
      R"({"type":"switch_monitor","monitorId":-1})",
      R"({"type":"switch_monitor"})",
      R"({"type":"no_such_thing"})",
  };
  static const std::vector<std::string> clipboard = {
      "{",
      R"({"type":"clipboard","text":5})",
      R"({"type":"clipboard"})",
      R"({"type":"clipboard","text":"\ud800"})",
      R"({"type":"other","text":"x"})",
  };
  const auto& table = channel == "input" ? input : channel == "control" ? control : clipboard;
  return table[static_cast<std::size_t>(i) % table.size()];
}

TEST_F(HostileInputTest, TenThousandBadFramesAndMessagesLeaveTheSessionStreaming) {
  auto viewer = connect_viewer();
  ASSERT_TRUE(viewer);

  // 5,000 signaling frames: every one read and dropped, none taken for a message.
  const auto burst_started = std::chrono::steady_clock::now();
  command("burst 5000");
  ASSERT_TRUE(wait_until([&] { return burst_done_.load(); }, 60s)) << "the burst did not finish";
  // (Repeated warnings are rate-limited: a frame is a line of its own or part
  // of the count of a "... suppressed N similar" line.)
  ASSERT_TRUE(wait_until(
      [&] {
        QLOG_DEBUG("quorin_agent::test", "waiting for every frame to be accounted for");
        return logs_.accounted({"WARN", kDropped}) >= kTextFramesInBurst;
      },
      30s))
      << logs_.accounted({"WARN", kDropped});
  EXPECT_TRUE(std::holds_alternative<status::Connected>(manager_->status()))
      << status_json(manager_->status());
  // The video still flows: a new picture on the screen reaches the viewer.
  ASSERT_TRUE(xvfb_->fill(0, 0, 1280, 720, 0xe02020));
  EXPECT_TRUE(viewer_shows(*viewer, {0xe0, 0x20, 0x20}))
      << "newest picture's mean " << ::testing::PrintToString(last_mean_);

  // 5,000 data-channel messages: the input ones reach the agent and are refused
  // one by one (or shed by the peer's bounded event backlog, which says so).
  ASSERT_NO_FATAL_FAILURE(send_hostile_messages(*viewer));
  const auto input_accounted = [&] {
    QLOG_DEBUG("quorin_agent::test", "waiting for every message to be accounted for");
    return logs_.accounted({"WARN", "invalid input JSON"}) + logs_.accounted({"WARN", kShed});
  };
  ASSERT_TRUE(wait_until([&] { return input_accounted() >= 2000; }, 30s)) << input_accounted();
  const auto took = std::chrono::steady_clock::now() - burst_started;
  std::printf(
      "robustness: 10,000 hostile frames and messages handled in %lld ms (%zu input refused, "
      "%zu events shed)\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      logs_.accounted({"WARN", "invalid input JSON"}), logs_.accounted({"WARN", kShed}));
  EXPECT_TRUE(std::holds_alternative<status::Connected>(manager_->status()))
      << status_json(manager_->status());
  EXPECT_EQ(logs_.count({"session task failed"}), 0u);

  // Input still works: a valid move lands on the screen.
  EXPECT_TRUE(moves_pointer(*viewer, 0.5, 0.25, 5s));

  // A room that drops the connection mid-session ends it with the loop's text.
  command("drop");
  EXPECT_TRUE(
      wait_until([&] { return std::holds_alternative<status::Error>(manager_->status()); }, 10s));
  EXPECT_EQ(manager_->snapshot().last_end->kind(), EndKind::SignalingClosed);
}

// After 5,000 refused data-channel messages the picture still follows the screen.
TEST_F(HostileInputTest, VideoKeepsFlowingAfterADataChannelFlood) {
  auto viewer = connect_viewer();
  ASSERT_TRUE(viewer);
  ASSERT_NO_FATAL_FAILURE(send_hostile_messages(*viewer));
  ASSERT_TRUE(xvfb_->fill(0, 0, 1280, 720, 0xe02020));
  EXPECT_TRUE(viewer_shows(*viewer, {0xe0, 0x20, 0x20}))
      << "newest picture's mean " << ::testing::PrintToString(last_mean_);
}

// What this process (the agent) holds: threads and resident memory.
struct ProcessUse {
  long threads = 0;
  long rss_kb = 0;
};
ProcessUse process_use() {
  ProcessUse use;
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") status >> use.threads;
    if (key == "VmRSS:") status >> use.rss_kb;
  }
  return use;
}

// Each data channel the stack keeps costs it streaming threads and buffers: a
// viewer that opens hundreds would take the process with it. 600 channels on
// top of the three the session uses, twice: threads stay within a few of what
// the session had, memory within these (the first flood's share is the
// allocator's and the stack's lasting caches; a second adds next to nothing).
constexpr long kChannelFloodThreads = 40;
constexpr long kChannelFloodRssKb = 24 * 1024;
constexpr long kSecondFloodRssKb = 6 * 1024;
constexpr std::string_view kForwarderStarted = "clipboard forwarder started";

TEST_F(HostileInputTest, ExtraDataChannelsAreClosedAndOneClipboardForwarderRuns) {
  auto viewer = connect_viewer();
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(wait_until([&] { return logs_.count({"DEBUG", kForwarderStarted}) == 1; }, 10s));

  // 300 channels under a label no reader has, 300 more "clipboard" ones; what
  // the agent kept open and what it closed, per label.
  const auto flood = [&] {
    std::map<std::string, media::testing::ViewerLine> opened;
    EXPECT_TRUE(viewer->command(OpenCommand{"open", "remote-shell", 300}));
    EXPECT_TRUE(viewer->command(OpenCommand{"open", "clipboard", 300}));
    for (int i = 0; i < 2; ++i) {
      auto line = viewer->next({"opened"}, 120s);
      if (!line || !line->channel) {
        ADD_FAILURE() << "the viewer did not report its channels\n" << viewer->stderr_text();
        break;
      }
      opened[*line->channel] = *line;
    }
    for (const char* label : {"remote-shell", "clipboard"}) {
      EXPECT_EQ(opened[label].count, std::optional<std::uint64_t>(0)) << label;
      EXPECT_EQ(opened[label].closed, std::optional<std::uint64_t>(300)) << label << "\n"
                                                                         << viewer->stderr_text();
    }
    return opened;
  };
  // What the stack let go of is gone a moment after the last close.
  const auto settled_use = [] {
    std::this_thread::sleep_for(1s);
    return process_use();
  };

  const ProcessUse before = process_use();
  const auto first = flood();
  const ProcessUse after_first = settled_use();
  const auto second = flood();
  const ProcessUse after_second = settled_use();
  std::printf(
      "channel flood: threads %ld -> %ld -> %ld, rss %ld -> %ld -> %ld kB; of 2 x 600 the agent "
      "kept %llu open; %zu clipboard forwarders started\n",
      before.threads, after_first.threads, after_second.threads, before.rss_kb, after_first.rss_kb,
      after_second.rss_kb,
      static_cast<unsigned long long>(
          first.at("remote-shell").count.value_or(0) + first.at("clipboard").count.value_or(0) +
          second.at("remote-shell").count.value_or(0) + second.at("clipboard").count.value_or(0)),
      logs_.count({"DEBUG", kForwarderStarted}));
  EXPECT_LE(after_second.threads, before.threads + kChannelFloodThreads);
  EXPECT_LE(after_first.rss_kb, before.rss_kb + kChannelFloodRssKb);
  EXPECT_LE(after_second.rss_kb, after_first.rss_kb + kSecondFloodRssKb);
  EXPECT_EQ(logs_.count({"DEBUG", kForwarderStarted}), 1u);

  // The session goes on, on the viewer's first channels.
  EXPECT_TRUE(std::holds_alternative<status::Connected>(manager_->status()))
      << status_json(manager_->status());
  ASSERT_TRUE(
      viewer->command(SendCommand{"send", "clipboard", clipboard_message("after the flood")}));
  EXPECT_TRUE(clipboard_holds("after the flood", 10s));
  EXPECT_TRUE(moves_pointer(*viewer, 0.25, 0.5, 5s));
}

// ---------------------------------------------------------------- large and many messages

// A text of `size` bytes that shows a piece out of place.
std::string varied_text(std::size_t size) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return text;
}

constexpr std::string_view kTooLarge = "data-channel message over the size limit";

// The stack hands a message of 64 KiB or more over in pieces: texts up to the
// agent's 1 MiB arrive whole all the same; a larger one is refused with one
// WARN, and the next one arrives (under load the stack sometimes hands it over
// between the large one's pieces).
TEST_F(HostileInputTest, LargeClipboardTextsArriveWholeAndALargerOneIsRefusedOnce) {
  auto viewer = connect_viewer();
  ASSERT_TRUE(viewer);
  for (std::size_t size : {70'000u, 200'000u, 1'048'000u}) {
    const std::string text = varied_text(size);
    ASSERT_TRUE(viewer->command(SendCommand{"send", "clipboard", clipboard_message(text)}));
    EXPECT_TRUE(clipboard_holds(text)) << size << " bytes";
  }
  ASSERT_TRUE(
      viewer->command(SendCommand{"send", "clipboard", clipboard_message(varied_text(1'100'000))}));
  ASSERT_TRUE(
      viewer->command(SendCommand{"send", "clipboard", clipboard_message("after the large one")}));
  EXPECT_TRUE(clipboard_holds("after the large one"));
  // The stack may hand the later message over before the rest of the large
  // one, so its refusal may come after.
  EXPECT_TRUE(wait_until([&] { return logs_.count({"WARN", kTooLarge}) >= 1; }, 15s));
  EXPECT_EQ(logs_.count({"WARN", kTooLarge}), 1u);
  EXPECT_TRUE(std::holds_alternative<status::Connected>(manager_->status()))
      << status_json(manager_->status());
}

// Repeated warnings are rate-limited: every message is still accounted for
// (a line, or the count of a "... suppressed N similar" line), in at most
// this many lines for the two warnings a bad input message can give.
constexpr std::size_t kBadInputLogLines = 1000;

TEST_F(HostileInputTest, TwoHundredThousandBadInputMessagesGiveABoundedLog) {
  auto viewer = connect_viewer();
  ASSERT_TRUE(viewer);
  const auto started = std::chrono::steady_clock::now();
  // In bursts of 2,000, each acknowledged before the next: on a loaded machine
  // aiortc's SCTP, busy with a long burst, sent nothing at all for more than
  // 13 s, and the agent rightly ends a session whose viewer is silent so long.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(viewer->command(BurstCommand{"burst", "input", "{", 2'000, 1}));
    ASSERT_TRUE(viewer->next({"sent"}, 60s)) << viewer->stderr_text();
  }
  const auto accounted = [&] {
    return logs_.accounted({"WARN", "invalid input JSON"}) + logs_.accounted({"WARN", kShed});
  };
  EXPECT_TRUE(wait_until(
      [&] {
        // Any later line lets the log write the counts of a finished burst.
        QLOG_DEBUG("quorin_agent::test", "waiting for every message to be accounted for");
        return accounted() >= 200'000;
      },
      90s))
      << accounted();
  const std::size_t lines =
      logs_.count({"WARN", "invalid input JSON"}) + logs_.count({"WARN", kShed});
  std::printf("bad input: 200,000 messages in %lld ms, %zu accounted for in %zu log lines\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()),
              accounted(), lines);
  EXPECT_EQ(accounted(), 200'000u);
  EXPECT_LE(lines, kBadInputLogLines);
  EXPECT_TRUE(std::holds_alternative<status::Connected>(manager_->status()))
      << status_json(manager_->status());
  EXPECT_TRUE(moves_pointer(*viewer, 0.75, 0.5, 10s));
}

// Three 64 MiB messages on "input": one WARN each, nothing held. Each is one
// JSON object: the stack hands a message over in pieces without marking its
// end, and a refused one's end is found where its JSON closes (a text that is
// no JSON ends only at a short piece, and on a loaded machine the last piece
// of one can be as large as any, so that the next message went with it).
TEST_F(HostileInputTest, ThreeMessagesOf64MiBGiveOneWarningEach) {
  auto viewer = connect_viewer();
  ASSERT_TRUE(viewer);
  const std::size_t warnings_before = logs_.count({"WARN"});
  const ProcessUse before = process_use();
  const auto started = std::chrono::steady_clock::now();
  const std::string head = R"({"kind":"key","text":")";
  const std::string tail = R"("})";
  ASSERT_TRUE(viewer->command(
      BurstCommand{"burst", "input", "x", 3, (64u << 20) - head.size() - tail.size(), head, tail}));
  ASSERT_TRUE(viewer->next({"sent"}, 240s)) << viewer->stderr_text();
  EXPECT_TRUE(wait_until([&] { return logs_.count({"WARN", kTooLarge}) >= 3; }, 120s));
  ASSERT_TRUE(
      viewer->command(SendCommand{"send", "clipboard", clipboard_message("after 192 MiB")}));
  EXPECT_TRUE(clipboard_holds("after 192 MiB", 120s));
  const std::size_t warnings = logs_.count({"WARN"}) - warnings_before;
  std::printf(
      "3 x 64 MiB: %zu WARN lines (%zu over the size limit) in %lld ms; rss %ld -> %ld kB\n",
      warnings, logs_.count({"WARN", kTooLarge}),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count()),
      before.rss_kb, process_use().rss_kb);
  EXPECT_EQ(logs_.count({"WARN", kTooLarge}), 3u);
  EXPECT_EQ(warnings, 3u);
  EXPECT_TRUE(std::holds_alternative<status::Connected>(manager_->status()))
      << status_json(manager_->status());
}

// ---------------------------------------------------------------- misbehaving rooms

// A TCP server on loopback that misbehaves in one way for every connection.
class BadRoom {
 public:
  enum class Mode { Stall, Reset, HalfClose };

  explicit BadRoom(Mode mode) : mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BadRoom() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    for (int fd : held_) ::close(fd);
  }
  BadRoom(const BadRoom&) = delete;
  BadRoom& operator=(const BadRoom&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      connections_.fetch_add(1);
      switch (mode_) {
        case Mode::Stall:  // accepts, reads nothing, answers nothing
          held_.push_back(fd);
          break;
        case Mode::Reset: {  // a reset in place of the handshake's answer
          char buf[4096];
          (void)::recv(fd, buf, sizeof buf, 0);
          linger hard{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          ::close(fd);
          break;
        }
        case Mode::HalfClose: {  // reads the request, then ends its direction only
          char buf[4096];
          (void)::recv(fd, buf, sizeof buf, 0);
          ::shutdown(fd, SHUT_WR);
          held_.push_back(fd);
          break;
        }
      }
    }
  }

  Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::vector<int> held_;  // only touched by the serving thread until it is joined
};

struct BadRoomCase {
  const char* name;
  BadRoom::Mode mode;
  std::string_view error_prefix;  // the session's Error message starts with it
  std::chrono::seconds bound;     // the failure comes within it
};

class BadRoomTest : public ::testing::TestWithParam<BadRoomCase> {
 protected:
  void SetUp() override {
    backend_ = quorin::testing::TestBackend::start();
    ASSERT_TRUE(backend_);
    rt_ = std::make_unique<Runtime>();
    manager_.emplace(SessionManager::create(rt_->executor(), session_task));
  }
  void TearDown() override {
    if (manager_) rt_->block_on(manager_->stop());
    manager_.reset();
    rt_.reset();
  }

  AgentResult<void> round(SessionPoll& poll) {
    return rt_->block_on(
        [](SessionPoll& p) -> Task<AgentResult<void>> { co_return co_await p.round(); }(poll));
  }

  std::unique_ptr<quorin::testing::TestBackend> backend_;
  std::unique_ptr<Runtime> rt_;
  std::optional<SessionManager> manager_;
};

TEST_P(BadRoomTest, TheSessionFailsWithinTheBoundAndThePollGoesOn) {
  const BadRoomCase& c = GetParam();
  BadRoom room(c.mode);
  ASSERT_NE(room.port(), 0);
  ASSERT_TRUE(rt_->block_on(
      []() -> Task<bool> { co_return (co_await backend::ensure_enrolled()).ok(); }()));
  quorin::testing::LogCapture logs;
  const std::string pending =
      R"({"success":true,"data":{"session":{"sessionId":"bad-1","sessionType":"support",)"
      R"("status":"pending","signalingUrl":"wss://127.0.0.1:)" +
      std::to_string(room.port()) + R"(/room","connectToken":"ct","iceServers":[]}}})";
  backend_->override_answer("/api/agent/sessions/poll", 200, pending);

  SessionPoll poll(*manager_, load_api_config(), platform::open_key_store(), PollTimings{30s, 0s});
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(round(poll).ok());
  ASSERT_TRUE(wait_until([&] { return std::holds_alternative<status::Error>(manager_->status()); },
                         c.bound + 5s));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LE(took, c.bound + 2s);
  const std::string status = status_json(manager_->status());
  EXPECT_TRUE(status.starts_with(R"({"kind":"error","message":")" + std::string(c.error_prefix)))
      << status;
  EXPECT_EQ(logs.count({"WARN", "session task failed", "ws connect failed: "}), 1u);
  EXPECT_GE(room.connections(), 1);

  // The next round ends the failed session, asks the backend again and starts anew.
  const std::size_t polls = backend_->requests("/api/agent/sessions/poll").size();
  ASSERT_TRUE(round(poll).ok());
  EXPECT_EQ(logs.count({"WARN", "previous session failed; ending it before polling again",
                        "ws connect failed: "}),
            1u);
  EXPECT_EQ(backend_->requests("/api/agent/sessions/poll").size(), polls + 1);
  EXPECT_TRUE(wait_until([&] { return room.connections() >= 2; }, 5s));
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, BadRoomTest,
    ::testing::Values(
        BadRoomCase{"Stall", BadRoom::Mode::Stall,
                    "internal: ws connect failed: connection timed out after 15 s",
                    kSignalingConnectLimit},
        BadRoomCase{"Reset", BadRoom::Mode::Reset, "internal: ws connect failed: ", 3s},
        BadRoomCase{"HalfClose", BadRoom::Mode::HalfClose, "internal: ws connect failed: ", 3s}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorin::session
