/*
 * Starts a child process with optional pipes, or a terminal for its output, and owns the
 * descriptors and the process until destruction. start() prepares arguments and environment, forks
 * and keeps the parent's ends. read_line() and drain_stdout() share one buffer, so text read past
 * a line break is not lost between them. wait() is the one place that reaps the child and records
 * its status; running() and terminate() both go through it.
 */
#include "support/subprocess.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace quorin::testing {

namespace {

// A pseudo-terminal in raw mode (lines arrive as written, without \r):
// {controller, terminal}, both close-on-exec; false when none can be had.
bool open_terminal(int (&ends)[2]) {
  const int controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (controller < 0) return false;
  const char* name =
      grantpt(controller) == 0 && unlockpt(controller) == 0 ? ptsname(controller) : nullptr;
  const int terminal = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  termios mode{};
  if (terminal < 0 || tcgetattr(terminal, &mode) != 0) {
    if (terminal >= 0) close(terminal);
    close(controller);
    return false;
  }
  cfmakeraw(&mode);
  tcsetattr(terminal, TCSANOW, &mode);
  ends[0] = controller;
  ends[1] = terminal;
  return true;
}

}  // namespace

std::optional<Subprocess> Subprocess::start(const Options& options) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (options.capture_stdout && options.stdout_terminal) {
    if (!open_terminal(out_pipe)) return std::nullopt;
  } else if (options.capture_stdout && pipe2(out_pipe, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  if (options.capture_stderr && pipe2(err_pipe, O_CLOEXEC) != 0) return std::nullopt;
  int in_pipe[2] = {-1, -1};
  if (options.pipe_stdin && pipe2(in_pipe, O_CLOEXEC) != 0) return std::nullopt;

  // The child's environment is this process's own with the entries of options.env laid over it. It
  // is built before fork(), so that the child need not allocate memory, which is unsafe after
  // forking a program with threads.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argv hold pointers into these strings, so the vectors must not change between here
  // and the exec calls.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // A new process group so that terminate() also reaches grandchildren.
    setpgid(0, 0);
    // The descriptors made by dup2 are not close-on-exec, so they survive the exec while the
    // originals close.
    if (options.capture_stdout) dup2(out_pipe[1], STDOUT_FILENO);
    if (options.capture_stderr) dup2(err_pipe[1], STDERR_FILENO);
    if (options.pipe_stdin) dup2(in_pipe[0], STDIN_FILENO);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // execve takes the name as a path; it returns only on failure, and then execvpe looks a name
    // without a slash up in PATH. Status 127 means that neither worked, 126 that the working
    // folder could not be entered.
    execve(argv[0], argv.data(), envp.data());
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  Subprocess p;
  p.pid_ = pid;
  if (options.capture_stdout) {
    // The parent must drop its copy of the writing end, or reading would never see the end of the
    // output after the child exits.
    close(out_pipe[1]);
    p.out_fd_ = out_pipe[0];
  }
  if (options.pipe_stdin) {
    close(in_pipe[0]);
    p.in_fd_ = in_pipe[1];
  }
  if (options.capture_stderr) {
    close(err_pipe[1]);
    p.err_fd_ = err_pipe[0];
    fcntl(p.err_fd_, F_SETFL, O_NONBLOCK);
  }
  return p;
}

Subprocess::Subprocess(Subprocess&& o) noexcept
    : pid_(o.pid_),
      out_fd_(o.out_fd_),
      err_fd_(o.err_fd_),
      in_fd_(o.in_fd_),
      out_buffer_(std::move(o.out_buffer_)),
      exited_(o.exited_),
      status_(o.status_) {
  // The emptied source then neither signals the child nor closes descriptors that now belong to
  // the new object.
  o.pid_ = -1;
  o.out_fd_ = -1;
  o.err_fd_ = -1;
  o.in_fd_ = -1;
}

Subprocess::~Subprocess() {
  // Closing stdin first lets a child that reads to the end of its input see that end before it is
  // signalled.
  close_stdin();
  terminate();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// True only when the whole text was written. A write may take just a part: if 4 of 10 bytes go
// through, the loop continues with the other 6.
bool Subprocess::write_stdin(std::string_view text) {
  // A child that died must fail the write, not kill the test with SIGPIPE.
  static const bool sigpipe_ignored = (signal(SIGPIPE, SIG_IGN), true);
  (void)sigpipe_ignored;
  while (in_fd_ >= 0 && !text.empty()) {
    const ssize_t n = write(in_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return in_fd_ >= 0;
}

void Subprocess::close_stdin() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

// The timeout covers the whole line, not each read; on expiry a partial line stays buffered for
// the next call. Output "ab\ncd" followed by its end gives "ab", then "cd" without a line break,
// then nullopt.
std::optional<std::string> Subprocess::read_line(std::chrono::milliseconds timeout) {
  if (out_fd_ < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto nl = out_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_fd_, POLLIN, 0};
    const int r = poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    // A terminal whose other end has closed reports an error rather than 0 bytes, so both count as
    // the end.
    if (n <= 0) {
      if (out_buffer_.empty()) return std::nullopt;
      return std::exchange(out_buffer_, {});
    }
    out_buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {
std::string drain_fd(int fd) {
  std::string out;
  if (fd < 0) return out;
  while (true) {
    pollfd pfd{fd, POLLIN, 0};
    // A zero timeout takes only what has already arrived and never waits for more.
    if (poll(&pfd, 1, 0) <= 0) break;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}
}  // namespace

std::string Subprocess::drain_stdout() {
  return std::exchange(out_buffer_, {}) + drain_fd(out_fd_);
}
std::string Subprocess::drain_stderr() { return drain_fd(err_fd_); }

// Returns the raw waitpid status, to be decoded with WIFEXITED and the like. A child can be reaped
// only once, so the status is kept for later calls; a timeout of 0 checks once.
std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = status;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Subprocess::running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }

void Subprocess::terminate() {
  // Once the child is reaped its process id may be given to another process, so nothing is sent
  // any more.
  if (pid_ <= 0 || exited_) return;
  kill(-pid_, SIGTERM);
  // The child may not have reached setpgid() yet, in which case the group does not exist and only
  // this signal arrives.
  kill(pid_, SIGTERM);
  if (!wait(std::chrono::seconds(3))) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(3));
  }
}

int free_tcp_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname() reads back. Nothing reserves it
  // after the close.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

}  // namespace quorin::testing
