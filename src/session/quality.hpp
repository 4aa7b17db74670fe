// Quality profiles: the seven named picture settings and the one fixed table
// that every component applying a profile shares.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/json/read.hpp"

namespace quorin::session {

// The numeric values travel through the one-byte profile cell; keep them stable.
enum class QualityProfile : std::uint8_t {
  Auto = 0,
  High = 1,
  Balanced = 2,
  Low = 3,
  FastControl = 4,
  Meeting = 5,
  WssFallback = 6,
};

inline constexpr std::size_t kQualityProfileCount = 7;

// "AUTO", "HIGH", ...: the wire name, also used in log fields.
std::string_view profile_name(QualityProfile profile);

// A cell value names a profile only from 0 to 6; anything above is ignored by readers.
std::optional<QualityProfile> profile_from_byte(std::uint8_t value);

struct QualityProfileRow {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t fps;
  std::uint32_t bitrate_kbps_min;
  std::uint32_t bitrate_kbps_max;
  std::uint32_t keyframe_interval;

  // The encoder runs at the middle of the band, rounded down.
  constexpr std::uint32_t bitrate_kbps() const {
    return static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(bitrate_kbps_min) + bitrate_kbps_max) / 2);
  }
};

// Indexed by the profile's value.
inline constexpr std::array<QualityProfileRow, kQualityProfileCount> QUALITY_PROFILE_TABLE{{
    {1920, 1080, 30, 500, 8000, 30},    // AUTO
    {3840, 2160, 60, 8000, 15000, 60},  // HIGH
    {1920, 1080, 30, 3000, 5000, 30},   // BALANCED
    {1280, 720, 20, 800, 1500, 15},     // LOW
    {1280, 720, 15, 600, 1000, 10},     // FAST_CONTROL
    {1280, 720, 24, 1500, 2500, 8},     // MEETING
    {1024, 768, 5, 400, 800, 60},       // WSS_FALLBACK
}};

constexpr const QualityProfileRow& profile_row(QualityProfile profile) {
  return QUALITY_PROFILE_TABLE[static_cast<std::size_t>(profile)];
}

// The running session's profile: one atomic byte shared by the run loop, the
// bandwidth adapter and the capture loop, each storing or loading a whole value.
class ProfileCell {
 public:
  explicit ProfileCell(QualityProfile initial = QualityProfile::Balanced)
      : value_(static_cast<std::uint8_t>(initial)) {}
  std::uint8_t load() const { return value_.load(std::memory_order_relaxed); }
  void store(QualityProfile profile) {
    value_.store(static_cast<std::uint8_t>(profile), std::memory_order_relaxed);
  }
  void store_raw(std::uint8_t value) { value_.store(value, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint8_t> value_;
};
using SharedProfileCell = std::shared_ptr<ProfileCell>;

}  // namespace quorin::session

template <>
struct quorin::json::Enum<quorin::session::QualityProfile> {
  static constexpr std::array<std::string_view, 7> names{
      "AUTO", "HIGH", "BALANCED", "LOW", "FAST_CONTROL", "MEETING", "WSS_FALLBACK"};
};
