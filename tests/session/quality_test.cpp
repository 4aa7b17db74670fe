// The quality-profile table and the profile names and cell values.
#include <gtest/gtest.h>

#include "session/quality.hpp"

namespace quorin::session {
namespace {

TEST(QualityProfileTable, RowsAndEncoderBitrates) {
  struct Row {
    QualityProfile profile;
    std::string_view name;
    std::uint32_t width, height, fps, min, max, keyframe, bitrate;
  };
  // Rows stand in the order of the enum's values. The last column is the middle of the min and max
  // columns, written out by hand: AUTO gives (500 + 8000) / 2 = 4250.
  const Row rows[] = {
      {QualityProfile::Auto, "AUTO", 1920, 1080, 30, 500, 8000, 30, 4250},
      {QualityProfile::High, "HIGH", 3840, 2160, 60, 8000, 15000, 60, 11500},
      {QualityProfile::Balanced, "BALANCED", 1920, 1080, 30, 3000, 5000, 30, 4000},
      {QualityProfile::Low, "LOW", 1280, 720, 20, 800, 1500, 15, 1150},
      {QualityProfile::FastControl, "FAST_CONTROL", 1280, 720, 15, 600, 1000, 10, 800},
      {QualityProfile::Meeting, "MEETING", 1280, 720, 24, 1500, 2500, 8, 2000},
      {QualityProfile::WssFallback, "WSS_FALLBACK", 1024, 768, 5, 400, 800, 60, 600},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(r.name);
    // Pins each profile's number to its position, so reordering the enum fails here; the byte
    // conversions below rely on the same numbers.
    EXPECT_EQ(static_cast<std::size_t>(r.profile), i);
    EXPECT_EQ(profile_name(r.profile), r.name);
    const auto& row = profile_row(r.profile);
    EXPECT_EQ(row.width, r.width);
    EXPECT_EQ(row.height, r.height);
    EXPECT_EQ(row.fps, r.fps);
    EXPECT_EQ(row.bitrate_kbps_min, r.min);
    EXPECT_EQ(row.bitrate_kbps_max, r.max);
    EXPECT_EQ(row.keyframe_interval, r.keyframe);
    EXPECT_EQ(row.bitrate_kbps(), r.bitrate);
  }
}

TEST(QualityProfileCell, OnlyValuesUpToSixNameAProfile) {
  for (std::uint8_t v = 0; v <= 6; ++v) {
    // Fatal on failure, because the next line dereferences the result.
    ASSERT_TRUE(profile_from_byte(v).has_value());
    EXPECT_EQ(static_cast<std::uint8_t>(*profile_from_byte(v)), v);
  }
  EXPECT_FALSE(profile_from_byte(7).has_value());
  EXPECT_FALSE(profile_from_byte(255).has_value());

  ProfileCell cell;
  // The cell loads a plain number, not the enum; 2 is BALANCED's position in the table above.
  EXPECT_EQ(cell.load(), 2);  // a new session starts BALANCED
  cell.store(QualityProfile::High);
  EXPECT_EQ(cell.load(), 1);
}

TEST(QualityProfileRow, MiddleOfTheBandDoesNotOverflow) {
  // The two ends add up to 8,000,000,001, beyond the 32-bit maximum of 4,294,967,295. A wrapped
  // 32-bit sum would be 3,705,032,705 and its half 1,852,516,352, below the band's own minimum.
  constexpr QualityProfileRow wide{1, 1, 1, 4'000'000'000u, 4'000'000'001u, 1};
  EXPECT_EQ(wide.bitrate_kbps(), 4'000'000'000u);
  // An odd sum has no whole middle: (1 + 2) / 2 is 1.5, which must come out as 1.
  constexpr QualityProfileRow odd{1, 1, 1, 1, 2, 1};
  EXPECT_EQ(odd.bitrate_kbps(), 1u);  // rounded down
}

}  // namespace
}  // namespace quorin::session
