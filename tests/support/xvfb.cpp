/*
 * Runs an Xvfb server as a child process and paints known pictures on its root window, so that a
 * test can compare what it captured with what was drawn. start() launches the server, reads the
 * display number from its standard output and may then split the screen with xrandr. The paint
 * methods first write into canvas_, a copy of the screen in this process, and publish_canvas()
 * then sends all of it over one Xlib connection, opened at the first paint. canvas_ must hold
 * width_ × height_ pixels at all times, so a resize replaces all three together.
 */
#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "support/load_timeout.hpp"

namespace quorin::testing {
namespace {

// One text for the whole process, with no lock. start() writes it only when it fails, so after a
// later success it still holds the older message.
std::string& error_slot() {
  static std::string text;
  return text;
}

// The few Xlib calls the painter makes, resolved from libX11 at run time.
struct Xlib {
  decltype(&XOpenDisplay) open_display = nullptr;
  decltype(&XCloseDisplay) close_display = nullptr;
  decltype(&XCreatePixmap) create_pixmap = nullptr;
  decltype(&XFreePixmap) free_pixmap = nullptr;
  decltype(&XCreateGC) create_gc = nullptr;
  decltype(&XFreeGC) free_gc = nullptr;
  decltype(&XInitImage) init_image = nullptr;
  decltype(&XPutImage) put_image = nullptr;
  decltype(&XSetWindowBackgroundPixmap) set_background = nullptr;
  decltype(&XClearWindow) clear_window = nullptr;
  decltype(&XSync) sync = nullptr;

  static const Xlib* get() {
    // Runs once, and a failure is remembered too: later calls return the same nullptr without
    // another dlopen. The handle is never closed, which keeps the function pointers valid.
    static const Xlib* lib = []() -> const Xlib* {
      void* handle = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) return nullptr;
      static Xlib x;
      bool ok = true;
      auto load = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
        // One missing symbol makes get() return nullptr, so callers test only the table and not
        // each pointer.
        ok = ok && fn != nullptr;
      };
      load(x.open_display, "XOpenDisplay");
      load(x.close_display, "XCloseDisplay");
      load(x.create_pixmap, "XCreatePixmap");
      load(x.free_pixmap, "XFreePixmap");
      load(x.create_gc, "XCreateGC");
      load(x.free_gc, "XFreeGC");
      load(x.init_image, "XInitImage");
      load(x.put_image, "XPutImage");
      load(x.set_background, "XSetWindowBackgroundPixmap");
      load(x.clear_window, "XClearWindow");
      load(x.sync, "XSync");
      return ok ? &x : nullptr;
    }();
    return lib;
  }
};

}  // namespace

const std::string& Xvfb::last_error() { return error_slot(); }

std::unique_ptr<Xvfb> Xvfb::start(const Options& options) {
  const std::uint32_t width = options.two_monitors ? 3840 : options.width;
  const std::uint32_t height = options.two_monitors ? 1080 : options.height;
  Subprocess::Options server;
  // The server dies with the test (setpriv --pdeathsig) even when the test
  // crashes before the fixture's destructor could stop it.
  if (::access("/usr/bin/setpriv", X_OK) == 0) {
    // setpriv replaces itself with the command after "--", so the child's pid is that of the
    // server and signals reach it directly. Without setpriv, argv simply begins with Xvfb.
    server.argv = {"/usr/bin/setpriv", "--pdeathsig", "TERM", "--"};
  }
  const std::string geometry =
      std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(options.depth);
  // Descriptor 1 is the captured standard output, from which read_line() below takes the number.
  for (const char* arg : {"Xvfb", "-displayfd", "1", "-screen", "0"}) server.argv.push_back(arg);
  server.argv.push_back(geometry);
  server.argv.push_back("-nolisten");
  server.argv.push_back("tcp");
  // Each xrandr run below is a client that connects and leaves. A server reset after the first one
  // would lose monitor A, so two_monitors forces this flag.
  if (options.noreset || options.two_monitors) server.argv.push_back("-noreset");
  server.argv.insert(server.argv.end(), options.extra_args.begin(), options.extra_args.end());
  server.capture_stdout = true;
  server.capture_stderr = true;
  auto process = Subprocess::start(server);
  if (!process) {
    error_slot() = "cannot start Xvfb";
    return nullptr;
  }
  // With -displayfd the server writes its display number once it accepts clients.
  auto number = process->read_line(load_scaled(std::chrono::seconds(15)));
  // Covers a time-out, end of file and an empty line. Returning destroys `process`, which kills
  // the server.
  if (!number || number->empty()) {
    error_slot() = "Xvfb gave no display number: " + process->drain_stderr();
    return nullptr;
  }
  std::unique_ptr<Xvfb> x(new Xvfb(std::move(*process), ":" + *number, width, height));
  if (options.two_monitors) {
    std::string out;
    // The form is pixels/millimetres: 1920 px over 508 mm gives 96 dpi. The asterisk marks the
    // primary monitor.
    const auto a =
        x->run_tool({"xrandr", "--setmonitor", "*A", "1920/508x1080/286+0+0", "screen"}, &out);
    const auto b =
        x->run_tool({"xrandr", "--setmonitor", "B", "1920/508x1080/286+1920+0", "none"}, &out);
    // A time-out yields nullopt, which also compares unequal to 0 and so counts as failure.
    if (a != 0 || b != 0) {
      error_slot() = "xrandr --setmonitor failed: " + out;
      return nullptr;
    }
  }
  return x;
}

Xvfb::Xvfb(Subprocess server, std::string display, std::uint32_t width, std::uint32_t height)
    : server_(std::move(server)),
      display_(std::move(display)),
      width_(width),
      height_(height),
      canvas_(static_cast<std::size_t>(width) * height, 0) {}

Xvfb::~Xvfb() {
  // A non-null painter_ implies that Xlib::get() succeeded earlier. The connection must close
  // while the server still runs, hence before the reset.
  if (painter_ != nullptr) Xlib::get()->close_display(static_cast<Display*>(painter_));
  painter_ = nullptr;
  server_.reset();
}

void Xvfb::export_display() const { ::setenv("DISPLAY", display_.c_str(), 1); }

std::uint32_t Xvfb::pattern_rgb(std::uint32_t x, std::uint32_t y) {
  const std::uint32_t r = x & 0xff;
  const std::uint32_t g = y & 0xff;
  // The low bytes of x and y fill red and green; bits 8 to 11 of each share blue. For (300, 500):
  // r = 0x2c, g = 0xf4, b = 0x11, giving 0x2cf411.
  const std::uint32_t b = (((x >> 8) & 0x0f) << 4) | ((y >> 8) & 0x0f);
  return (r << 16) | (g << 8) | b;
}

bool Xvfb::paint_pattern() {
  for (std::uint32_t y = 0; y < height_; ++y) {
    for (std::uint32_t x = 0; x < width_; ++x)
      canvas_[std::size_t{y} * width_ + x] = pattern_rgb(x, y);
  }
  return publish_canvas();
}

bool Xvfb::paint_noise(std::uint32_t seed) {
  // The shifts below would keep a zero state at zero forever. Adding 1 in 64 bits avoids that for
  // seed 0 and does not wrap for the largest seed.
  std::uint64_t state = 0x9e3779b97f4a7c15ull * (std::uint64_t{seed} + 1);
  for (std::uint32_t& pixel : canvas_) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    pixel = static_cast<std::uint32_t>(state) & 0xffffffu;
  }
  return publish_canvas();
}

bool Xvfb::fill(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                std::uint32_t rgb) {
  // Clips to the screen in 64 bits, since x + w can exceed 32. With x = -10 and w = 30, columns 0
  // to 19 are painted.
  const std::int64_t x0 = std::max<std::int64_t>(x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + w, width_);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + h, height_);
  for (std::int64_t row = y0; row < y1; ++row) {
    std::fill(canvas_.begin() + row * width_ + x0, canvas_.begin() + row * width_ + x1,
              rgb & 0xffffff);
  }
  return publish_canvas();
}

// Sends the whole canvas, however small the change. The callers have already altered canvas_, so
// painted_rgb() reports the new colours even when this returns false.
bool Xvfb::publish_canvas() {
  const Xlib* xl = Xlib::get();
  if (xl == nullptr) return false;
  if (painter_ == nullptr) {
    painter_ = xl->open_display(display_.c_str());
    if (painter_ == nullptr) return false;
  }
  Display* dpy = static_cast<Display*>(painter_);
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  XImage image{};
  image.width = static_cast<int>(width_);
  image.height = static_cast<int>(height_);
  image.format = ZPixmap;
  // The image borrows the canvas memory and lives on the stack, so it must not go to
  // XDestroyImage, which would free both.
  image.data = reinterpret_cast<char*>(canvas_.data());
  image.byte_order = LSBFirst;
  image.bitmap_unit = 32;
  image.bitmap_bit_order = LSBFirst;
  image.bitmap_pad = 32;
  // X wants image and pixmap of equal depth, so painting relies on a 24-bit screen.
  image.depth = 24;
  image.bytes_per_line = static_cast<int>(width_ * 4);
  image.bits_per_pixel = 32;
  image.red_mask = 0xff0000;
  image.green_mask = 0x00ff00;
  image.blue_mask = 0x0000ff;
  // Checks the fields set above and fills in the image's function pointers, so it has to come
  // after them.
  if (xl->init_image(&image) == 0) return false;
  // The picture becomes the root window's background, which the server
  // repaints by itself whenever a window over it goes away.
  const Pixmap pixmap = xl->create_pixmap(dpy, root, width_, height_, DefaultDepth(dpy, screen));
  GC gc = xl->create_gc(dpy, pixmap, 0, nullptr);
  xl->put_image(dpy, pixmap, gc, &image, 0, 0, 0, 0, width_, height_);
  xl->free_gc(dpy, gc);
  xl->set_background(dpy, root, pixmap);
  // The server keeps its own reference to a background pixmap, so the id can be freed at once.
  xl->free_pixmap(dpy, pixmap);
  // Setting a background leaves the pixels already shown unchanged; clearing the window draws it.
  xl->clear_window(dpy, root);
  // Waits until the server has processed the requests, so a capture made after the return sees the
  // new picture.
  xl->sync(dpy, False);
  return true;
}

std::optional<int> Xvfb::run_tool(std::vector<std::string> argv, std::string* output) {
  Subprocess::Options tool;
  tool.argv = std::move(argv);
  // Set for the child only; this process's own DISPLAY stays as it is.
  tool.env["DISPLAY"] = display_;
  tool.capture_stdout = true;
  tool.capture_stderr = true;
  auto process = Subprocess::start(tool);
  if (!process) return std::nullopt;
  auto status = process->wait(load_scaled(std::chrono::seconds(20)));
  // Appends, so several runs can collect their text in one string. This happens on a time-out too.
  if (output != nullptr) *output += process->drain_stdout() + process->drain_stderr();
  if (!status) return std::nullopt;
  // Follows the shell's convention: exit code 3 stays 3, death by SIGKILL (9) becomes 137.
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

bool Xvfb::set_screen_size(std::uint32_t width, std::uint32_t height, std::string* output) {
  const std::string name = std::to_string(width) + "x" + std::to_string(height) + "_test";
  // Xvfb ignores the timings; these make a valid 60 Hz mode line.
  const std::uint32_t htotal = width + 160, vtotal = height + 30;
  // Pixel clock in MHz: 1280x720 has totals of 1440 and 750, and 60 × 1440 × 750 / 1e6 = 64.8.
  const std::string clock = std::to_string(60.0 * htotal * vtotal / 1e6);
  std::string ignored;
  // Adding a mode that exists already fails: only the last step decides.
  (void)run_tool(
      {"xrandr", "--newmode", name, clock, std::to_string(width), std::to_string(width + 48),
       std::to_string(width + 80), std::to_string(htotal), std::to_string(height),
       std::to_string(height + 3), std::to_string(height + 8), std::to_string(vtotal)},
      &ignored);
  (void)run_tool({"xrandr", "--addmode", "screen", name}, &ignored);
  if (run_tool({"xrandr", "--output", "screen", "--mode", name}, output) != 0) return false;
  // Reached only after the mode was set, so a failed resize leaves the old size and picture in
  // place.
  width_ = width;
  height_ = height;
  canvas_.assign(static_cast<std::size_t>(width) * height, 0);
  return true;
}

void Xvfb::kill_server(int signal) {
  // The painter's connection dies with the server; closing it then would run
  // Xlib's fatal I/O error path, so it is left open.
  painter_ = nullptr;
  // Another signal goes out first, so the server dies from it; terminate() then sees to the exit.
  // For SIGTERM, terminate() alone is enough.
  if (server_ && signal != SIGTERM) ::kill(server_->pid(), signal);
  if (server_) server_->terminate();
  // An empty server_ makes a second call, and the reset in the destructor, do nothing.
  server_.reset();
}

}  // namespace quorin::testing
