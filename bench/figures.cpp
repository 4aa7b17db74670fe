/*
 * Gathers what the benchmarks measure in one process-wide record and prints it as a table with a
 * column for the previous and one for the shipped encoder settings. The benchmarks write into the
 * record through figures(), and print_figures() reads it, so it has to run after them; a figure
 * nobody wrote stays empty and shows as n/a or drops its line. The same code decides which encoder
 * tuning each column stands for, and supplies the clocks and percentiles that measurements are
 * reduced with.
 */
#include "figures.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "content.hpp"

namespace quorin::bench {

// Built on the first call and handed out by reference, so what one benchmark stores is there for
// the summary. Nothing locks it: writers on several threads would have to take turns.
Figures& figures() {
  static Figures f;
  return f;
}

// Adds up the processor time of all threads in the process, helpers included, so it can advance
// faster than the wall clock. Only the difference between two readings is a cost.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
// Counts the calling thread alone, so both readings of a span must be taken on the same thread.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Takes the sample at the rounded-down rank, without interpolating: for 200 samples and 0.9, 0.9 x
// 199 = 179.1 gives index 179, the 180th smallest. The fraction must lie between 0 and 1, or the
// index leaves the vector. The samples come by value because they are sorted here, which leaves
// the caller's order alone.
double percentile_of(std::vector<double> samples, double fraction) {
  // Without this, size() - 1 would wrap round on an empty vector.
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  return samples[index];
}
// With an even count this is the lower of the two middle samples: 1, 2, 3, 4 gives 2.
double median_of(std::vector<double> samples) { return percentile_of(std::move(samples), 0.5); }

const char* setting_name(Setting setting) {
  return setting == Setting::previous ? "previous" : "shipped";
}

// QUORIN_BENCH_TUNING replaces the shipped column's settings, for trying
// others: e.g. "slice=0,filter=1,scene=1,background=0,threads=2,bands=0,rows=0"
// (slice: bytes, 0 for four fixed slices; threads: OpenH264's, -1 its own
// choice; bands: the conversion over helper threads; rows: only the changed
// rows; the others 0 or 1).
media::EncoderTuning tried_tuning() {
  // Starts from the defaults, so a key the variable does not name keeps its shipped value.
  media::EncoderTuning tuning;
  const char* text = std::getenv("QUORIN_BENCH_TUNING");
  if (text == nullptr) return tuning;
  std::string rest = text;
  while (!rest.empty()) {
    // Cuts off one item per pass: "slice=0,filter=1" gives "slice=0" and leaves "filter=1". The
    // last item has no comma, so it is as long as the rest, which then becomes empty and ends the
    // loop.
    const std::string item = rest.substr(0, rest.find(','));
    rest = item.size() < rest.size() ? rest.substr(item.size() + 1) : std::string();
    const auto eq = item.find('=');
    // An item without "=" is passed over, and an unknown key matches none of the tests below. When
    // a key comes twice, the later one wins.
    if (eq == std::string::npos) continue;
    const std::string key = item.substr(0, eq);
    // Text that is not a number reads as 0, so "filter=on" turns the filter off.
    const auto value = static_cast<std::uint32_t>(std::strtoul(item.c_str() + eq + 1, nullptr, 10));
    if (key == "slice") tuning.slice_bytes = value;
    if (key == "filter") tuning.loop_filter = value != 0;
    if (key == "scene") tuning.scene_change_detection = value != 0;
    if (key == "background") tuning.background_detection = value != 0;
    // Parsed again as a signed number, because -1 is a meaningful thread count.
    if (key == "threads") tuning.threads = std::atoi(item.c_str() + eq + 1);
    if (key == "bands") tuning.banded_conversion = value != 0;
    if (key == "rows") tuning.changed_rows_only = value != 0;
  }
  return tuning;
}

// Both columns start from the same EncoderTuning defaults and the previous one differs in just the
// three fields set here. Changing any other default therefore moves both columns. The environment
// variable reaches only the shipped one.
media::EncoderTuning tuning_of(Setting setting) {
  if (setting == Setting::shipped) return tried_tuning();
  media::EncoderTuning previous;
  previous.threads = -1;
  previous.banded_conversion = false;
  previous.changed_rows_only = false;
  return previous;
}

namespace {

// One row of the settings table: the figure for each setting and the ratio of
// the shipped one to the previous one.
void row(const char* label, const std::optional<double> (&values)[std::size(kSettings)],
         const char* unit, const char* bound = "") {
  // A row that neither setting has a figure for is left out; with one figure, the other column
  // shows n/a.
  if (!values[0] && !values[1]) return;
  std::printf("  %-40s", label);
  for (const auto& v : values) {
    if (v) {
      // Each cell is 17 characters wide, as are the heading's columns in print_figures(); the
      // widths have to change together.
      std::printf(" %10.2f %-5s", *v, unit);
    } else {
      std::printf(" %10s %-5s", "n/a", "");
    }
  }
  // Below 1 the shipped figure is the smaller: 5 ms before and 4 ms now print 0.80. A previous
  // figure of 0 leaves the ratio blank instead of dividing by it.
  if (values[0] && values[1] && *values[0] != 0) {
    std::printf(" %6.2f", *values[1] / *values[0]);
  } else {
    std::printf(" %6s", "");
  }
  std::printf("  %s\n", bound);
}

// `figure` picks one value out of a setting's results and returns it as an optional, empty when it
// was not measured. It is called once per setting, in the order of the columns.
template <class F>
void row_of(const Figures& f, const char* label, const char* unit, F figure,
            const char* bound = "") {
  std::optional<double> values[std::size(kSettings)];
  for (std::size_t i = 0; i < std::size(kSettings); ++i) values[i] = figure(f.by_setting[i]);
  row(label, values, unit, bound);
}

// With nothing sent there is no figure, so a benchmark that did not run shows n/a rather than a
// flattering 0 skipped pictures.
std::optional<double> count(std::size_t n, std::size_t sent) {
  return sent != 0 ? std::optional<double>(static_cast<double>(n)) : std::nullopt;
}

std::string met(bool ok) { return ok ? "met" : "MISSED"; }

}  // namespace

void print_figures() {
  Figures& f = figures();
  std::printf("\nMedia path figures (1920x1080, paced at 30 fps):\n");
  if (f.shipped_ms && f.libyuv_ms) {
    const double ratio = *f.shipped_ms / *f.libyuv_ms;
    std::printf(
        "  BGRA->I420          %.3f ms, libyuv %.3f ms: %.2fx (bound 2x) %s; bit-exact: %s\n",
        *f.shipped_ms, *f.libyuv_ms, ratio, ratio <= 2.0 ? "met" : "MISSED",
        f.bit_exact.value_or(false) ? "yes" : "NO");
  }
  const GrabFigures& g = f.grab;
  // Returns a std::string so that the text outlives the local buffer; the temporaries whose
  // c_str() is passed below last until printf returns.
  const auto ms_or_na = [](const std::optional<double>& v) {
    char text[32] = "n/a";
    if (v) std::snprintf(text, sizeof text, "%.3f", *v);
    return std::string(text);
  };
  if (g.whole_ms || g.whole_paced_ms || g.strip_ms) {
    std::printf(
        "  X11 grab alone       whole screen changed: %s ms back to back (the server's processor "
        "%s ms), %s ms paced at 30 fps (%s ms); a 960x24 strip changed, paced: %s ms\n",
        ms_or_na(g.whole_ms).c_str(), ms_or_na(g.whole_server_ms).c_str(),
        ms_or_na(g.whole_paced_ms).c_str(), ms_or_na(g.whole_paced_server_ms).c_str(),
        ms_or_na(g.strip_ms).c_str());
  }
  // Says so when the shipped column was run with tried settings, so that the table is not read as
  // the shipped defaults.
  const char* tried = std::getenv("QUORIN_BENCH_TUNING");
  if (tried != nullptr) std::printf("  (the shipped column runs QUORIN_BENCH_TUNING=%s)\n", tried);
  std::printf("\n  %-40s %16s %16s %6s\n", "encoder settings", setting_name(Setting::previous),
              setting_name(Setting::shipped), "ratio");
  using S = const SettingFigures&;
  row_of(f, "encode, moving: median", "ms", [](S s) { return s.encode.median_ms; });
  // The median doubles as the sign that the benchmark ran. Without one, the p90 is reported as
  // missing too; the rows for bytes and for the other scenes use the same test.
  row_of(f, "  p90", "ms",
         [](S s) { return s.encode.median_ms ? std::optional(s.encode.p90_ms) : std::nullopt; });
  row_of(f, "  processor time per picture", "ms", [](S s) { return s.encode.cpu_median_ms; });
  row_of(f, "  bytes per picture", "KB", [](S s) {
    return s.encode.median_ms ? std::optional(s.encode.kbytes_per_frame) : std::nullopt;
  });
  // The 200 is fixed text, not taken from kFrames.
  row_of(f, "  pictures skipped (of 200)", "",
         [](S s) { return count(s.encode.skipped, s.encode.sent); });
  // BM_Encode splits the pictures at frame 30: frames 0 to 29 are the first second, and the later
  // ones are averaged here.
  row_of(f, "  PSNR-Y after the first second", "dB", [](S s) { return s.quality.steady_db; });
  row_of(f, "  PSNR-Y in the first second", "dB", [](S s) { return s.quality.first_second_db; });
  row_of(f, "encode, still: median", "ms", [](S s) { return s.encode_still.median_ms; });
  row_of(f, "  p90", "ms", [](S s) {
    return s.encode_still.median_ms ? std::optional(s.encode_still.p90_ms) : std::nullopt;
  });
  row_of(f, "  processor time per picture", "ms", [](S s) { return s.encode_still.cpu_median_ms; });
  row_of(f, "  bytes per picture", "KB", [](S s) {
    return s.encode_still.median_ms ? std::optional(s.encode_still.kbytes_per_frame) : std::nullopt;
  });
  row_of(f, "  PSNR-Y after the first second", "dB", [](S s) { return s.quality_still.steady_db; });
  row_of(f, "full-screen switch: switch picture", "KB",
         [](S s) { return s.switched.biggest_kbytes; });
  // An average over the measured switches: 12 pictures skipped after 4 switches print 3.00. The
  // biggest switch picture is set only when at least one switch was measured, so it gates this
  // row.
  row_of(f, "  pictures skipped in the second after", "", [](S s) {
    return s.switched.biggest_kbytes ? std::optional(s.switched.skipped_per_switch) : std::nullopt;
  });
  row_of(f, "  PSNR-Y in the second after", "dB", [](S s) { return s.switched.after_db; });
  // BM_Switch is registered with forced key frames for the shipped settings only, so the previous
  // column and the ratio stay without a figure.
  row_of(f, "  with a key frame forced: switch picture", "KB",
         [](S s) { return s.switched_key.biggest_kbytes; });
  row_of(f, "    pictures skipped in the second after", "", [](S s) {
    return s.switched_key.biggest_kbytes ? std::optional(s.switched_key.skipped_per_switch)
                                         : std::nullopt;
  });
  row_of(f, "    PSNR-Y in the second after", "dB", [](S s) { return s.switched_key.after_db; });
  if (f.key_on_full_change.median_ms) {
    const SentFrames& k = f.key_on_full_change;
    std::printf(
        "  shipped, a key frame whenever a change covers 9/10 of the screen, moving: median %.2f "
        "ms, "
        "%.2f KB per picture, %zu of 200 skipped\n",
        *k.median_ms, k.kbytes_per_frame, k.skipped);
  }
  row_of(f, "conversion alone, every row of 1080p", "ms", [](S s) { return s.conversion_ms; });
  const SettingFigures& shipped = f.of(Setting::shipped);
  // The bounds judge the shipped column alone. The strings are named locals because row_of() gets
  // only their c_str(), and they stay empty when the frame path was not measured. A median of 3.9
  // ms prints "bound 3.8 ms: MISSED".
  const std::string path_bound = shipped.pipeline.median_ms
                                     ? "bound 3.8 ms: " + met(*shipped.pipeline.median_ms <= 3.8)
                                     : std::string();
  const std::string p90_bound = shipped.pipeline.median_ms
                                    ? "bound 6 ms: " + met(shipped.pipeline.p90_ms <= 6.0)
                                    : std::string();
  row_of(
      f, "frame path, moving: median", "ms", [](S s) { return s.pipeline.median_ms; },
      path_bound.c_str());
  row_of(
      f, "  p90", "ms",
      [](S s) { return s.pipeline.median_ms ? std::optional(s.pipeline.p90_ms) : std::nullopt; },
      p90_bound.c_str());
  row_of(f, "  X11 grab in the path", "ms", [](S s) { return s.parts.grab_ms; });
  row_of(f, "  conversion", "ms", [](S s) { return s.parts.conversion_ms; });
  row_of(f, "  encode", "ms", [](S s) { return s.parts.encode_ms; });
  row_of(f, "  packetise", "ms", [](S s) { return s.parts.packetise_ms; });
  row_of(f, "  processor time per picture", "ms", [](S s) { return s.pipeline.cpu_median_ms; });
  row_of(f, "  bytes per picture", "KB", [](S s) {
    return s.pipeline.median_ms ? std::optional(s.pipeline.kbytes_per_frame) : std::nullopt;
  });
  row_of(f, "  pictures skipped (of 200)", "",
         [](S s) { return count(s.pipeline.skipped, s.pipeline.sent); });
  row_of(f, "frame path, still: median", "ms", [](S s) { return s.pipeline_still.median_ms; });
  row_of(f, "  p90", "ms", [](S s) {
    return s.pipeline_still.median_ms ? std::optional(s.pipeline_still.p90_ms) : std::nullopt;
  });
  row_of(f, "  X11 grab in the path", "ms", [](S s) { return s.parts_still.grab_ms; });
  row_of(f, "  conversion", "ms", [](S s) { return s.parts_still.conversion_ms; });
  row_of(f, "  encode", "ms", [](S s) { return s.parts_still.encode_ms; });
  const std::string cores_bound =
      shipped.session_cores ? "bound 0.30: " + met(*shipped.session_cores <= 0.30) : std::string();
  row_of(
      f, "30 fps session, moving: cores", "", [](S s) { return s.session_cores; },
      cores_bound.c_str());
  row_of(f, "  sent pictures per second", "", [](S s) { return s.session_fps; });
  const SettingFigures& previous = f.of(Setting::previous);
  if (shipped.quality.steady_db && previous.quality.steady_db) {
    // A positive drop means the shipped pictures are worse, and the sign is turned for printing:
    // 42.0 dB before and 41.8 dB now print -0.20 dB and meet the bound. A gain gives a negative
    // drop, which meets it too.
    const double drop = *previous.quality.steady_db - *shipped.quality.steady_db;
    std::printf(
        "  PSNR-Y after the first second, shipped against previous: %+.2f dB (bound a "
        "drop of 0.3 dB: %s)\n",
        -drop, met(drop <= 0.3).c_str());
  }
  // Printed whatever was measured. The thread count is worked out from the shipped tuning at this
  // point, so it follows QUORIN_BENCH_TUNING like the column it explains.
  std::printf(
      "  (frame path: X11 grab + BGRA->I420 + encode + RTP packetisation of a sent picture, the "
      "screen drawn on as applications draw, only the rows that changed; still: only a %ux%u "
      "strip changes; a switch: the whole screen changes once every %u pictures; OpenH264 "
      "threads: previous its own choice, shipped %d)\n",
      kStripWidth, kStripHeight, kSwitchPeriod,
      media::encoder_threads(tuning_of(Setting::shipped)));
}

}  // namespace quorin::bench
