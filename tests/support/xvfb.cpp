#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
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

std::string& error_slot() {
  static std::string text;
  return text;
}

// `fn` from the library `handle`; `ok` false when it is missing.
template <class Fn>
void resolve(void* handle, Fn& fn, const char* name, bool& ok) {
  fn = reinterpret_cast<Fn>(dlsym(handle, name));
  ok = ok && fn != nullptr;
}

// The few Xlib calls the test server's clients make, resolved from libX11 at
// run time.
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
  decltype(&XGrabServer) grab_server = nullptr;
  decltype(&XUngrabServer) ungrab_server = nullptr;

  static const Xlib* get() {
    static const Xlib* lib = []() -> const Xlib* {
      void* handle = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) return nullptr;
      static Xlib x;
      bool ok = true;
      resolve(handle, x.open_display, "XOpenDisplay", ok);
      resolve(handle, x.close_display, "XCloseDisplay", ok);
      resolve(handle, x.create_pixmap, "XCreatePixmap", ok);
      resolve(handle, x.free_pixmap, "XFreePixmap", ok);
      resolve(handle, x.create_gc, "XCreateGC", ok);
      resolve(handle, x.free_gc, "XFreeGC", ok);
      resolve(handle, x.init_image, "XInitImage", ok);
      resolve(handle, x.put_image, "XPutImage", ok);
      resolve(handle, x.set_background, "XSetWindowBackgroundPixmap", ok);
      resolve(handle, x.clear_window, "XClearWindow", ok);
      resolve(handle, x.sync, "XSync", ok);
      resolve(handle, x.grab_server, "XGrabServer", ok);
      resolve(handle, x.ungrab_server, "XUngrabServer", ok);
      return ok ? &x : nullptr;
    }();
    return lib;
  }
};

// The RandR calls of a size change under a server grab, from libXrandr at run
// time.
struct Xrandr {
  decltype(&XRRGetScreenResourcesCurrent) resources = nullptr;
  decltype(&XRRFreeScreenResources) free_resources = nullptr;
  decltype(&XRRGetOutputInfo) output_info = nullptr;
  decltype(&XRRFreeOutputInfo) free_output_info = nullptr;
  decltype(&XRRSetCrtcConfig) set_crtc = nullptr;
  decltype(&XRRSetScreenSize) set_screen_size = nullptr;

  static const Xrandr* get() {
    static const Xrandr* lib = []() -> const Xrandr* {
      void* handle = dlopen("libXrandr.so.2", RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) return nullptr;
      static Xrandr x;
      bool ok = true;
      resolve(handle, x.resources, "XRRGetScreenResourcesCurrent", ok);
      resolve(handle, x.free_resources, "XRRFreeScreenResources", ok);
      resolve(handle, x.output_info, "XRRGetOutputInfo", ok);
      resolve(handle, x.free_output_info, "XRRFreeOutputInfo", ok);
      resolve(handle, x.set_crtc, "XRRSetCrtcConfig", ok);
      resolve(handle, x.set_screen_size, "XRRSetScreenSize", ok);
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
    server.argv = {"/usr/bin/setpriv", "--pdeathsig", "TERM", "--"};
  }
  const std::string geometry =
      std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(options.depth);
  for (const char* arg : {"Xvfb", "-displayfd", "1", "-screen", "0"}) server.argv.push_back(arg);
  server.argv.push_back(geometry);
  server.argv.push_back("-nolisten");
  server.argv.push_back("tcp");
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
  if (!number || number->empty()) {
    error_slot() = "Xvfb gave no display number: " + process->drain_stderr();
    return nullptr;
  }
  std::unique_ptr<Xvfb> x(new Xvfb(std::move(*process), ":" + *number, width, height));
  if (options.two_monitors) {
    std::string out;
    const auto a =
        x->run_tool({"xrandr", "--setmonitor", "*A", "1920/508x1080/286+0+0", "screen"}, &out);
    const auto b =
        x->run_tool({"xrandr", "--setmonitor", "B", "1920/508x1080/286+1920+0", "none"}, &out);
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
  if (painter_ != nullptr) Xlib::get()->close_display(static_cast<Display*>(painter_));
  painter_ = nullptr;
  server_.reset();
}

void Xvfb::export_display() const { ::setenv("DISPLAY", display_.c_str(), 1); }

std::uint32_t Xvfb::pattern_rgb(std::uint32_t x, std::uint32_t y) {
  const std::uint32_t r = x & 0xff;
  const std::uint32_t g = y & 0xff;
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
  std::uint64_t state = 0x9e3779b97f4a7c15ull * (std::uint64_t{seed} + 1);
  for (std::uint32_t& pixel : canvas_) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    pixel = static_cast<std::uint32_t>(state) & 0xffffffu;
  }
  return publish_canvas();
}

std::optional<Xvfb::Rect> Xvfb::fill_canvas(std::int32_t x, std::int32_t y, std::uint32_t w,
                                            std::uint32_t h, std::uint32_t rgb) {
  const std::int64_t x0 = std::max<std::int64_t>(x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + w, width_);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + h, height_);
  if (x0 >= x1 || y0 >= y1) return std::nullopt;
  for (std::int64_t row = y0; row < y1; ++row) {
    std::fill(canvas_.begin() + row * width_ + x0, canvas_.begin() + row * width_ + x1,
              rgb & 0xffffff);
  }
  return Rect{static_cast<int>(x0), static_cast<int>(y0), static_cast<unsigned>(x1 - x0),
              static_cast<unsigned>(y1 - y0)};
}

bool Xvfb::fill(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                std::uint32_t rgb) {
  (void)fill_canvas(x, y, w, h, rgb);
  return publish_canvas();
}

bool Xvfb::draw(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                std::uint32_t rgb) {
  const std::optional<Rect> area = fill_canvas(x, y, w, h, rgb);
  return !area || publish_canvas(*area);
}

bool Xvfb::publish_canvas(std::optional<Rect> area) {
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
  image.data = reinterpret_cast<char*>(canvas_.data());
  image.byte_order = LSBFirst;
  image.bitmap_unit = 32;
  image.bitmap_bit_order = LSBFirst;
  image.bitmap_pad = 32;
  image.depth = 24;
  image.bytes_per_line = static_cast<int>(width_ * 4);
  image.bits_per_pixel = 32;
  image.red_mask = 0xff0000;
  image.green_mask = 0x00ff00;
  image.blue_mask = 0x0000ff;
  if (xl->init_image(&image) == 0) return false;
  if (area) {
    GC gc = xl->create_gc(dpy, root, 0, nullptr);
    xl->put_image(dpy, root, gc, &image, area->x, area->y, area->x, area->y, area->w, area->h);
    xl->free_gc(dpy, gc);
    xl->sync(dpy, False);
    return true;
  }
  // The picture becomes the root window's background, which the server
  // repaints by itself whenever a window over it goes away.
  const Pixmap pixmap = xl->create_pixmap(dpy, root, width_, height_, DefaultDepth(dpy, screen));
  GC gc = xl->create_gc(dpy, pixmap, 0, nullptr);
  xl->put_image(dpy, pixmap, gc, &image, 0, 0, 0, 0, width_, height_);
  xl->free_gc(dpy, gc);
  xl->set_background(dpy, root, pixmap);
  xl->free_pixmap(dpy, pixmap);
  xl->clear_window(dpy, root);
  xl->sync(dpy, False);
  return true;
}

std::optional<int> Xvfb::run_tool(std::vector<std::string> argv, std::string* output) {
  Subprocess::Options tool;
  tool.argv = std::move(argv);
  tool.env["DISPLAY"] = display_;
  tool.capture_stdout = true;
  tool.capture_stderr = true;
  auto process = Subprocess::start(tool);
  if (!process) return std::nullopt;
  auto status = process->wait(load_scaled(std::chrono::seconds(20)));
  if (output != nullptr) *output += process->drain_stdout() + process->drain_stderr();
  if (!status) return std::nullopt;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

std::string Xvfb::add_mode(std::uint32_t width, std::uint32_t height) {
  const std::string name = std::to_string(width) + "x" + std::to_string(height) + "_test";
  // Xvfb ignores the timings; these make a valid 60 Hz mode line.
  const std::uint32_t htotal = width + 160, vtotal = height + 30;
  const std::string clock = std::to_string(60.0 * htotal * vtotal / 1e6);
  std::string ignored;
  // Adding a mode that exists already fails: only its use decides.
  (void)run_tool(
      {"xrandr", "--newmode", name, clock, std::to_string(width), std::to_string(width + 48),
       std::to_string(width + 80), std::to_string(htotal), std::to_string(height),
       std::to_string(height + 3), std::to_string(height + 8), std::to_string(vtotal)},
      &ignored);
  (void)run_tool({"xrandr", "--addmode", "screen", name}, &ignored);
  return name;
}

void Xvfb::took_size(std::uint32_t width, std::uint32_t height) {
  width_ = width;
  height_ = height;
  canvas_.assign(static_cast<std::size_t>(width) * height, 0);
}

bool Xvfb::set_screen_size(std::uint32_t width, std::uint32_t height, std::string* output) {
  const std::string name = add_mode(width, height);
  if (run_tool({"xrandr", "--output", "screen", "--mode", name}, output) != 0) return false;
  took_size(width, height);
  return true;
}

bool Xvfb::set_screen_size_while_grabbed(std::uint32_t width, std::uint32_t height,
                                         const std::function<void()>& meanwhile,
                                         std::string* output) {
  auto said = [&](const std::string& text) {
    if (output != nullptr) *output += text;
    return false;
  };
  const Xlib* xl = Xlib::get();
  const Xrandr* xr = Xrandr::get();
  if (xl == nullptr || xr == nullptr) return said("libX11 or libXrandr is missing");
  const std::string name = std::to_string(width) + "x" + std::to_string(height) + "_test";
  Display* dpy = xl->open_display(display_.c_str());
  if (dpy == nullptr) return said("cannot open " + display_);
  const Window root = DefaultRootWindow(dpy);
  xl->grab_server(dpy);
  xl->sync(dpy, False);
  meanwhile();
  bool done = false;
  XRRScreenResources* res = xr->resources(dpy, root);
  if (res != nullptr && res->noutput == 1) {
    RROutput out = res->outputs[0];
    RRMode mode = None;
    for (int i = 0; i < res->nmode; ++i) {
      if (name == std::string(res->modes[i].name, res->modes[i].nameLength))
        mode = res->modes[i].id;
    }
    XRROutputInfo* info = xr->output_info(dpy, res, out);
    if (mode != None && info != nullptr && info->crtc != None) {
      // The screen holds the CRTC at every step: it grows before the CRTC
      // does and shrinks after.
      const int mm_w = static_cast<int>(width * 254 / 960);  // 96 dpi
      const int mm_h = static_cast<int>(height * 254 / 960);
      const bool grows = width > width_ || height > height_;
      if (grows)
        xr->set_screen_size(dpy, root, static_cast<int>(width), static_cast<int>(height), mm_w,
                            mm_h);
      done = xr->set_crtc(dpy, res, info->crtc, CurrentTime, 0, 0, mode, RR_Rotate_0, &out, 1) ==
             RRSetConfigSuccess;
      if (done && !grows)
        xr->set_screen_size(dpy, root, static_cast<int>(width), static_cast<int>(height), mm_w,
                            mm_h);
    }
    if (info != nullptr) xr->free_output_info(info);
  }
  if (res != nullptr) xr->free_resources(res);
  xl->ungrab_server(dpy);
  xl->sync(dpy, False);
  xl->close_display(dpy);
  if (!done) return said("RandR refused the mode " + name + " (added by add_mode?)");
  took_size(width, height);
  return true;
}

void Xvfb::kill_server(int signal) {
  // The painter's connection dies with the server; closing it then would run
  // Xlib's fatal I/O error path, so it is left open.
  painter_ = nullptr;
  if (server_ && signal != SIGTERM) ::kill(server_->pid(), signal);
  if (server_) server_->terminate();
  server_.reset();
}

}  // namespace quorin::testing
