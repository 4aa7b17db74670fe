// A screen that keeps changing, for tests that count a steady stream of frames:
// the agent sends a picture only when the screen changed, so a static test
// screen would give one frame. Paints a small square in the bottom-right corner
// (screen_ticker.py); the square stops with the object.
#pragma once

#include <optional>
#include <string>

#include "support/build_paths.hpp"
#include "support/subprocess.hpp"

namespace quorin::testing {

// Starts the ticker on `display` and waits until it paints; nullopt when it
// could not start. `server_pid`, the X server's process, ends the ticker with
// the server: it never paints on the next server given the display's number.
inline std::optional<Subprocess> start_screen_ticker(const std::string& display,
                                                     int server_pid = -1) {
  Subprocess::Options options;
  options.argv = {"/usr/bin/python3",
                  quorin::testing::source_path("tests/support/screen_ticker.py")};
  if (server_pid > 0) {
    options.argv.push_back("--server-pid");
    options.argv.push_back(std::to_string(server_pid));
  }
  options.env["DISPLAY"] = display;
  auto ticker = Subprocess::start(options);
  if (!ticker) return std::nullopt;
  auto ready = ticker->read_line(std::chrono::seconds(20));
  if (!ready || ready->find("ready") == std::string::npos) return std::nullopt;
  return ticker;
}

}  // namespace quorin::testing
