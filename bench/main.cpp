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
// After the run the budget figures are printed as one table, the settings of
// before the banded conversion of changed rows beside the shipped ones:
//   - conversion: bit-exact with the reference, at most 2x libyuv's ARGBToI420;
//   - the X11 grab alone (back to back and paced) and in the frame path;
//   - capture + conversion + encode + RTP packetisation of one sent frame:
//     median <= 3.8 ms on a quiet machine, p90 <= 6 ms;
//   - a paced 30 fps session on moving content: at most 0.30 core on average;
//   - PSNR-Y at most 0.3 dB below the previous settings'.
#include <benchmark/benchmark.h>

#include "figures.hpp"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  quorin::bench::print_figures();
  return 0;
}
