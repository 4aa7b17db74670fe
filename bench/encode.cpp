// H.264 encode of desktop frames, paced at 30 fps as a session is.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

#include "content.hpp"
#include "figures.hpp"
#include "media/encoder.hpp"

namespace quorin::bench {
namespace {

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

BENCHMARK_CAPTURE(BM_Encode, moving, Scene::moving)
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, still, Scene::still)
    ->Iterations(kFrames)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorin::bench
