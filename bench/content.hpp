// The desktop media_bench composes its 1920x1080 frames from: pictures
// Chromium rendered (bench/content, made by tools/bench-content.js) laid out as
// a page of text scrolling 3 rows per frame under a top bar, behind a terminal
// window that moves 4 px right and 2 px down per frame; and a still screen
// where only a 960x24 strip changes, the encoder's floor.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorin::bench {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::uint32_t kStripWidth = 960;
constexpr std::uint32_t kStripHeight = 24;

// Why the pictures could not be used; empty when they can.
const std::string& desktop_error();

// Frame n of a scene, composed into `out`. Switching is the moving scene, but
// every kSwitchPeriod frames the whole screen changes at once (a window switch,
// a page load): the page shows text 1,200 rows away and the window is elsewhere.
enum class Scene { moving, still, switching };
constexpr std::uint32_t kSwitchPeriod = 40;
void compose(Scene scene, std::uint32_t n, std::vector<std::uint8_t>& out);
// Frame n is the first of a switched screen.
bool is_switch(Scene scene, std::uint32_t n);

// False, with the reason on the benchmark, when the pictures cannot be read:
// a figure on other content would not describe a desktop.
bool have_desktop(benchmark::State& state);

// One frame of the moving scene, for the conversions (their cost does not
// depend on the content).
const std::vector<std::uint8_t>& frame();

}  // namespace quorin::bench
