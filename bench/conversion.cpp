// BGRA->I420: the shipped conversion on one thread and in bands over the
// encoder's helper threads, the scalar reference and libyuv's ARGBToI420 on
// one desktop frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "content.hpp"
#include "figures.hpp"
#include "media/banded_conversion.hpp"
#include "media/bgra_to_i420.hpp"
#include "media/encoder.hpp"

#ifdef QUORIN_HAVE_LIBYUV
#include <libyuv/convert.h>
#endif

namespace quorin::bench {
namespace {

void BM_ConvertShipped(benchmark::State& state) {
  if (!have_desktop(state)) return;
  // One buffer is made before the loop and overwritten by each pass, so no allocation falls inside
  // the timed span. The first frame() call, which composes the picture, also comes before the
  // loop.
  std::vector<std::uint8_t> out(quorin::media::i420_size(kWidth, kHeight));
  const quorin::media::BgraImage image{frame().data(), kWidth * 4, kWidth, kHeight};
  FrameTimer timer;
  for (auto _ : state) {
    timer.start();
    quorin::media::bgra_to_i420(image, out);
    // Marks the output pointer as used, so that the compiler cannot treat the buffer as unneeded.
    benchmark::DoNotOptimize(out.data());
    timer.stop();
  }
  state.SetLabel(quorin::media::bgra_to_i420_is_vectorised() ? "AVX2" : "scalar");
  timer.report(state);
}

// Every row of the frame, one thread and in bands over as many threads as the
// encoder runs, alternating so that both see the same machine load.
void BM_ConvertInBands(benchmark::State& state) {
  if (!have_desktop(state)) return;
  const quorin::media::BgraImage image{frame().data(), kWidth * 4, kWidth, kHeight};
  std::vector<std::uint8_t> one(quorin::media::i420_size(kWidth, kHeight));
  std::vector<std::uint8_t> bands(one.size());
  // The thread count follows the shipped tuning, so QUORIN_BENCH_TUNING can change it. The calling
  // thread counts as one of the threads, so the converter gets one helper fewer: 4 threads mean 3
  // helpers. The max keeps a count of 0 or -1 from becoming a huge unsigned number; it gives 0
  // helpers.
  const int threads = quorin::media::encoder_threads(tuning_of(Setting::shipped));
  quorin::media::BandedConverter converter(static_cast<unsigned>(std::max(threads, 1) - 1));
  const quorin::media::RowRange all[] = {{0, kHeight}};
  std::vector<double> one_ms;
  std::vector<double> bands_ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    quorin::media::bgra_to_i420(image, one);
    benchmark::DoNotOptimize(one.data());
    // t1 ends the first span and starts the second, so each iteration yields one sample for each
    // way.
    const auto t1 = std::chrono::steady_clock::now();
    converter.convert(image, bands, all);
    benchmark::DoNotOptimize(bands.data());
    const auto t2 = std::chrono::steady_clock::now();
    one_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bands_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  // Checked once, outside the timing: the source frame never changes, so the buffers left by the
  // last pass are enough to compare.
  if (one != bands) state.SkipWithError("the banded conversion differs");
  // The previous settings have banded conversion off, so the one-thread median goes in their
  // column and the banded one in the shipped column. Both run the shipped conversion, and the
  // tuning's own banded flag is not read here.
  figures().of(Setting::previous).conversion_ms = median_of(one_ms);
  figures().of(Setting::shipped).conversion_ms = median_of(bands_ms);
  state.counters["one_thread_ms"] = median_of(one_ms);
  state.counters["bands_ms"] = median_of(bands_ms);
  state.counters["threads"] = converter.helpers() + 1;
}
// The fixed iteration count replaces the library's own choice, so the medians rest on kFrames
// samples of each kind.
BENCHMARK(BM_ConvertInBands)->Iterations(kFrames)->Unit(benchmark::kMillisecond);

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
  // The planes lie back to back in one buffer: Y takes 1920 x 1080 = 2,073,600 bytes, then U and V
  // take a quarter of that each, 518,400 bytes. V therefore starts at byte 2,592,000 and ends at
  // 3,110,400.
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
  // Exactness is settled before the timed loop and against the scalar reference. libyuv's output
  // is timed but never compared.
  quorin::media::bgra_to_i420(image, ours);
  quorin::media::bgra_to_i420_reference(image, reference);
  figures().bit_exact = ours == reference;
  // These pointers stay valid through the loop because `theirs` is not resized after this.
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
  // print_figures() shows its conversion line only when both of these are set. The counters below
  // read the same stored values, so the two reports agree.
  figures().shipped_ms = median_of(shipped);
  figures().libyuv_ms = median_of(libyuv);
  state.counters["shipped_ms"] = *figures().shipped_ms;
  state.counters["libyuv_ms"] = *figures().libyuv_ms;
  // Below 1 the shipped conversion is the faster one: 0.6 ms against 0.8 ms gives 0.75.
  state.counters["ratio"] = *figures().shipped_ms / *figures().libyuv_ms;
  state.counters["bit_exact"] = *figures().bit_exact ? 1 : 0;
}
// Registered only when libyuv is built in; otherwise both medians stay empty and the summary
// leaves out the comparison.
BENCHMARK(BM_ConvertVsLibyuv)->Iterations(kFrames)->Unit(benchmark::kMillisecond);
#endif

// Outside the conditional block, so these two run with or without libyuv.
BENCHMARK(BM_ConvertShipped)->Iterations(kFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertReference)->Iterations(kFrames)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorin::bench
