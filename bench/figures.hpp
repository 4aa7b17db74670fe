// The figures media_bench prints after its run, and the timer that its
// benchmarks take them with. Each benchmark times every frame itself and
// reports the median and 90th percentile in milliseconds ("median_ms",
// "p90_ms"). Where the encoder's rate control skips a picture (no output), that
// frame is counted apart ("skipped") and not timed: a figure describes frames
// that were really sent.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace quorin::bench {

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
Figures& figures();

double percentile_of(std::vector<double> samples, double fraction);
double median_of(std::vector<double> samples);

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

// The budget figures as one table.
void print_figures();

}  // namespace quorin::bench
