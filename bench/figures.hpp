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
#include <iterator>
#include <optional>
#include <vector>

#include "media/encoder.hpp"

namespace quorin::bench {

constexpr int kFrames = 200;

// The encoder settings compared: the agent's before the conversion took only
// the changed rows in bands over helper threads (every row on the encoding
// thread, OpenH264 choosing its thread count), and the agent's now. Both grab
// with the shipped capturer.
enum class Setting { previous, shipped };
constexpr Setting kSettings[] = {Setting::previous, Setting::shipped};
const char* setting_name(Setting setting);
media::EncoderTuning tuning_of(Setting setting);

// One timed run over the frames that were sent.
struct SentFrames {
  std::optional<double> median_ms;
  double p90_ms = 0;
  std::size_t sent = 0;
  std::size_t skipped = 0;
  double kbytes_per_frame = 0;
  double biggest_kbytes = 0;
  // Processor time per sent picture, all threads: what load on the machine
  // does not inflate as it does the wall-clock figures.
  std::optional<double> cpu_median_ms;
};

// PSNR-Y of the decoded pictures against the frames they were made from, in
// dB: the mean over the pictures of the first second and over those after it.
struct Quality {
  std::optional<double> first_second_db;
  std::optional<double> steady_db;
};

// What a full-screen change costs: the switch pictures' size (the largest), the
// pictures the rate control skipped in the second after each switch, and the
// PSNR-Y of the pictures sent in that second.
struct SwitchCost {
  std::optional<double> biggest_kbytes;
  double skipped_per_switch = 0;
  std::optional<double> after_db;
  std::size_t switches = 0;
};

// The parts of the frame path, medians over the sent pictures, in ms.
struct PathParts {
  std::optional<double> grab_ms;
  std::optional<double> conversion_ms;
  std::optional<double> encode_ms;  // without the conversion
  std::optional<double> packetise_ms;
};

struct SettingFigures {
  SentFrames encode;
  SentFrames encode_still;
  Quality quality;
  Quality quality_still;
  SwitchCost switched;
  SwitchCost switched_key;  // a key frame forced at each switch
  SentFrames pipeline;
  SentFrames pipeline_still;
  PathParts parts;
  PathParts parts_still;
  std::optional<double> conversion_ms;  // one 1080p frame, every row, alone
  std::optional<double> session_cores;
  std::optional<double> session_fps;
};

// The X11 grab of a 1920x1080 screen on its own (medians in ms; the server's
// processor time per grab, which load on the machine inflates far less).
struct GrabFigures {
  std::optional<double> whole_ms;         // everything changed, grabs back to back
  std::optional<double> whole_server_ms;  // the server's processor time of one
  std::optional<double> whole_paced_ms;   // everything changed, paced at 30 fps
  std::optional<double> whole_paced_server_ms;
  std::optional<double> strip_ms;  // a 960x24 strip changed, paced at 30 fps
};

// The budget figures, filled in by the benchmarks and printed after the run.
struct Figures {
  std::optional<double> shipped_ms;
  std::optional<double> libyuv_ms;
  std::optional<bool> bit_exact;
  GrabFigures grab;
  SettingFigures by_setting[std::size(kSettings)];
  // The shipped settings with a key frame whenever most of the screen changed.
  SentFrames key_on_full_change;
  SettingFigures& of(Setting setting) { return by_setting[static_cast<std::size_t>(setting)]; }
};
Figures& figures();

// Processor time of the whole process (every thread) and of the calling thread.
double process_cpu_seconds();
double thread_cpu_seconds();

double percentile_of(std::vector<double> samples, double fraction);
double median_of(std::vector<double> samples);

class FrameTimer {
 public:
  void start() {
    begin_ = std::chrono::steady_clock::now();
    cpu_begin_ = process_cpu_seconds();
  }
  void stop() {
    samples_.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin_)
            .count());
    cpu_samples_.push_back((process_cpu_seconds() - cpu_begin_) * 1000);
  }
  // A frame timed elsewhere: its wall-clock and processor time in ms.
  void add(double ms, double cpu_ms) {
    samples_.push_back(ms);
    cpu_samples_.push_back(cpu_ms);
  }
  // A frame that was started but is not to be counted (the encoder skipped it).
  void discard() { ++discarded_; }
  void report(benchmark::State& state) {
    state.counters["skipped"] = static_cast<double>(discarded_);
    if (samples_.empty()) return;
    state.counters["median_ms"] = median();
    state.counters["cpu_ms"] = median_of(cpu_samples_);
    state.counters["p90_ms"] = p90();
    state.counters["frames"] = static_cast<double>(samples_.size());
  }
  double median() const { return median_of(samples_); }
  double p90() const { return percentile_of(samples_, 0.9); }
  std::size_t counted() const { return samples_.size(); }
  std::size_t discarded() const { return discarded_; }
  SentFrames sent(std::size_t bytes, std::size_t biggest = 0) const {
    SentFrames f;
    f.biggest_kbytes = static_cast<double>(biggest) / 1024.0;
    if (!samples_.empty()) f.median_ms = median();
    f.p90_ms = p90();
    f.sent = counted();
    if (!cpu_samples_.empty()) f.cpu_median_ms = median_of(cpu_samples_);
    f.skipped = discarded();
    f.kbytes_per_frame = static_cast<double>(bytes) / 1024.0 /
                         static_cast<double>(std::max<std::size_t>(counted(), 1));
    return f;
  }

 private:
  std::chrono::steady_clock::time_point begin_;
  double cpu_begin_ = 0;
  std::vector<double> samples_;
  std::vector<double> cpu_samples_;
  std::size_t discarded_ = 0;
};

// The budget figures as one table.
void print_figures();

}  // namespace quorin::bench
