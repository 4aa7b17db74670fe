// Child processes for tests: test servers (the Python test backend, Xvfb) and
// peers. The child is killed (SIGTERM, then SIGKILL) when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::testing {

class Subprocess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
    bool capture_stdout = true;              // else inherited
    bool stdout_terminal = false;            // captured through a pseudo-terminal (raw), not a pipe
    bool capture_stderr = false;             // else inherited
    bool pipe_stdin = false;                 // else /dev/null is inherited as is
    std::string cwd;
  };

  static std::optional<Subprocess> start(const Options& options);
  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&&) = delete;
  ~Subprocess();

  pid_t pid() const { return pid_; }
  // Reads one line of the child's standard output (without the newline); nullopt
  // on end of file or after the time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Everything the child wrote to standard output / error so far (non-blocking).
  std::string drain_stdout();
  std::string drain_stderr();
  // Writes to the child's standard input (with pipe_stdin); false when it is gone.
  bool write_stdin(std::string_view text);
  void close_stdin();
  // Waits for exit; the exit status as from waitpid, nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void terminate();  // SIGTERM, wait 3 s, SIGKILL
  bool running();

 private:
  Subprocess() = default;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  std::string out_buffer_;
  bool exited_ = false;
  int status_ = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

// Debian's Python (with python3-aiohttp, -cryptography, -aiortc), not the PATH one.
inline const char* kPython = "/usr/bin/python3";

}  // namespace quorin::testing
