#include "content.hpp"

#include <png.h>

#include <cstdlib>
#include <cstring>

namespace quorin::bench {
namespace {

// A picture decoded to BGRA, rows top to bottom.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;
};

// libpng's simplified reader keeps its state behind image.opaque; freeing it
// here covers every early return (png_image_free is a no-op once it is gone).
class PngImage {
 public:
  PngImage() { image_.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image_); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;

  bool read(const std::string& file, Picture& out, std::string& error) {
    if (png_image_begin_read_from_file(&image_, file.c_str()) == 0) {
      error = file + ": " + image_.message;
      return false;
    }
    image_.format = PNG_FORMAT_BGRA;
    out.width = image_.width;
    out.height = image_.height;
    out.bgra.resize(PNG_IMAGE_SIZE(image_));
    if (png_image_finish_read(&image_, nullptr, out.bgra.data(), 0, nullptr) == 0) {
      error = file + ": " + image_.message;
      return false;
    }
    return true;
  }

 private:
  png_image image_{};
};

constexpr std::uint32_t kBarRows = 32;
constexpr std::uint32_t kWindowWidth = 640;
constexpr std::uint32_t kWindowHeight = 400;

// The desktop the frames are composed from: pictures Chromium rendered
// (tools/bench-content.js), so that the encoder sees anti-aliased text as on a
// real screen. Synthetic patterns cost the encoder several times more bits and
// make its rate control skip most pictures, which describes no real session.
class Desktop {
 public:
  static const Desktop& get() {
    static const Desktop desktop = load();
    return desktop;
  }

  // Why the pictures could not be used; empty when they can.
  const std::string& error() const { return error_; }

  // Frame n of a page scrolling 3 rows per frame under the top bar, behind a
  // 640x400 window moving 4 px right and 2 px down per frame. The scroll turns
  // back at the page's end rather than jumping to its top.
  void moving(std::uint32_t n, std::vector<std::uint8_t>& out) const {
    const std::uint32_t range = page_.height - (kHeight - kBarRows);
    const std::uint32_t travel = (n * 3) % (2 * range);
    compose(travel <= range ? travel : 2 * range - travel, n, out);
  }

  // Frame n of a screen that stands still but for a 960x24 strip in the top bar
  // that changes every frame (a clock, a status line): the encoder's floor.
  void still(std::uint32_t n, std::vector<std::uint8_t>& out) const {
    compose(0, 0, out);
    const std::uint32_t x0 = (kWidth - kStripWidth) / 2;
    const std::uint32_t y0 = (kBarRows - kStripHeight) / 2;
    const std::uint32_t source = (n * kStripHeight) % (page_.height - kStripHeight);
    for (std::uint32_t y = 0; y < kStripHeight; ++y) {
      std::memcpy(&out[(std::size_t{y0 + y} * kWidth + x0) * 4],
                  &page_.bgra[(std::size_t{source + y} * kWidth + x0) * 4], kStripWidth * 4);
    }
  }

 private:
  static Desktop load() {
    Desktop d;
    const char* dir = std::getenv("QUORIN_BENCH_CONTENT");
    const std::string base = dir != nullptr ? dir : QUORIN_BENCH_CONTENT_DIR;
    struct Wanted {
      const char* name;
      Picture* into;
      std::uint32_t width;
      std::uint32_t min_height;
      std::uint32_t max_height;
    };
    const Wanted wanted[] = {
        {"page.png", &d.page_, kWidth, kHeight, UINT32_MAX},
        {"topbar.png", &d.bar_, kWidth, kBarRows, kBarRows},
        {"window.png", &d.window_, kWindowWidth, kWindowHeight, kWindowHeight},
    };
    for (const auto& w : wanted) {
      const std::string file = base + "/" + w.name;
      if (!PngImage().read(file, *w.into, d.error_)) return d;
      if (w.into->width != w.width || w.into->height < w.min_height ||
          w.into->height > w.max_height) {
        d.error_ = file + ": " + std::to_string(w.into->width) + "x" +
                   std::to_string(w.into->height) + " is not the size the frames are laid out for";
        return d;
      }
    }
    return d;
  }

  void compose(std::uint32_t scroll, std::uint32_t n, std::vector<std::uint8_t>& out) const {
    out.resize(std::size_t{kWidth} * kHeight * 4);
    const std::size_t row = std::size_t{kWidth} * 4;
    std::memcpy(out.data(), bar_.bgra.data(), kBarRows * row);
    std::memcpy(&out[kBarRows * row], &page_.bgra[scroll * row], (kHeight - kBarRows) * row);
    const std::uint32_t win_x = 100 + (n * 4) % 1100;
    const std::uint32_t win_y = 120 + (n * 2) % 500;
    for (std::uint32_t y = 0; y < kWindowHeight; ++y) {
      std::memcpy(&out[(std::size_t{win_y + y} * kWidth + win_x) * 4],
                  &window_.bgra[std::size_t{y} * kWindowWidth * 4], kWindowWidth * 4);
    }
  }

  Picture page_;
  Picture bar_;
  Picture window_;
  std::string error_;
};

}  // namespace

const std::string& desktop_error() { return Desktop::get().error(); }

void compose(Scene scene, std::uint32_t n, std::vector<std::uint8_t>& out) {
  switch (scene) {
    case Scene::moving:
      Desktop::get().moving(n, out);
      break;
    case Scene::still:
      Desktop::get().still(n, out);
      break;
    case Scene::switching:
      // 400 frames on: 1,200 rows further down the page, the window elsewhere.
      Desktop::get().moving(n + 400 * (n / kSwitchPeriod), out);
      break;
  }
}

bool is_switch(Scene scene, std::uint32_t n) {
  return scene == Scene::switching && n > 0 && n % kSwitchPeriod == 0;
}

// False, with the reason on the benchmark, when the pictures cannot be read:
// a figure on other content would not describe a desktop.
bool have_desktop(benchmark::State& state) {
  if (Desktop::get().error().empty()) return true;
  state.SkipWithError(("no desktop pictures: " + Desktop::get().error()).c_str());
  return false;
}

// One frame of the moving scene, for the conversions (their cost does not
// depend on the content).
const std::vector<std::uint8_t>& frame() {
  static const std::vector<std::uint8_t> f = [] {
    std::vector<std::uint8_t> out(std::size_t{kWidth} * kHeight * 4);
    if (Desktop::get().error().empty()) compose(Scene::moving, 0, out);
    return out;
  }();
  return f;
}

}  // namespace quorin::bench
