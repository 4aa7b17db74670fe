// The agent's WebRTC stack beside a LAN gateway that offers UPnP port mapping
// (tests/media/upnp_gateway.py, in the test's own network namespace): neither
// the start-up rehearsal nor a session with a real viewer (aiortc) asks the
// gateway for anything, fetches its description or listens on the SSDP port.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/json/read.hpp"
#include "core/runtime.hpp"
#include "media/peer.hpp"
#include "media/stack_rehearsal.hpp"
#include "support/build_paths.hpp"
#include "support/subprocess.hpp"
#include "viewer_session.hpp"

namespace quorin::media::testing {
// One line of the gateway's report.
struct GatewayLine {
  std::string type;
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<std::string> action;
};
}  // namespace quorin::media::testing

template <>
struct quorin::json::Record<quorin::media::testing::GatewayLine> {
  using T = quorin::media::testing::GatewayLine;
  static constexpr std::string_view description = "struct GatewayLine";
  static constexpr auto fields = std::make_tuple(
      json::required("type", &T::type), json::optional_default("method", &T::method),
      json::optional_default("path", &T::path), json::optional_default("action", &T::action));
};

namespace quorin::media {
namespace {

using namespace std::chrono_literals;
using quorin::media::testing::AnswerCommand;
using quorin::media::testing::CandidateCommand;
using quorin::media::testing::GatewayLine;
using quorin::media::testing::PlainCommand;
using quorin::media::testing::Viewer;

constexpr const char* kLanAddress = "192.0.2.50";  // enter_private_network's
constexpr unsigned kSsdpPort = 1900;
// A gateway on the LAN answers within a second (measured with the stack's
// UPnP left on: description fetched and ports mapped 0.5-1.1 s after
// gathering began); the session is watched for five.
constexpr auto kWatched = 5s;

// The UDP sockets of this process bound to `port` (any address), from the
// namespace's socket tables and the process's descriptors.
std::size_t own_udp_sockets_on(unsigned port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  std::size_t own = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  while (const dirent* entry = ::readdir(fds)) {
    char target[128] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(path.c_str(), target, sizeof target - 1) <= 0) continue;
    const std::string link(target);
    if (link.starts_with("socket:[") && inodes.count(link.substr(8, link.size() - 9)) != 0) ++own;
  }
  ::closedir(fds);
  return own;
}

class MediaUpnpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::enter_private_network()) GTEST_SKIP() << *why;
    quorin::testing::Subprocess::Options options;
    options.argv = {quorin::testing::kPython,
                    quorin::testing::source_path("tests/media/upnp_gateway.py"), "--address",
                    kLanAddress};
    options.capture_stderr = true;
    auto gateway = quorin::testing::Subprocess::start(options);
    ASSERT_TRUE(gateway) << "the gateway did not start";
    gateway_.emplace(std::move(*gateway));
    auto ready = gateway_->read_line(10s);
    ASSERT_TRUE(ready && ready->find("\"ready\"") != std::string::npos)
        << "the gateway is not ready: " << gateway_->drain_stderr();
    reader_ = std::thread([this] {
      while (!stop_.load()) {
        auto line = gateway_->read_line(200ms);
        if (!line) continue;
        auto parsed = json::from_text<GatewayLine>(*line);
        if (!parsed.ok() || parsed->type != "http") continue;
        std::lock_guard lock(mutex_);
        requests_.push_back(*line);
      }
    });
    runtime_ = std::make_unique<Runtime>(2, 2);
  }
  void TearDown() override {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
    runtime_.reset();
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Candidates to the viewer; `connected` once the connection is up.
  static Task<void> relay(Channel<PeerEvent> events, Viewer* viewer,
                          std::shared_ptr<std::atomic<bool>> connected) {
    while (auto event = co_await events.receive()) {
      if (auto* c = std::get_if<peer_event::LocalCandidate>(&*event)) {
        viewer->command(CandidateCommand{"candidate", c->candidate.candidate, "", 0});
      } else if (std::holds_alternative<peer_event::Connected>(*event)) {
        connected->store(true);
      } else if (std::holds_alternative<peer_event::Closed>(*event)) {
        break;
      }
    }
  }

  std::optional<quorin::testing::Subprocess> gateway_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::unique_ptr<Runtime> runtime_;
};

TEST_F(MediaUpnpTest, TheStackAsksTheLanGatewayForNothingAndListensOnNoSsdpPort) {
  // Start-up's rehearsal: an answer to a built-in offer, gathering included.
  runtime_->block_on(rehearse_answer());

  // A session with a real viewer.
  auto built = runtime_->block_on(build_peer_connection({}));
  ASSERT_TRUE(built.ok()) << built.error().display();
  auto [peer, events] = std::move(built).value();
  auto viewer = Viewer::start({"--frames", "1", "--deadline", "30"});
  ASSERT_TRUE(viewer);
  auto offer = viewer->next({"offer"}, 20s);
  ASSERT_TRUE(offer && offer->sdp) << viewer->stderr_text();
  auto connected = std::make_shared<std::atomic<bool>>(false);
  spawn(runtime_->executor(), relay(events, &*viewer, connected));
  const auto answered_at = std::chrono::steady_clock::now();
  auto answer = runtime_->block_on(answer_offer(peer.peer_connection, *offer->sdp));
  ASSERT_TRUE(answer.ok()) << answer.error().display();
  ASSERT_TRUE(viewer->command(AnswerCommand{"answer", answer->sdp}));
  for (int i = 0; i < 200 && !connected->load(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(connected->load()) << "the viewer did not connect\n" << viewer->stderr_text();

  // Watched while the session lives.
  std::size_t ssdp_sockets = own_udp_sockets_on(kSsdpPort);
  while (std::chrono::steady_clock::now() < answered_at + kWatched) {
    std::this_thread::sleep_for(250ms);
    ssdp_sockets = std::max(ssdp_sockets, own_udp_sockets_on(kSsdpPort));
  }
  viewer->command(PlainCommand{"bye"});
  runtime_->block_on(peer.peer_connection->close());

  const std::vector<std::string> seen = requests();
  std::size_t mappings = 0;
  for (const std::string& line : seen) {
    mappings += line.find("\"AddPortMapping\"") != std::string::npos ? 1 : 0;
  }
  std::printf("upnp: the gateway got %zu requests (%zu AddPortMapping); %zu sockets on UDP %u\n",
              seen.size(), mappings, ssdp_sockets, kSsdpPort);
  for (const std::string& line : seen) std::printf("  %s\n", line.c_str());
  EXPECT_TRUE(seen.empty()) << "the first: " << seen.front();
  EXPECT_EQ(ssdp_sockets, 0u);
}

}  // namespace
}  // namespace quorin::media
