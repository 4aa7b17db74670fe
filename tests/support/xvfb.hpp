// A private X server (Xvfb) for tests, on a display number the server picks
// itself (-displayfd), so parallel tests never collide.
//
//   auto x = Xvfb::start({.two_monitors = true});
//   ASSERT_TRUE(x) << Xvfb::last_error();
//   x->export_display();                 // DISPLAY for code under test in this process
//   x->paint_pattern();                  // every pixel = Xvfb::pattern_rgb(x, y)
//   x->fill(0, 0, 100, 100, 0xff0000);   // a red square
//
// Painting sets the root window's background, so the picture stays while test
// windows come and go. Drawing loads libX11 at run time: the support library
// keeps no link dependency.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/subprocess.hpp"

namespace quorin::testing {

class Xvfb {
 public:
  struct Options {
    std::uint32_t width = 1280;
    std::uint32_t height = 720;
    bool noreset = true;  // keep the server's state when its last client leaves
    // A 3840x1080 screen split into monitors "A" (0,0 1920x1080, primary) and
    // "B" (1920,0 1920x1080); width and height are then ignored.
    bool two_monitors = false;
    std::uint32_t depth = 24;                  // bits per pixel of the screen
    std::vector<std::string> extra_args = {};  // e.g. {"-extension", "MIT-SHM"}
  };

  // The server, ready for clients; nullptr on failure (see last_error()).
  // It ends with the thread that started it, so start it from the test's own
  // thread, not from a short-lived helper thread.
  static std::unique_ptr<Xvfb> start(const Options& options);
  static std::unique_ptr<Xvfb> start() { return start(Options{}); }
  static const std::string& last_error();

  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // Sets DISPLAY in this process's environment to this server.
  void export_display() const;

  // A colour for every pixel (0xRRGGBB), different between neighbours in both
  // directions and not repeating within a 1920x1080 area, so an offset, a
  // swapped channel or a wrong stride shows.
  static std::uint32_t pattern_rgb(std::uint32_t x, std::uint32_t y);

  // Paints the whole screen with pattern_rgb / a rectangle with one colour.
  // False when the painting connection failed.
  bool paint_pattern();
  bool fill(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t rgb);
  // Paints the whole screen with noise (a different picture for each seed):
  // content no encoder can compress, for tests that need a frame of many bytes.
  bool paint_noise(std::uint32_t seed);
  // The colour painted at (x, y), as the screen should show it.
  std::uint32_t painted_rgb(std::uint32_t x, std::uint32_t y) const {
    return canvas_[static_cast<std::size_t>(y) * width_ + x] & 0xffffffu;
  }

  // Runs an X command-line tool against this server (xrandr, xdpyinfo, ...);
  // its exit status, or nullopt when it did not finish in time.
  std::optional<int> run_tool(std::vector<std::string> argv, std::string* output = nullptr);

  // Gives the screen a new size through RandR, as a user who changes the
  // resolution: a mode of that size is added to the server's one output (once)
  // and set. The server never grows past the size it started with. The canvas
  // takes the new size (black until painted). False when xrandr failed
  // (`output` gets its text).
  bool set_screen_size(std::uint32_t width, std::uint32_t height, std::string* output = nullptr);

  // Kills the server (to test a lost display connection): SIGTERM, as at a
  // logout, or another signal (SIGKILL: a crash).
  void kill_server(int signal = SIGTERM);

 private:
  Xvfb(Subprocess server, std::string display, std::uint32_t width, std::uint32_t height);
  bool publish_canvas();

  std::optional<Subprocess> server_;
  std::string display_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint32_t> canvas_;
  void* painter_ = nullptr;  // the drawing connection (an Xlib Display)
};

}  // namespace quorin::testing
