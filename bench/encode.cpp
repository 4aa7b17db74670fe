// H.264 encode of desktop frames, paced at 30 fps as a session is, with the
// previous and the shipped encoder settings: the time per sent picture, its
// bytes, and the decoded pictures' PSNR-Y; and what a full-screen change costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "content.hpp"
#include "figures.hpp"
#include "media/encoder.hpp"
#include "quality.hpp"

namespace quorin::bench {
namespace {

constexpr std::uint32_t kFps = 30;

// A picture that went out: the frame it was made from and its access unit.
struct SentPicture {
  std::uint32_t frame = 0;
  media::SharedBytes access_unit;
};

// Encodes kFrames frames of a scene, paced at 30 fps, timing the sent ones;
// `force_key` says which frames are made key frames.
template <class ForceKey>
std::vector<SentPicture> encode_paced(benchmark::State& state, Scene scene, Setting setting,
                                      ForceKey force_key, FrameTimer& timer, std::size_t& bytes,
                                      std::size_t& biggest) {
  std::vector<SentPicture> sent;
  auto encoder = std::move(media::OpenH264Encoder::create(tuning_of(setting))).value();
  if (!encoder->init({kWidth, kHeight, kFps, 4000, 60}).ok()) {
    state.SkipWithError("init failed");
    return sent;
  }
  std::vector<std::uint8_t> picture;
  std::uint32_t n = 0;
  const auto interval = std::chrono::microseconds(1'000'000 / kFps);
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    state.PauseTiming();
    compose(scene, n, picture);
    const bool key = force_key(n);
    state.ResumeTiming();
    media::FrameView view{picture, std::uint64_t{n} * 33'333, kWidth, kHeight, kWidth * 4};
    timer.start();
    auto out = encoder->encode(view, key);
    std::size_t frame_bytes = 0;
    if (out.ok()) {
      for (const auto& unit : *out) frame_bytes += unit.data->size();
    }
    if (frame_bytes > 0) {
      timer.stop();
      for (const auto& unit : *out) sent.push_back(SentPicture{n, unit.data});
    } else {
      timer.discard();
    }
    bytes += frame_bytes;
    biggest = std::max(biggest, frame_bytes);
    ++n;
    // Paced as a session is, so that the rate control sees real time pass.
    state.PauseTiming();
    next += interval;
    std::this_thread::sleep_until(next);
    state.ResumeTiming();
  }
  return sent;
}

// Decodes the sent pictures in order and gives each one's PSNR-Y against its frame.
std::vector<std::pair<std::uint32_t, double>> psnr_of(Scene scene,
                                                      const std::vector<SentPicture>& sent) {
  std::vector<std::pair<std::uint32_t, double>> out;
  Decoder decoder;
  std::vector<std::uint8_t> frame_bgra;
  for (const auto& picture : sent) {
    auto decoded = decoder.decode(*picture.access_unit);
    if (!decoded) continue;
    compose(scene, picture.frame, frame_bgra);
    out.emplace_back(picture.frame, psnr(luma_of(frame_bgra, kWidth, kHeight), *decoded));
  }
  return out;
}

std::optional<double> mean(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

void BM_Encode(benchmark::State& state, Scene scene, Setting setting) {
  if (!have_desktop(state)) return;
  FrameTimer timer;
  std::size_t bytes = 0;
  std::size_t biggest = 0;
  const auto sent = encode_paced(
      state, scene, setting, [](std::uint32_t) { return false; }, timer, bytes, biggest);
  std::vector<double> first_second;
  std::vector<double> steady;
  for (const auto& [frame, db] : psnr_of(scene, sent)) {
    (frame < kFps ? first_second : steady).push_back(db);
  }
  SettingFigures& figures_now = figures().of(setting);
  (scene == Scene::moving ? figures_now.encode : figures_now.encode_still) =
      timer.sent(bytes, biggest);
  (scene == Scene::moving ? figures_now.quality : figures_now.quality_still) =
      Quality{mean(first_second), mean(steady)};
  state.counters["kbytes_per_frame"] = timer.sent(bytes).kbytes_per_frame;
  if (auto db = mean(steady)) state.counters["psnr_y_db"] = *db;
  timer.report(state);
}

// A full-screen change every kSwitchPeriod frames; with force_key a key frame
// is asked for at each switch.
void BM_Switch(benchmark::State& state, Setting setting, bool force_key) {
  if (!have_desktop(state)) return;
  FrameTimer timer;
  std::size_t bytes = 0;
  std::size_t biggest = 0;
  std::vector<std::uint32_t> sent_frames;
  const auto sent = encode_paced(
      state, Scene::switching, setting,
      [force_key](std::uint32_t n) { return force_key && is_switch(Scene::switching, n); }, timer,
      bytes, biggest);
  SwitchCost cost;
  std::vector<double> after;
  std::size_t skipped = 0;
  double biggest_switch = 0;
  const auto psnr = psnr_of(Scene::switching, sent);
  for (std::uint32_t s = kSwitchPeriod; s + kFps <= kFrames; s += kSwitchPeriod) {
    ++cost.switches;
    std::size_t sent_in_second = 0;
    for (const auto& picture : sent) {
      if (picture.frame == s) {
        biggest_switch =
            std::max(biggest_switch, static_cast<double>(picture.access_unit->size()) / 1024.0);
      }
      if (picture.frame >= s && picture.frame < s + kFps) ++sent_in_second;
    }
    skipped += kFps - sent_in_second;
    for (const auto& [frame, db] : psnr) {
      if (frame >= s && frame < s + kFps) after.push_back(db);
    }
  }
  if (cost.switches != 0) {
    cost.biggest_kbytes = biggest_switch;
    cost.skipped_per_switch = static_cast<double>(skipped) / static_cast<double>(cost.switches);
    cost.after_db = mean(after);
  }
  (force_key ? figures().of(setting).switched_key : figures().of(setting).switched) = cost;
  state.counters["switch_kbytes"] = biggest_switch;
  state.counters["skipped_after_switch"] = cost.skipped_per_switch;
  timer.report(state);
}

// The share of the screen that a change between two frames covers, as the
// damage that the window system reports covers it: an application repaints the
// rectangle it redraws, whether or not each of its rows differs. Here: from the
// first changed row to the last.
double changed_share(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1;
  const std::size_t row = std::size_t{kWidth} * 4;
  std::optional<std::size_t> first;
  std::size_t last = 0;
  for (std::size_t y = 0; y < kHeight; ++y) {
    if (std::memcmp(&a[y * row], &b[y * row], row) != 0) {
      if (!first) first = y;
      last = y;
    }
  }
  return first ? static_cast<double>(last - *first + 1) / kHeight : 0.0;
}

// A key frame whenever a change covers most of the screen (nine tenths of it),
// as a window switch does, and as scrolling a page that fills the screen does
// with every picture.
void BM_KeyOnFullChange(benchmark::State& state) {
  const Scene scene = Scene::moving;
  if (!have_desktop(state)) return;
  FrameTimer timer;
  std::size_t bytes = 0;
  std::size_t biggest = 0;
  std::size_t forced = 0;
  std::vector<std::uint8_t> previous;
  std::vector<std::uint8_t> current;
  const auto sent = encode_paced(
      state, scene, Setting::shipped,
      [&](std::uint32_t n) {
        compose(scene, n, current);
        const bool most = n > 0 && changed_share(previous, current) >= 0.9;
        std::swap(previous, current);
        forced += most ? 1 : 0;
        return most;
      },
      timer, bytes, biggest);
  const SentFrames figures_now = timer.sent(bytes, biggest);
  figures().key_on_full_change = figures_now;
  state.counters["key_frames_forced"] = static_cast<double>(forced);
  state.counters["kbytes_per_frame"] = figures_now.kbytes_per_frame;
  timer.report(state);
  (void)sent;
}

// What a session's encoder costs before its first picture: made, initialised
// and set up for the screen's size (as the capture set-up does ahead of the
// first frame), then its first two key frames of the moving scene.
void BM_EncoderSetUp(benchmark::State& state, Setting setting) {
  if (!have_desktop(state)) return;
  std::vector<double> set_up;
  std::vector<double> first_key;
  std::vector<double> second_key;
  std::vector<std::uint8_t> picture;
  compose(Scene::moving, 0, picture);
  const auto ms_since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  };
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    auto encoder = std::move(media::OpenH264Encoder::create(tuning_of(setting))).value();
    if (!encoder->init({kWidth, kHeight, kFps, 4000, 60}).ok() ||
        !encoder->prepare(kWidth, kHeight).ok()) {
      state.SkipWithError("init failed");
      return;
    }
    set_up.push_back(ms_since(started));
    const media::FrameView view{picture, 0, kWidth, kHeight, kWidth * 4};
    for (auto* into : {&first_key, &second_key}) {
      started = std::chrono::steady_clock::now();
      if (!encoder->encode(view, true).ok()) {
        state.SkipWithError("encode failed");
        return;
      }
      into->push_back(ms_since(started));
    }
    state.PauseTiming();
    encoder.reset();
    state.ResumeTiming();
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["set_up_ms"] = median(set_up);
  state.counters["first_key_ms"] = median(first_key);
  state.counters["second_key_ms"] = median(second_key);
}

#define QUORIN_ENCODE_BENCH(name, ...) \
  BENCHMARK_CAPTURE(name, __VA_ARGS__)->Iterations(kFrames)->Unit(benchmark::kMillisecond)

QUORIN_ENCODE_BENCH(BM_Encode, moving / previous, Scene::moving, Setting::previous);
QUORIN_ENCODE_BENCH(BM_Encode, moving / shipped, Scene::moving, Setting::shipped);
QUORIN_ENCODE_BENCH(BM_Encode, still / previous, Scene::still, Setting::previous);
QUORIN_ENCODE_BENCH(BM_Encode, still / shipped, Scene::still, Setting::shipped);
QUORIN_ENCODE_BENCH(BM_Switch, previous, Setting::previous, false);
QUORIN_ENCODE_BENCH(BM_Switch, shipped, Setting::shipped, false);
QUORIN_ENCODE_BENCH(BM_Switch, shipped / key_frame, Setting::shipped, true);
BENCHMARK(BM_KeyOnFullChange)->Iterations(kFrames)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncoderSetUp, previous, Setting::previous)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncoderSetUp, shipped, Setting::shipped)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorin::bench
