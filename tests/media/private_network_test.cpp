// The private network the peer tests run in keeps its X servers to itself. A
// server started there takes display numbers regardless of the servers
// outside (its abstract sockets live in its own network namespace), so without
// a private /tmp/.X11-unix it would replace the socket file of an outside
// server with the same number, and file-socket clients outside (python-xlib:
// the tests' screen ticker) would draw on the wrong screen. And since every
// private network sees display :0 free, servers there must not share the
// folder where X servers compile keymaps under their display number.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/load_timeout.hpp"
#include "support/xvfb.hpp"
#include "viewer_session.hpp"

namespace quorin::media {
namespace {

ino_t socket_file_inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool abstract_socket_answers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  const bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  ::close(fd);
  return answered;
}

// In a child: enters the private network, starts an X server on `display`
// there, and reports on `ready` once that server accepts clients (or 'f' when
// it could not). Holds the server until `hold` closes.
[[noreturn]] void serve_display_in_private_network(const std::string& display, int ready,
                                                   int hold) {
  if (testing::enter_private_network()) {
    (void)!::write(ready, "s", 1);
    ::_exit(0);
  }
  const pid_t server = ::fork();
  if (server == 0) {
    ::execlp("Xvfb", "Xvfb", display.c_str(), "-nolisten", "tcp", "-screen", "0", "64x64x24",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string path = "/tmp/.X11-unix/X" + display.substr(1);
  // As long as an X server may take to start on a loaded machine (Xvfb::start).
  const auto until =
      std::chrono::steady_clock::now() + quorin::testing::load_scaled(std::chrono::seconds(15));
  bool up = false;
  while (!up && std::chrono::steady_clock::now() < until) {
    up = abstract_socket_answers(path);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)!::write(ready, up ? "r" : "f", 1);
  char byte;
  (void)!::read(hold, &byte, 1);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  ::_exit(0);
}

TEST(PrivateNetwork, AnXServerStartedThereLeavesTheSocketFilesOutsideAlone) {
  auto outside = quorin::testing::Xvfb::start();
  ASSERT_TRUE(outside) << quorin::testing::Xvfb::last_error();
  const std::string path = "/tmp/.X11-unix/X" + outside->display().substr(1);
  const ino_t before = socket_file_inode(path);
  ASSERT_NE(before, 0u) << path << " is missing";

  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    serve_display_in_private_network(outside->display(), ready[1], hold[0]);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char report = 0;
  (void)!::read(ready[0], &report, 1);
  const ino_t during = socket_file_inode(path);
  ::close(hold[1]);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);

  if (report == 's') GTEST_SKIP() << "not root: unshare needs root";
  ASSERT_EQ(report, 'r') << "no X server came up on " << outside->display()
                         << " in the private network";
  EXPECT_EQ(during, before) << "the server in the private network replaced " << path;
  EXPECT_EQ(socket_file_inode(path), before) << path << " is gone or replaced after it ended";
}

// In a child: enters the private network, starts an X server there and exits
// 0 once it is ready for clients (with -displayfd it writes its display number
// then, after its keymap is loaded), 1 when it ended without, 2 when the
// private network could not be entered.
[[noreturn]] void start_x_server_in_private_network(int start) {
  if (testing::enter_private_network()) ::_exit(2);
  // All start together once the parent closes the pipe's other end.
  char byte;
  (void)!::read(start, &byte, 1);
  int number[2];
  if (::pipe(number) != 0) ::_exit(1);
  const pid_t server = ::fork();
  if (server == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(number[1], 1);
    ::dup2(quiet, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "64x64x24",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(number[1]);
  pollfd ready{number[0], POLLIN, 0};
  const auto wait = quorin::testing::load_scaled(std::chrono::seconds(15));
  char text[16] = {};
  const bool up = ::poll(&ready, 1, static_cast<int>(wait.count())) == 1 &&
                  ::read(number[0], text, sizeof text - 1) > 0 && text[0] >= '0' && text[0] <= '9';
  // SIGKILL: a server told to end while it still starts up may miss SIGTERM.
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  ::_exit(up ? 0 : 1);
}

TEST(PrivateNetwork, ServersOnTheSameDisplayNumberInSeveralAtOnceAllStart) {
  constexpr int kRounds = 6;
  constexpr int kAtOnce = 16;
  int failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kAtOnce; ++i) {
      const pid_t child = ::fork();
      if (child < 0) break;  // the children started so far run; the count below fails
      if (child == 0) {
        ::close(start[1]);
        start_x_server_in_private_network(start[0]);
      }
      children.push_back(child);
    }
    ::close(start[0]);
    // Time to enter their networks; the servers then start together.
    std::this_thread::sleep_for(quorin::testing::load_scaled(std::chrono::milliseconds(300)));
    ::close(start[1]);
    for (const pid_t child : children) {
      int status = 0;
      ::waitpid(child, &status, 0);
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
      if (code == 2) GTEST_SKIP() << "not root: unshare needs root";
      failed += code != 0 ? 1 : 0;
    }
    failed += kAtOnce - static_cast<int>(children.size());  // not even forked
  }
  EXPECT_EQ(failed, 0) << "of " << kRounds * kAtOnce
                       << " X servers started in private networks on :0";
}

}  // namespace
}  // namespace quorin::media
