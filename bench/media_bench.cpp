// Per-frame costs of the video path at 1920x1080 on desktop content: pictures
// Chromium rendered (bench/content, made by tools/bench-content.js) composed
// into a page of text scrolling 3 rows per frame under a top bar, behind a
// terminal window that moves 4 px right and 2 px down per frame; and a still
// screen where only a 960x24 strip changes, the encoder's floor. Each
// benchmark times every frame itself and reports the median and 90th
// percentile in milliseconds ("median_ms", "p90_ms"). Where the encoder's rate
// control skips a picture (no output), that frame is counted apart ("skipped")
// and not timed: a figure describes frames that were really sent. Without the
// pictures a benchmark fails with the reason; it draws nothing in their place.
// After the run the budget figures are printed as one table:
//   - conversion: bit-exact with the reference, at most 2x libyuv's ARGBToI420;
//   - capture + conversion + encode + RTP packetisation of one sent frame: median <= 4 ms;
//   - a paced 30 fps session on moving content: at most 0.3 core on average.
#include <benchmark/benchmark.h>
#include <png.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/bgra_to_i420.hpp"
#include "media/encoder.hpp"

#ifdef QUORIN_HAVE_LIBYUV
#include <libyuv/convert.h>
#endif
#ifdef QUORIN_HAVE_X11_CAPTURE
#include "core/runtime.hpp"
#include "platform/capture.hpp"
#include "support/xvfb.hpp"
#endif
#ifdef QUORIN_HAVE_PIPELINE_BENCH
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <xcb/xcb.h>
#endif

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kFrames = 200;

// One timed run over the frames that were sent.
struct SentFrames {
  std::optional<double> median_ms;
  double p90_ms = 0;
  std::size_t sent = 0;
  std::size_t skipped = 0;
  double kbytes_per_frame = 0;
};

// The budget figures, filled in by the benchmarks and printed after the run.
struct Figures {
  std::optional<double> shipped_ms;
  std::optional<double> libyuv_ms;
  std::optional<bool> bit_exact;
  SentFrames encode;
  SentFrames encode_still;
  SentFrames pipeline;
  SentFrames pipeline_still;
  std::optional<double> session_cores;
  std::optional<double> session_fps;
};
Figures& figures() {
  static Figures f;
  return f;
}

double percentile_of(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  return samples[index];
}
double median_of(std::vector<double> samples) { return percentile_of(std::move(samples), 0.5); }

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
constexpr std::uint32_t kStripWidth = 960;
constexpr std::uint32_t kStripHeight = 24;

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

// Frame n of a scene, composed into `out`.
enum class Scene { moving, still };
void compose(Scene scene, std::uint32_t n, std::vector<std::uint8_t>& out) {
  if (scene == Scene::moving) {
    Desktop::get().moving(n, out);
  } else {
    Desktop::get().still(n, out);
  }
}

class FrameTimer {
 public:
  void start() { begin_ = std::chrono::steady_clock::now(); }
  void stop() {
    samples_.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin_)
            .count());
  }
  // A frame that was started but is not to be counted (the encoder skipped it).
  void discard() { ++discarded_; }
  void report(benchmark::State& state) {
    state.counters["skipped"] = static_cast<double>(discarded_);
    if (samples_.empty()) return;
    state.counters["median_ms"] = median();
    state.counters["p90_ms"] = p90();
    state.counters["frames"] = static_cast<double>(samples_.size());
  }
  double median() const { return median_of(samples_); }
  double p90() const { return percentile_of(samples_, 0.9); }
  std::size_t counted() const { return samples_.size(); }
  std::size_t discarded() const { return discarded_; }
  SentFrames sent(std::size_t bytes) const {
    SentFrames f;
    if (!samples_.empty()) f.median_ms = median();
    f.p90_ms = p90();
    f.sent = counted();
    f.skipped = discarded();
    f.kbytes_per_frame = static_cast<double>(bytes) / 1024.0 /
                         static_cast<double>(std::max<std::size_t>(counted(), 1));
    return f;
  }

 private:
  std::chrono::steady_clock::time_point begin_;
  std::vector<double> samples_;
  std::size_t discarded_ = 0;
};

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

void BM_ConvertShipped(benchmark::State& state) {
  if (!have_desktop(state)) return;
  std::vector<std::uint8_t> out(quorin::media::i420_size(kWidth, kHeight));
  const quorin::media::BgraImage image{frame().data(), kWidth * 4, kWidth, kHeight};
  FrameTimer timer;
  for (auto _ : state) {
    timer.start();
    quorin::media::bgra_to_i420(image, out);
    benchmark::DoNotOptimize(out.data());
    timer.stop();
  }
  state.SetLabel(quorin::media::bgra_to_i420_is_vectorised() ? "AVX2" : "scalar");
  timer.report(state);
}

void BM_ConvertReference(benchmark::State& state) {
  if (!have_desktop(state)) return;
  std::vector<std::uint8_t> out(quorin::media::i420_size(kWidth, kHeight));
  const quorin::media::BgraImage image{frame().data(), kWidth * 4, kWidth, kHeight};
  FrameTimer timer;
  for (auto _ : state) {
    timer.start();
    quorin::media::bgra_to_i420_reference(image, out);
    benchmark::DoNotOptimize(out.data());
    timer.stop();
  }
  timer.report(state);
}

#ifdef QUORIN_HAVE_LIBYUV
void BM_ConvertLibyuv(benchmark::State& state) {
  if (!have_desktop(state)) return;
  std::vector<std::uint8_t> out(quorin::media::i420_size(kWidth, kHeight));
  std::uint8_t* y = out.data();
  std::uint8_t* u = y + std::size_t{kWidth} * kHeight;
  std::uint8_t* v = u + std::size_t{kWidth} * kHeight / 4;
  FrameTimer timer;
  for (auto _ : state) {
    timer.start();
    // libyuv's "ARGB" is B, G, R, A in memory: our BGRA layout.
    libyuv::ARGBToI420(frame().data(), kWidth * 4, y, kWidth, u, kWidth / 2, v, kWidth / 2, kWidth,
                       kHeight);
    benchmark::DoNotOptimize(out.data());
    timer.stop();
  }
  timer.report(state);
}
BENCHMARK(BM_ConvertLibyuv)->Iterations(kFrames)->Unit(benchmark::kMillisecond);

// Shipped conversion and libyuv on the same frame, alternating, so that both
// see the same machine load; the ratio of the medians is the figure.
void BM_ConvertVsLibyuv(benchmark::State& state) {
  if (!have_desktop(state)) return;
  const quorin::media::BgraImage image{frame().data(), kWidth * 4, kWidth, kHeight};
  std::vector<std::uint8_t> ours(quorin::media::i420_size(kWidth, kHeight));
  std::vector<std::uint8_t> reference(ours.size());
  std::vector<std::uint8_t> theirs(ours.size());
  quorin::media::bgra_to_i420(image, ours);
  quorin::media::bgra_to_i420_reference(image, reference);
  figures().bit_exact = ours == reference;
  std::uint8_t* y = theirs.data();
  std::uint8_t* u = y + std::size_t{kWidth} * kHeight;
  std::uint8_t* v = u + std::size_t{kWidth} * kHeight / 4;
  std::vector<double> shipped;
  std::vector<double> libyuv;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    quorin::media::bgra_to_i420(image, ours);
    benchmark::DoNotOptimize(ours.data());
    auto t1 = std::chrono::steady_clock::now();
    libyuv::ARGBToI420(frame().data(), kWidth * 4, y, kWidth, u, kWidth / 2, v, kWidth / 2, kWidth,
                       kHeight);
    benchmark::DoNotOptimize(theirs.data());
    auto t2 = std::chrono::steady_clock::now();
    shipped.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    libyuv.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  figures().shipped_ms = median_of(shipped);
  figures().libyuv_ms = median_of(libyuv);
  state.counters["shipped_ms"] = *figures().shipped_ms;
  state.counters["libyuv_ms"] = *figures().libyuv_ms;
  state.counters["ratio"] = *figures().shipped_ms / *figures().libyuv_ms;
  state.counters["bit_exact"] = *figures().bit_exact ? 1 : 0;
}
BENCHMARK(BM_ConvertVsLibyuv)->Iterations(kFrames)->Unit(benchmark::kMillisecond);
#endif

void BM_Encode(benchmark::State& state, Scene scene) {
  if (!have_desktop(state)) return;
  auto encoder = std::move(quorin::media::OpenH264Encoder::create()).value();
  if (!encoder->init({kWidth, kHeight, 30, 4000, 60}).ok()) {
    state.SkipWithError("init failed");
    return;
  }
  std::vector<std::uint8_t> picture;
  FrameTimer timer;
  std::uint32_t n = 0;
  std::size_t bytes = 0;
  const auto interval = std::chrono::microseconds(1'000'000 / 30);
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    state.PauseTiming();
    compose(scene, n, picture);
    state.ResumeTiming();
    quorin::media::FrameView view{picture, std::uint64_t{n} * 33'333, kWidth, kHeight, kWidth * 4};
    ++n;
    timer.start();
    auto out = encoder->encode(view, false);
    std::size_t frame_bytes = 0;
    if (out.ok()) {
      for (const auto& unit : *out) frame_bytes += unit.data->size();
    }
    if (frame_bytes > 0) {
      timer.stop();
    } else {
      timer.discard();
    }
    bytes += frame_bytes;
    // Paced as a session is, so that the rate control sees real time pass.
    state.PauseTiming();
    next += interval;
    std::this_thread::sleep_until(next);
    state.ResumeTiming();
  }
  const SentFrames sent = timer.sent(bytes);
  (scene == Scene::moving ? figures().encode : figures().encode_still) = sent;
  state.counters["kbytes_per_frame"] = sent.kbytes_per_frame;
  timer.report(state);
}

#ifdef QUORIN_HAVE_X11_CAPTURE
void BM_CaptureXvfb(benchmark::State& state) {
  quorin::testing::Xvfb::Options options;
  options.width = kWidth;
  options.height = kHeight;
  auto x = quorin::testing::Xvfb::start(options);
  if (!x) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  x->export_display();
  x->paint_pattern();
  quorin::Runtime runtime(2, 2);
  auto made = quorin::platform::make_screen_capturer();
  if (!made.ok()) {
    state.SkipWithError("no capturer");
    return;
  }
  auto capturer = std::move(made).value();
  auto start = [&]() -> quorin::Task<std::optional<bool>> {
    co_return (co_await capturer->start({0, kWidth, kHeight, 30})).ok();
  };
  if (!*runtime.block_on(start())) {
    state.SkipWithError("capture start failed");
    return;
  }
  FrameTimer timer;
  for (auto _ : state) {
    auto grab = [&]() -> quorin::Task<std::optional<bool>> {
      timer.start();
      auto f = co_await capturer->next_frame();
      timer.stop();
      co_return f.ok();
    };
    if (!*runtime.block_on(grab())) state.SkipWithError("grab failed");
  }
  timer.report(state);
}
BENCHMARK(BM_CaptureXvfb)->Iterations(kFrames)->Unit(benchmark::kMillisecond);
#endif

#ifdef QUORIN_HAVE_PIPELINE_BENCH
// ---------------------------------------------------------------- the whole frame path

// Paints desktop-like frames onto an X server's root window over its own
// connection, in strips that fit a core-protocol request.
class ScreenPainter {
 public:
  explicit ScreenPainter(const std::string& display) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(conn_) != 0) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    root_ = screen->root;
    depth_ = screen->root_depth;
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, root_, 0, nullptr);
    ok_ = true;
  }
  ~ScreenPainter() {
    if (conn_ != nullptr) xcb_disconnect(conn_);
  }
  ScreenPainter(const ScreenPainter&) = delete;
  ScreenPainter& operator=(const ScreenPainter&) = delete;
  bool ok() const { return ok_; }

  // Returns once the server has drawn the picture.
  void paint(const std::vector<std::uint8_t>& bgra) {
    constexpr std::uint32_t kRows = 30;  // 230 KB per request
    for (std::uint32_t y = 0; y < kHeight; y += kRows) {
      const std::uint32_t rows = std::min(kRows, kHeight - y);
      xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, gc_, kWidth, rows, 0,
                    static_cast<std::int16_t>(y), 0, depth_, kWidth * rows * 4,
                    &bgra[std::size_t{y} * kWidth * 4]);
    }
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::uint8_t depth_ = 24;
  bool ok_ = false;
};

// The session's RTP packetisation (appsrc ! h264parse ! rtph264pay, as the peer
// builds it) ending in an appsink: one encoded picture in, its packets out.
class Packetiser {
 public:
  Packetiser() {
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(
        "appsrc name=src is-live=true do-timestamp=true format=time "
        "caps=video/x-h264,stream-format=byte-stream,alignment=au "
        "! h264parse config-interval=-1 "
        "! rtph264pay config-interval=-1 mtu=1200 aggregate-mode=zero-latency pt=102 "
        "! appsink name=sink sync=false max-buffers=4096",
        &error);
    if (error != nullptr) {
      g_error_free(error);
      return;
    }
    src_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~Packetiser() {
    if (pipeline_ == nullptr) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (src_ != nullptr) gst_object_unref(src_);
    if (sink_ != nullptr) gst_object_unref(sink_);
    gst_object_unref(pipeline_);
  }
  Packetiser(const Packetiser&) = delete;
  Packetiser& operator=(const Packetiser&) = delete;
  bool ok() const { return src_ != nullptr && sink_ != nullptr; }

  // Packets of one access unit; the last one carries the RTP marker bit.
  std::size_t packetise(const std::vector<std::uint8_t>& access_unit) {
    GstBuffer* buffer = gst_buffer_new_memdup(access_unit.data(), access_unit.size());
    gst_app_src_push_buffer(GST_APP_SRC(src_), buffer);
    std::size_t packets = 0;
    for (;;) {
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), GST_SECOND);
      if (sample == nullptr) return packets;
      ++packets;
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      bool marker = false;
      if (gst_rtp_buffer_map(gst_sample_get_buffer(sample), GST_MAP_READ, &rtp)) {
        marker = gst_rtp_buffer_get_marker(&rtp) != FALSE;
        gst_rtp_buffer_unmap(&rtp);
      }
      gst_sample_unref(sample);
      if (marker) return packets;
    }
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* src_ = nullptr;
  GstElement* sink_ = nullptr;
};

// Everything one frame goes through on the agent: X11 grab, BGRA->I420, H.264
// encode, RTP packetisation.
struct FramePath {
  std::unique_ptr<quorin::testing::Xvfb> x;
  std::unique_ptr<ScreenPainter> painter;
  std::unique_ptr<quorin::Runtime> runtime;
  std::unique_ptr<quorin::platform::ScreenCapturer> capturer;
  std::unique_ptr<quorin::media::VideoEncoder> encoder;
  std::unique_ptr<Packetiser> packetiser;
  std::string error;

  static std::unique_ptr<FramePath> open() {
    if (!Desktop::get().error().empty())
      return failure("no desktop pictures: " + Desktop::get().error());
    auto path = std::make_unique<FramePath>();
    quorin::testing::Xvfb::Options options;
    options.width = kWidth;
    options.height = kHeight;
    path->x = quorin::testing::Xvfb::start(options);
    if (!path->x) return failure("Xvfb did not start");
    path->x->export_display();
    path->painter = std::make_unique<ScreenPainter>(path->x->display());
    if (!path->painter->ok()) return failure("cannot paint the screen");
    path->runtime = std::make_unique<quorin::Runtime>(2, 2);
    auto made = quorin::platform::make_screen_capturer();
    if (!made.ok()) return failure("no capturer");
    path->capturer = std::move(made).value();
    auto start = [](quorin::platform::ScreenCapturer* c) -> quorin::Task<bool> {
      co_return (co_await c->start({0, kWidth, kHeight, 30})).ok();
    };
    if (!path->runtime->block_on(start(path->capturer.get())))
      return failure("capture start failed");
    path->encoder = std::move(quorin::media::OpenH264Encoder::create()).value();
    if (!path->encoder->init({kWidth, kHeight, 30, 4000, 60}).ok())
      return failure("encoder init failed");
    path->packetiser = std::make_unique<Packetiser>();
    if (!path->packetiser->ok()) return failure("no GStreamer packetiser");
    return path;
  }

  static std::unique_ptr<FramePath> failure(std::string why) {
    auto failed = std::make_unique<FramePath>();
    failed->error = std::move(why);
    return failed;
  }

  // One frame through the whole path; the RTP packets and bytes it made.
  struct Sent {
    std::size_t packets = 0;
    std::size_t bytes = 0;
  };
  std::optional<Sent> run_frame() {
    auto grab = [](quorin::platform::ScreenCapturer* c)
        -> quorin::Task<std::optional<quorin::platform::CapturedFrame>> {
      auto f = co_await c->next_frame();
      if (!f) co_return std::nullopt;
      co_return std::move(*f);
    };
    auto captured = runtime->block_on(grab(capturer.get()));
    if (!captured) return std::nullopt;
    auto encoded = encoder->encode(quorin::media::view_of(*captured), false);
    if (!encoded.ok()) return std::nullopt;
    Sent sent;
    for (const auto& unit : *encoded) {
      sent.packets += packetiser->packetise(*unit.data);
      sent.bytes += unit.data->size();
    }
    return sent;
  }
};

void BM_FramePipeline(benchmark::State& state, Scene scene) {
  auto path = FramePath::open();
  if (!path->error.empty()) {
    state.SkipWithError(path->error.c_str());
    return;
  }
  std::vector<std::uint8_t> picture;
  FrameTimer timer;
  std::uint32_t n = 0;
  std::size_t packets = 0;
  std::size_t bytes = 0;
  auto paced = std::chrono::steady_clock::now();
  for (auto _ : state) {
    state.PauseTiming();
    compose(scene, n++, picture);
    path->painter->paint(picture);
    state.ResumeTiming();
    timer.start();
    auto made = path->run_frame();
    if (!made) {
      state.SkipWithError("frame failed");
      return;
    }
    if (made->packets > 0) {
      timer.stop();
    } else {
      timer.discard();  // the rate control skipped this picture: nothing was sent
    }
    packets += made->packets;
    bytes += made->bytes;
    // Paced at 30 fps, as a session is: the rate control sees real time pass.
    state.PauseTiming();
    std::this_thread::sleep_until(paced += std::chrono::microseconds(1'000'000 / 30));
    state.ResumeTiming();
  }
  const SentFrames sent = timer.sent(bytes);
  (scene == Scene::moving ? figures().pipeline : figures().pipeline_still) = sent;
  state.counters["kbytes_per_frame"] = sent.kbytes_per_frame;
  state.counters["packets_per_frame"] =
      static_cast<double>(packets) / static_cast<double>(std::max<std::size_t>(timer.counted(), 1));
  timer.report(state);
}
BENCHMARK_CAPTURE(BM_FramePipeline, moving, Scene::moving)
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FramePipeline, still, Scene::still)
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond);

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A paced 30 fps session for 10 s while the page scrolls: the agent's processor
// use in cores (process CPU time over wall time). The painting thread stands in
// for the desktop's applications; its own CPU time is taken out.
void BM_Session30fps(benchmark::State& state) {
  auto path = FramePath::open();
  if (!path->error.empty()) {
    state.SkipWithError(path->error.c_str());
    return;
  }
  constexpr int kSeconds = 10;
  constexpr auto kInterval = std::chrono::microseconds(1'000'000 / 30);
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<double> painter_cpu{0};
    ScreenPainter scroller(path->x->display());
    std::thread painter([&] {
      std::vector<std::uint8_t> picture;
      std::uint32_t i = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop.load()) {
        compose(Scene::moving, i++, picture);
        scroller.paint(picture);
        next += kInterval;
        std::this_thread::sleep_until(next);
      }
      painter_cpu = thread_cpu_seconds();
    });
    const double cpu0 = process_cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    auto next = wall0;
    int frames = 0;
    while (std::chrono::steady_clock::now() - wall0 < std::chrono::seconds(kSeconds)) {
      if (auto sent = path->run_frame(); sent && sent->packets > 0) ++frames;
      next += kInterval;
      std::this_thread::sleep_until(next);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    stop = true;
    painter.join();
    const double cpu = process_cpu_seconds() - cpu0 - painter_cpu.load();
    figures().session_cores = cpu / wall;
    figures().session_fps = frames / wall;
    state.counters["cores"] = *figures().session_cores;
    state.counters["fps"] = *figures().session_fps;
  }
}
BENCHMARK(BM_Session30fps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

BENCHMARK(BM_ConvertShipped)->Iterations(kFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertReference)->Iterations(kFrames)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, moving, Scene::moving)
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, still, Scene::still)
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond);

void print_figures() {
  const Figures& f = figures();
  std::printf("\nMedia path figures (1920x1080):\n");
  if (f.shipped_ms && f.libyuv_ms) {
    const double ratio = *f.shipped_ms / *f.libyuv_ms;
    std::printf(
        "  BGRA->I420          %.3f ms, libyuv %.3f ms: %.2fx (bound 2x) %s; bit-exact: %s\n",
        *f.shipped_ms, *f.libyuv_ms, ratio, ratio <= 2.0 ? "met" : "MISSED",
        f.bit_exact.value_or(false) ? "yes" : "NO");
  }
  if (f.encode.median_ms) {
    std::printf(
        "  encode              median %.2f ms, p90 %.2f ms, %.1f KB per frame over %zu sent frames "
        "(%zu skipped)\n",
        *f.encode.median_ms, f.encode.p90_ms, f.encode.kbytes_per_frame, f.encode.sent,
        f.encode.skipped);
  }
  if (f.pipeline.median_ms) {
    std::printf(
        "  frame path          capture+convert+encode+packetise median %.2f ms, p90 %.2f ms over "
        "%zu sent frames (%zu skipped) (bound 4 ms) %s\n",
        *f.pipeline.median_ms, f.pipeline.p90_ms, f.pipeline.sent, f.pipeline.skipped,
        *f.pipeline.median_ms <= 4.0 ? "met" : "MISSED");
  }
  if (f.session_cores) {
    std::printf(
        "  30 fps session      %.2f cores at %.1f sent fps on moving content (bound 0.3 core) %s\n",
        *f.session_cores, f.session_fps.value_or(0), *f.session_cores <= 0.3 ? "met" : "MISSED");
  }
  if (f.encode_still.median_ms || f.pipeline_still.median_ms) {
    std::printf("  still screen        only a %ux%u strip changes:", kStripWidth, kStripHeight);
    if (f.encode_still.median_ms) {
      std::printf(" encode median %.2f ms, p90 %.2f ms, %.1f KB per frame (%zu sent, %zu skipped)",
                  *f.encode_still.median_ms, f.encode_still.p90_ms, f.encode_still.kbytes_per_frame,
                  f.encode_still.sent, f.encode_still.skipped);
    }
    if (f.pipeline_still.median_ms) {
      std::printf("%s frame path median %.2f ms, p90 %.2f ms (%zu sent, %zu skipped)",
                  f.encode_still.median_ms ? ";" : "", *f.pipeline_still.median_ms,
                  f.pipeline_still.p90_ms, f.pipeline_still.sent, f.pipeline_still.skipped);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_figures();
  return 0;
}
