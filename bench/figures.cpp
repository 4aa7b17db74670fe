#include "figures.hpp"

#include <algorithm>
#include <cstdio>

#include "content.hpp"

namespace quorin::bench {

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

}  // namespace quorin::bench
