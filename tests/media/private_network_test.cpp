// The private network the peer tests run in keeps its X servers to itself. A
// server started there takes display numbers regardless of the servers
// outside (its abstract sockets live in its own network namespace), so without
// a private /tmp/.X11-unix it would replace the socket file of an outside
// server with the same number, and file-socket clients outside (python-xlib:
// the tests' screen ticker) would draw on the wrong screen.
#include <gtest/gtest.h>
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

}  // namespace
}  // namespace quorin::media
