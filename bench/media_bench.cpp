// Per-frame costs of the video path at 1920x1080. Each benchmark times every
// frame itself and reports the median in milliseconds (counter "median_ms").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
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

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kFrames = 200;

// A desktop-like picture: smooth areas, edges and fine detail; `shift` scrolls it.
std::vector<std::uint8_t> make_frame(std::uint32_t shift) {
  std::vector<std::uint8_t> bgra(std::size_t{kWidth} * kHeight * 4);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::uint32_t sy = y + shift;
      std::uint8_t* p = &bgra[(std::size_t{y} * kWidth + x) * 4];
      const bool text = (sy / 18) % 3 == 0 && x > 200 && x < 1500 && ((x * 7 + sy * 13) % 11) < 3;
      p[0] = text ? 20 : static_cast<std::uint8_t>(200 + (x >> 6));
      p[1] = text ? 20 : static_cast<std::uint8_t>(180 + (sy >> 5) % 60);
      p[2] = text ? 20 : static_cast<std::uint8_t>((x / 240) * 30);
      p[3] = 255;
    }
  }
  return bgra;
}

class FrameTimer {
 public:
  void start() { begin_ = std::chrono::steady_clock::now(); }
  void stop() {
    samples_.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin_)
            .count());
  }
  void report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    state.counters["median_ms"] = samples_[samples_.size() / 2];
    state.counters["frames"] = static_cast<double>(samples_.size());
  }

 private:
  std::chrono::steady_clock::time_point begin_;
  std::vector<double> samples_;
};

const std::vector<std::uint8_t>& frame() {
  static const std::vector<std::uint8_t> f = make_frame(0);
  return f;
}

void BM_ConvertShipped(benchmark::State& state) {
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
#endif

void BM_Encode(benchmark::State& state) {
  auto encoder = std::move(quorin::media::OpenH264Encoder::create()).value();
  if (!encoder->init({kWidth, kHeight, 30, 4000, 60}).ok()) {
    state.SkipWithError("init failed");
    return;
  }
  // A scrolling page: every frame differs from the one before.
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint32_t i = 0; i < 16; ++i) frames.push_back(make_frame(i * 3));
  FrameTimer timer;
  std::size_t n = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto& f = frames[n++ % frames.size()];
    quorin::media::FrameView view{f, n, kWidth, kHeight, kWidth * 4};
    timer.start();
    auto out = encoder->encode(view, false);
    timer.stop();
    if (out.ok()) {
      for (const auto& unit : *out) bytes += unit.data->size();
    }
  }
  state.counters["kbytes_per_frame"] = static_cast<double>(bytes) / 1024.0 / static_cast<double>(n);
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

BENCHMARK(BM_ConvertShipped)->Iterations(kFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertReference)->Iterations(kFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Iterations(kFrames)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
