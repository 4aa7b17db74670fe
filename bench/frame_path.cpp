// The whole frame path on a real X server (Xvfb): the X11 grab alone; grab,
// BGRA->I420, H.264 encode and RTP packetisation of one frame, run as the
// capture loop runs them (a task on the runtime, the grab and the encode on
// its blocking pool); and a paced 30 fps session's processor use. The screen
// is drawn on as applications draw: only the rows that changed.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "content.hpp"
#include "figures.hpp"
#include "media/encoder.hpp"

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

namespace quorin::bench {
namespace {

#ifdef QUORIN_HAVE_PIPELINE_BENCH
// ---------------------------------------------------------------- the whole frame path

// Draws onto an X server's root window over its own connection, as an
// application draws: the rows of a picture that differ from the last one
// painted (from the first to the last), in strips that fit a core-protocol
// request.
class ScreenPainter {
 public:
  explicit ScreenPainter(const std::string& display) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(conn_) != 0) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    root_ = screen->root;
    depth_ = screen->root_depth;
    gc_ = xcb_generate_id(conn_);
    const std::uint32_t no_exposures = 0;  // a copy would send an event nobody reads
    xcb_create_gc(conn_, gc_, root_, XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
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
    const std::size_t row = std::size_t{kWidth} * 4;
    std::uint32_t first = 0;
    std::uint32_t end = kHeight;
    if (last_.size() == bgra.size()) {
      while (first < kHeight && std::memcmp(&bgra[first * row], &last_[first * row], row) == 0) {
        ++first;
      }
      while (end > first &&
             std::memcmp(&bgra[(end - 1) * row], &last_[(end - 1) * row], row) == 0) {
        --end;
      }
    }
    for (std::uint32_t y = first; y < end; y += kRows) {
      const std::uint32_t rows = std::min(kRows, end - y);
      xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, gc_, kWidth, rows, 0,
                    static_cast<std::int16_t>(y), 0, depth_, kWidth * rows * 4, &bgra[y * row]);
    }
    last_ = bgra;
    sync();
  }

  // The whole screen changed, to the damage report, without a pixel's
  // difference: the server copies it onto itself.
  void touch_everything() {
    xcb_copy_area(conn_, root_, root_, gc_, 0, 0, 0, 0, kWidth, kHeight);
    sync();
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::uint8_t depth_ = 24;
  bool ok_ = false;
  std::vector<std::uint8_t> last_;
};

// Processor time of a single-threaded process so far, in ms (the X server's:
// what a grab costs it, which load on the machine inflates far less than the
// wall-clock time).
double process_cpu_ms(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  return stat >> ns ? ns / 1e6 : 0;
}

// The session's RTP packetisation (appsrc ! h264parse ! rtph264pay, as the peer
// builds it) ending in an appsink: one encoded picture in, its packets out.
class Packetiser {
 public:
  Packetiser() {
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    const std::string description =
        "appsrc name=src is-live=true do-timestamp=true format=time "
        "caps=video/x-h264,stream-format=byte-stream,alignment=au "
        "! h264parse config-interval=-1 "
        "! rtph264pay config-interval=-1 mtu=" +
        std::to_string(quorin::media::kRtpPacketBytes) +
        " aggregate-mode=zero-latency pt=102 "
        "! appsink name=sink sync=false max-buffers=4096";
    pipeline_ = gst_parse_launch(description.c_str(), &error);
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
  std::unique_ptr<quorin::media::OpenH264Encoder> encoder;
  std::unique_ptr<Packetiser> packetiser;
  std::string error;

  static std::unique_ptr<FramePath> open(Setting setting) {
    if (!desktop_error().empty()) return failure("no desktop pictures: " + desktop_error());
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
    path->encoder = std::make_unique<quorin::media::OpenH264Encoder>(tuning_of(setting));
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

  // One frame through the whole path; the RTP packets and bytes it made and
  // the times of its parts in ms.
  struct Sent {
    std::size_t packets = 0;
    std::size_t bytes = 0;
    double total_ms = 0;
    double cpu_ms = 0;  // the process's, every thread
    double grab_ms = 0;
    double conversion_ms = 0;
    double encode_ms = 0;  // without the conversion
    double packetise_ms = 0;
  };
  // As the capture loop runs a frame: a task on the runtime that awaits the
  // grab and then the encode on the blocking pool, and writes the pictures.
  quorin::Task<std::optional<Sent>> frame() {
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    };
    const double cpu0 = process_cpu_seconds();
    const auto t0 = Clock::now();
    auto captured = co_await capturer->next_frame();
    if (!captured) co_return std::nullopt;
    const auto t1 = Clock::now();
    auto encoded = co_await quorin::run_blocking(
        [&] { return encoder->encode(quorin::media::view_of(*captured), false); });
    if (!encoded.ok()) co_return std::nullopt;
    const auto t2 = Clock::now();
    Sent sent;
    for (const auto& unit : *encoded) {
      sent.packets += packetiser->packetise(*unit.data);
      sent.bytes += unit.data->size();
    }
    const auto t3 = Clock::now();
    sent.total_ms = ms(t3 - t0);
    sent.cpu_ms = (process_cpu_seconds() - cpu0) * 1000;
    sent.grab_ms = ms(t1 - t0);
    sent.conversion_ms =
        std::chrono::duration<double, std::milli>(encoder->conversion_time()).count();
    sent.encode_ms = ms(t2 - t1) - sent.conversion_ms;
    sent.packetise_ms = ms(t3 - t2);
    co_return sent;
  }
  std::optional<Sent> run_frame() { return runtime->block_on(frame()); }

  // One grab alone, timed as in the path; its wall-clock and the server's
  // processor time in ms.
  std::optional<std::pair<double, double>> grab() {
    const int server = x->pid();
    const double server0 = process_cpu_ms(server);
    auto timed = [](quorin::platform::ScreenCapturer* c) -> quorin::Task<std::optional<double>> {
      const auto t0 = std::chrono::steady_clock::now();
      auto f = co_await c->next_frame();
      if (!f) co_return std::nullopt;
      co_return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
          .count();
    };
    auto ms = runtime->block_on(timed(capturer.get()));
    if (!ms) return std::nullopt;
    return std::pair(*ms, process_cpu_ms(server) - server0);
  }
};

// The X11 grab on its own, as the path times it: the whole screen reported
// changed before each grab (back to back, as the grab costs at its best, and
// paced at 30 fps, as a session grabs), or a 960x24 strip changed (paced).
enum class GrabCase { whole, whole_paced, strip };
void BM_GrabAlone(benchmark::State& state, GrabCase grab_case) {
  auto path = FramePath::open(Setting::shipped);
  if (!path->error.empty()) {
    state.SkipWithError(path->error.c_str());
    return;
  }
  std::vector<std::uint8_t> picture;
  compose(Scene::still, 0, picture);
  path->painter->paint(picture);
  (void)path->grab();
  FrameTimer timer;
  std::vector<double> server_ms;
  std::uint32_t n = 1;
  auto paced = std::chrono::steady_clock::now();
  for (auto _ : state) {
    state.PauseTiming();
    if (grab_case == GrabCase::strip) {
      compose(Scene::still, n++, picture);
      path->painter->paint(picture);
    } else {
      path->painter->touch_everything();
    }
    if (grab_case != GrabCase::whole) {
      std::this_thread::sleep_until(paced += std::chrono::microseconds(1'000'000 / 30));
    }
    state.ResumeTiming();
    auto grabbed = path->grab();
    if (!grabbed) {
      state.SkipWithError("grab failed");
      return;
    }
    timer.add(grabbed->first, 0);
    server_ms.push_back(grabbed->second);
  }
  GrabFigures& g = figures().grab;
  const double server = median_of(server_ms);
  switch (grab_case) {
    case GrabCase::whole:
      g.whole_ms = timer.median();
      g.whole_server_ms = server;
      break;
    case GrabCase::whole_paced:
      g.whole_paced_ms = timer.median();
      g.whole_paced_server_ms = server;
      break;
    case GrabCase::strip:
      g.strip_ms = timer.median();
      break;
  }
  state.counters["server_cpu_ms"] = server;
  timer.report(state);
}
BENCHMARK_CAPTURE(BM_GrabAlone, whole, GrabCase::whole)
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GrabAlone, whole / paced, GrabCase::whole_paced)
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GrabAlone, strip / paced, GrabCase::strip)
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond);

void BM_FramePipeline(benchmark::State& state, Scene scene, Setting setting) {
  auto path = FramePath::open(setting);
  if (!path->error.empty()) {
    state.SkipWithError(path->error.c_str());
    return;
  }
  std::vector<std::uint8_t> picture;
  FrameTimer timer;
  std::vector<double> grab_ms;
  std::vector<double> conversion_ms;
  std::vector<double> encode_ms;
  std::vector<double> packetise_ms;
  std::uint32_t n = 0;
  std::size_t packets = 0;
  std::size_t bytes = 0;
  auto paced = std::chrono::steady_clock::now();
  for (auto _ : state) {
    state.PauseTiming();
    compose(scene, n++, picture);
    path->painter->paint(picture);
    state.ResumeTiming();
    auto made = path->run_frame();
    if (!made) {
      state.SkipWithError("frame failed");
      return;
    }
    if (made->packets > 0) {
      timer.add(made->total_ms, made->cpu_ms);
      grab_ms.push_back(made->grab_ms);
      conversion_ms.push_back(made->conversion_ms);
      encode_ms.push_back(made->encode_ms);
      packetise_ms.push_back(made->packetise_ms);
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
  SettingFigures& f = figures().of(setting);
  (scene == Scene::moving ? f.pipeline : f.pipeline_still) = sent;
  if (timer.counted() > 0) {
    (scene == Scene::moving ? f.parts : f.parts_still) =
        PathParts{median_of(grab_ms), median_of(conversion_ms), median_of(encode_ms),
                  median_of(packetise_ms)};
  }
  state.counters["kbytes_per_frame"] = sent.kbytes_per_frame;
  state.counters["grab_ms"] = median_of(grab_ms);
  state.counters["conversion_ms"] = median_of(conversion_ms);
  state.counters["encode_ms"] = median_of(encode_ms);
  state.counters["packetise_ms"] = median_of(packetise_ms);
  state.counters["packets_per_frame"] =
      static_cast<double>(packets) / static_cast<double>(std::max<std::size_t>(timer.counted(), 1));
  timer.report(state);
}
BENCHMARK_CAPTURE(BM_FramePipeline, moving / previous, Scene::moving, Setting::previous)
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FramePipeline, moving / shipped, Scene::moving, Setting::shipped)
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FramePipeline, still / previous, Scene::still, Setting::previous)
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FramePipeline, still / shipped, Scene::still, Setting::shipped)
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond);

// A paced 30 fps session for 10 s while the page scrolls: the agent's processor
// use in cores (process CPU time over wall time). The painting thread stands in
// for the desktop's applications; its own CPU time is taken out.
void BM_Session30fps(benchmark::State& state, Setting setting) {
  auto path = FramePath::open(setting);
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
    SettingFigures& figures_now = figures().of(setting);
    figures_now.session_cores = cpu / wall;
    figures_now.session_fps = frames / wall;
    state.counters["cores"] = *figures_now.session_cores;
    state.counters["fps"] = *figures_now.session_fps;
  }
}
BENCHMARK_CAPTURE(BM_Session30fps, previous, Setting::previous)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Session30fps, shipped, Setting::shipped)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

}  // namespace
}  // namespace quorin::bench
