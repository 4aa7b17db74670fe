// Test plumbing between the agent's peer and the aiortc viewer script
// (tools/viewer/viewer.py): a private network namespace, the viewer process,
// its JSON-line reports on stdout and its command FIFO.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/read.hpp"
#include "core/json/write.hpp"
#include "support/build_paths.hpp"
#include "support/load_timeout.hpp"
#include "support/subprocess.hpp"

namespace quorin::media::testing {

// Moves this process into a new network namespace holding lo and a veth pair
// with a TEST-NET-1 address: libnice finds a host candidate and nothing can
// leave the machine. Must run before any thread is started (threads keep the
// namespace they were born in). Returns the reason when not permitted.
//
// X sockets go private too. An X server's abstract socket belongs to the
// network namespace, so a server started here may take a display number that
// one outside already holds, and its socket file would then replace the other's
// in the shared /tmp/.X11-unix. File-socket clients (python-xlib) would reach
// the wrong screen: the ticker of one test painting on another's. A mount
// namespace with its own /tmp/.X11-unix keeps both sides apart. Every private
// network then sees display :0 free, and an X server compiles its keymap into
// /var/lib/xkb/server-<display>.xkm: that folder goes private too, or two
// servers starting at once read each other's half-written keymap and fail.
inline std::optional<std::string> enter_private_network() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
    return std::string("unshare(CLONE_NEWNET | CLONE_NEWNS) not permitted");
  ::mkdir("/tmp/.X11-unix", 01777);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/tmp/.X11-unix", "tmpfs", 0, "mode=1777") != 0)
    return std::string("a private /tmp/.X11-unix could not be mounted");
  ::mkdir("/var/lib/xkb", 0755);
  if (::mount("tmpfs", "/var/lib/xkb", "tmpfs", 0, "mode=0755") != 0)
    return std::string("a private /var/lib/xkb could not be mounted");
  const int rc = std::system(
      "ip link set lo up && ip link add v0 type veth peer name v1 && "
      "ip addr add 192.0.2.50/24 dev v0 && ip link set v0 up && ip link set v1 up && "
      "ip route add default via 192.0.2.1 dev v0");
  if (rc != 0) return std::string("setting up the veth pair failed");
  return std::nullopt;
}

// probe: the mean R, G, B of strips just inside each edge of the newest picture.
struct ViewerEdges {
  std::vector<std::uint32_t> top, bottom, left, right;
};

// One line of the viewer's report.
struct ViewerLine {
  std::string type;
  std::optional<std::string> sdp;
  std::optional<std::string> text;
  std::optional<std::string> channel;
  std::optional<std::uint64_t> count;
  std::optional<std::uint64_t> closed;  // opened: the channels the agent closed
  std::optional<std::uint64_t> longest_run;
  std::optional<std::vector<std::vector<std::uint32_t>>> sizes;
  std::optional<std::uint64_t> first_frame_ms;     // offer sent to first decoded picture
  std::optional<std::vector<std::uint32_t>> size;  // probe: newest picture's size
  std::optional<std::vector<std::uint32_t>> mean;  // probe: its mean R, G, B
  std::optional<std::uint64_t> key_frames;         // probe: key frames decoded so far
  std::optional<ViewerEdges> edges;                // probe
  // frames: the H.264 RTP packets that carried one NAL unit, several
  // (STAP-A) or a piece of one (FU-A), and the largest packet's bytes.
  std::optional<std::uint64_t> packets_single;
  std::optional<std::uint64_t> packets_aggregated;
  std::optional<std::uint64_t> packets_fragmented;
  std::optional<std::uint64_t> largest_packet;
};

struct AnswerCommand {
  std::string type = "answer";
  std::string sdp;
};
struct CandidateCommand {
  std::string type = "candidate";
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<std::uint16_t> sdpMLineIndex;
};
struct SendCommand {
  std::string type = "send";
  std::string channel;
  std::string text;
};
struct PlainCommand {
  std::string type;
};
// Sends `text` repeated `repeat` times, `count` times (answered with "sent").
struct BurstCommand {
  std::string type = "burst";
  std::string channel;
  std::string text;
  std::uint64_t count = 1;
  std::uint64_t repeat = 1;
  std::string prefix{};  // before and after the repeated text of each message
  std::string suffix{};
};
// Opens `count` more channels named `channel` (answered with an "opened" line).
struct OpenCommand {
  std::string type = "open";
  std::string channel;
  std::uint64_t count = 0;
};

class Viewer {
 public:
  static std::optional<Viewer> start(std::vector<std::string> extra_args = {}) {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("quorin-viewer-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir);
    std::string fifo = (dir / "commands").string();
    if (::mkfifo(fifo.c_str(), 0600) != 0) return std::nullopt;
    quorin::testing::Subprocess::Options options;
    // A picture counts as missing after about two frame intervals, more on a
    // loaded machine: the agent skips the pictures it is late for, and a run
    // of consecutive frames shows a steady stream, not the machine's speed.
    const std::string gap_intervals = std::to_string(1.9 * quorin::testing::load_factor());
    options.argv = {quorin::testing::kPython,
                    quorin::testing::source_path("tools/viewer/viewer.py"),
                    "--commands",
                    fifo,
                    "--gap-intervals",
                    gap_intervals};
    options.argv.insert(options.argv.end(), extra_args.begin(), extra_args.end());
    options.capture_stderr = true;
    auto process = quorin::testing::Subprocess::start(options);
    if (!process) return std::nullopt;
    return Viewer(std::move(*process), dir, fifo);
  }

  Viewer(Viewer&& other) noexcept
      : process_(std::move(other.process_)),
        dir_(std::move(other.dir_)),
        fifo_(std::move(other.fifo_)),
        writer_(std::exchange(other.writer_, -1)) {}
  ~Viewer() {
    if (writer_ >= 0) ::close(writer_);
    if (process_) process_->terminate();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // The next report line of one of `types` (others are kept for later).
  std::optional<ViewerLine> next(std::initializer_list<std::string_view> types,
                                 std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (matches(*it, types)) {
        ViewerLine line = *it;
        pending_.erase(it);
        return line;
      }
    }
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto text = process_->read_line(left);
      if (!text) return std::nullopt;
      auto line = json::from_text<ViewerLine>(*text);
      if (!line.ok()) continue;
      if (matches(*line, types)) return *line;
      pending_.push_back(*line);
    }
  }

  // Writes one command line (thread-safe; the FIFO is opened on first use).
  template <class C>
  bool command(const C& c) {
    std::lock_guard lock(write_mutex_);
    // Non-blocking open: a viewer that died never opens its end.
    for (int i = 0; writer_ < 0 && i < 200; ++i) {
      writer_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer_ < 0) ::usleep(50'000);
    }
    if (writer_ < 0) return false;
    ::fcntl(writer_, F_SETFL, ::fcntl(writer_, F_GETFL) & ~O_NONBLOCK);
    std::string line = json::to_string(c) + "\n";
    return ::write(writer_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

  std::optional<int> wait(std::chrono::milliseconds timeout) { return process_->wait(timeout); }
  std::string stderr_text() { return process_->drain_stderr(); }
  pid_t pid() const { return process_->pid(); }

 private:
  Viewer(quorin::testing::Subprocess process, std::filesystem::path dir, std::string fifo)
      : process_(std::move(process)), dir_(std::move(dir)), fifo_(std::move(fifo)) {}
  static int& counter() {
    static int n = 0;
    return n;
  }
  static bool matches(const ViewerLine& line, std::initializer_list<std::string_view> types) {
    for (auto t : types) {
      if (line.type == t) return true;
    }
    return false;
  }

  std::optional<quorin::testing::Subprocess> process_;
  std::filesystem::path dir_;
  std::string fifo_;
  int writer_ = -1;
  std::mutex write_mutex_;
  std::deque<ViewerLine> pending_;
};

// What the test's event loop has seen, for the test thread to wait on.
template <class T>
class Recorder {
 public:
  void add(T value) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
  }
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& item : items_) {
        if (pred(item)) return true;
      }
      return false;
    });
  }
  std::vector<T> snapshot() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

}  // namespace quorin::media::testing

template <>
struct quorin::json::Record<quorin::media::testing::ViewerEdges> {
  using T = quorin::media::testing::ViewerEdges;
  static constexpr std::string_view description = "struct ViewerEdges";
  static constexpr auto fields =
      std::make_tuple(json::required("top", &T::top), json::required("bottom", &T::bottom),
                      json::required("left", &T::left), json::required("right", &T::right));
};
template <>
struct quorin::json::Record<quorin::media::testing::ViewerLine> {
  using T = quorin::media::testing::ViewerLine;
  static constexpr std::string_view description = "struct ViewerLine";
  static constexpr auto fields = std::make_tuple(
      json::required("type", &T::type), json::optional_default("sdp", &T::sdp),
      json::optional_default("text", &T::text), json::optional_default("channel", &T::channel),
      json::optional_default("count", &T::count), json::optional_default("closed", &T::closed),
      json::optional_default("longest_run", &T::longest_run),
      json::optional_default("sizes", &T::sizes),
      json::optional_default("first_frame_ms", &T::first_frame_ms),
      json::optional_default("size", &T::size), json::optional_default("mean", &T::mean),
      json::optional_default("key_frames", &T::key_frames),
      json::optional_default("edges", &T::edges),
      json::optional_default("packets_single", &T::packets_single),
      json::optional_default("packets_aggregated", &T::packets_aggregated),
      json::optional_default("packets_fragmented", &T::packets_fragmented),
      json::optional_default("largest_packet", &T::largest_packet));
};
template <>
struct quorin::json::Record<quorin::media::testing::AnswerCommand> {
  using T = quorin::media::testing::AnswerCommand;
  static constexpr std::string_view description = "struct AnswerCommand";
  static constexpr auto fields =
      std::make_tuple(json::required("type", &T::type), json::required("sdp", &T::sdp));
};
template <>
struct quorin::json::Record<quorin::media::testing::CandidateCommand> {
  using T = quorin::media::testing::CandidateCommand;
  static constexpr std::string_view description = "struct CandidateCommand";
  static constexpr auto fields = std::make_tuple(
      json::required("type", &T::type), json::required("candidate", &T::candidate),
      json::optional("sdpMid", &T::sdpMid), json::optional("sdpMLineIndex", &T::sdpMLineIndex));
};
template <>
struct quorin::json::Record<quorin::media::testing::SendCommand> {
  using T = quorin::media::testing::SendCommand;
  static constexpr std::string_view description = "struct SendCommand";
  static constexpr auto fields =
      std::make_tuple(json::required("type", &T::type), json::required("channel", &T::channel),
                      json::required("text", &T::text));
};
template <>
struct quorin::json::Record<quorin::media::testing::PlainCommand> {
  using T = quorin::media::testing::PlainCommand;
  static constexpr std::string_view description = "struct PlainCommand";
  static constexpr auto fields = std::make_tuple(json::required("type", &T::type));
};
template <>
struct quorin::json::Record<quorin::media::testing::OpenCommand> {
  using T = quorin::media::testing::OpenCommand;
  static constexpr std::string_view description = "struct OpenCommand";
  static constexpr auto fields =
      std::make_tuple(json::required("type", &T::type), json::required("channel", &T::channel),
                      json::required("count", &T::count));
};
template <>
struct quorin::json::Record<quorin::media::testing::BurstCommand> {
  using T = quorin::media::testing::BurstCommand;
  static constexpr std::string_view description = "struct BurstCommand";
  static constexpr auto fields =
      std::make_tuple(json::required("type", &T::type), json::required("channel", &T::channel),
                      json::required("text", &T::text), json::required("count", &T::count),
                      json::required("repeat", &T::repeat), json::required("prefix", &T::prefix),
                      json::required("suffix", &T::suffix));
};
