#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "media/bgra_to_i420.hpp"

namespace quorin::media {
namespace {

struct Frame {
  std::uint32_t width;
  std::uint32_t height;
  std::size_t stride;
  std::vector<std::uint8_t> bytes;
  BgraImage image() const { return BgraImage{bytes.data(), stride, width, height}; }
};

Frame solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  Frame f{w, h, std::size_t{w} * 4, std::vector<std::uint8_t>(std::size_t{w} * 4 * h)};
  for (std::size_t i = 0; i < f.bytes.size(); i += 4) {
    f.bytes[i] = b;
    f.bytes[i + 1] = g;
    f.bytes[i + 2] = r;
    f.bytes[i + 3] = 255;
  }
  return f;
}

Frame random_frame(std::uint32_t w, std::uint32_t h, std::size_t padding, std::mt19937& rng) {
  Frame f{w, h, std::size_t{w} * 4 + padding, {}};
  f.bytes.resize(f.stride * h);
  for (auto& byte : f.bytes) byte = static_cast<std::uint8_t>(rng());
  return f;
}

struct Colour {
  const char* name;
  std::uint8_t b, g, r;
  std::uint8_t y, u, v;
};

class MediaColourTable : public ::testing::TestWithParam<Colour> {};

TEST_P(MediaColourTable, SolidFrameGivesTheTableValuesInBothImplementations) {
  const Colour c = GetParam();
  for (std::uint32_t size : {2u, 64u}) {
    const Frame f = solid(size, size, c.b, c.g, c.r);
    for (auto convert : {&bgra_to_i420_reference, &bgra_to_i420}) {
      std::vector<std::uint8_t> out(i420_size(size, size));
      convert(f.image(), out);
      const std::size_t luma = std::size_t{size} * size;
      for (std::size_t i = 0; i < luma; ++i) ASSERT_EQ(out[i], c.y) << c.name << " Y at " << i;
      for (std::size_t i = 0; i < luma / 4; ++i) {
        ASSERT_EQ(out[luma + i], c.u) << c.name << " U at " << i;
        ASSERT_EQ(out[luma + luma / 4 + i], c.v) << c.name << " V at " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(MediaColours, MediaColourTable,
                         ::testing::Values(Colour{"white", 255, 255, 255, 235, 128, 128},
                                           Colour{"black", 0, 0, 0, 16, 128, 128},
                                           Colour{"red", 0, 0, 255, 82, 90, 240},
                                           Colour{"green", 0, 255, 0, 144, 54, 34},
                                           Colour{"blue", 255, 0, 0, 41, 240, 110}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MediaConversion, AlphaAndRowPaddingAreIgnored) {
  std::mt19937 rng(7);
  Frame f = random_frame(34, 6, 24, rng);
  std::vector<std::uint8_t> before(i420_size(34, 6));
  bgra_to_i420(f.image(), before);
  for (std::size_t row = 0; row < 6; ++row) {
    for (std::size_t x = 0; x < 34; ++x) f.bytes[row * f.stride + x * 4 + 3] ^= 0xff;
    for (std::size_t p = 34 * 4; p < f.stride; ++p) f.bytes[row * f.stride + p] ^= 0x5a;
  }
  std::vector<std::uint8_t> after(before.size());
  bgra_to_i420(f.image(), after);
  EXPECT_EQ(before, after);
}

// The vector path handles 32 (luma) and 16 (chroma) columns at a time: sizes
// around those steps and odd paddings are where a wrong tail would show.
TEST(MediaConversion, ShippedIsBitExactWithReferenceOnRandomFramesAndEdgeSizes) {
  std::mt19937 rng(12345);
  const std::uint32_t widths[] = {2, 4, 14, 16, 18, 30, 32, 34, 46, 48, 62, 64, 66, 98, 1922};
  const std::uint32_t heights[] = {2, 4, 6, 18};
  const std::size_t paddings[] = {0, 4, 12, 64};
  for (std::uint32_t w : widths) {
    for (std::uint32_t h : heights) {
      for (std::size_t pad : paddings) {
        const Frame f = random_frame(w, h, pad, rng);
        std::vector<std::uint8_t> ref(i420_size(w, h)), fast(i420_size(w, h), 0xcd);
        bgra_to_i420_reference(f.image(), ref);
        bgra_to_i420(f.image(), fast);
        ASSERT_EQ(ref, fast) << w << "x" << h << " padding " << pad;
      }
    }
  }
}

TEST(MediaConversion, ShippedIsBitExactOnExtremeValues) {
  // Channels only 0 or 255: the largest sums and the clamped chroma ends.
  std::mt19937 rng(99);
  Frame f = random_frame(1920, 8, 0, rng);
  for (auto& byte : f.bytes) byte = (byte & 1) ? 255 : 0;
  std::vector<std::uint8_t> ref(i420_size(1920, 8)), fast(ref.size());
  bgra_to_i420_reference(f.image(), ref);
  bgra_to_i420(f.image(), fast);
  EXPECT_EQ(ref, fast);
}

TEST(MediaConversion, FullHdRandomFrameIsBitExact) {
  std::mt19937 rng(2024);
  const Frame f = random_frame(1920, 1080, 0, rng);
  std::vector<std::uint8_t> ref(i420_size(1920, 1080)), fast(ref.size());
  bgra_to_i420_reference(f.image(), ref);
  bgra_to_i420(f.image(), fast);
  EXPECT_EQ(ref, fast);
  if (!bgra_to_i420_is_vectorised()) GTEST_SKIP() << "no AVX2 on this CPU: scalar path checked";
}

}  // namespace
}  // namespace quorin::media
