#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "media/banded_conversion.hpp"
#include "media/bgra_to_i420.hpp"
#include "media/picture_fit.hpp"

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

// A rectangle of a picture that changed, x, y, w, h; clipped to the picture.
struct Rect {
  std::uint32_t x, y, w, h;
};

struct Changed {
  const char* name;
  std::vector<Rect> rects;
};

// The rows the changes cover, as the capturer reports them.
std::vector<RowRange> rows_of(const std::vector<Rect>& rects, std::uint32_t height) {
  std::vector<RowRange> rows;
  for (const Rect& r : rects) {
    if (r.y < height) rows.push_back({r.y, std::min(height, r.y + r.h)});
  }
  return rows;
}

// `before` with the rectangles painted over with new random bytes.
Frame changed(const Frame& before, const std::vector<Rect>& rects, std::mt19937& rng) {
  Frame after = before;
  for (const Rect& r : rects) {
    for (std::uint32_t y = r.y; y < std::min(after.height, r.y + r.h); ++y) {
      for (std::uint32_t x = r.x; x < std::min(after.width, r.x + r.w); ++x) {
        for (int c = 0; c < 4; ++c) {
          after.bytes[y * after.stride + x * 4 + c] = static_cast<std::uint8_t>(rng());
        }
      }
    }
  }
  return after;
}

// The picture the encoder gets, as the capture loop makes it: odd sizes padded.
Frame fitted(const Frame& f) {
  PictureFitter fitter;
  const BgraImage picture = fitter.fit(f.image());
  Frame out{picture.width, picture.height, picture.stride, {}};
  out.bytes.assign(picture.data, picture.data + picture.stride * picture.height);
  return out;
}

// Only the changed rows converted over the previous frame's picture give the
// bytes today's whole-frame conversion gives, on the caller alone and in bands
// over helper threads: for sizes around the vector steps (odd ones padded as
// the encoder gets them), padded rows, and changes that start or end on odd
// rows, touch the edges, overlap or cover nothing.
TEST(MediaConversion, ChangedRowsOverThePreviousPictureGiveTheWholeFrameConversion) {
  struct Size {
    std::uint32_t w, h;
    std::size_t padding;
  };
  const Size sizes[] = {{2, 2, 0},       {18, 6, 4},     {34, 10, 0},    {66, 34, 12},
                        {35, 7, 0},      {1279, 719, 0}, {1280, 720, 0}, {1922, 1082, 64},
                        {1920, 1080, 0}, {1366, 768, 8}};
  const std::vector<Changed> changes = {
      {"nothing", {}},
      {"the first row", {{0, 0, 1u << 20, 1}}},
      {"one pixel on an odd row", {{3, 5, 1, 1}}},
      {"an odd band", {{1, 3, 5, 3}}},
      {"the last row", {{0, 1u << 20, 1u << 20, 1}}},  // y set to h - 1 below
      {"two apart", {{0, 1, 4, 2}, {2, 40, 9, 33}}},
      {"overlapping", {{0, 8, 3, 20}, {1, 9, 40, 3}, {5, 20, 2, 31}}},
      {"everything", {{0, 0, 1u << 20, 1u << 20}}},
  };
  std::mt19937 rng(4242);
  BandedConverter alone(0), one_helper(1), three_helpers(3);
  for (const Size& size : sizes) {
    const Frame first = fitted(random_frame(size.w, size.h, size.padding, rng));
    std::vector<std::uint8_t> base(i420_size(first.width, first.height));
    bgra_to_i420(first.image(), base);
    for (Changed c : changes) {
      for (Rect& r : c.rects) {
        if (r.y == 1u << 20) r.y = first.height - 1;
      }
      const Frame second = changed(first, c.rects, rng);
      std::vector<std::uint8_t> today(base.size());
      bgra_to_i420(second.image(), today);
      const std::vector<RowRange> rows = rows_of(c.rects, second.height);
      for (BandedConverter* converter : {&alone, &one_helper, &three_helpers}) {
        std::vector<std::uint8_t> out = base;
        converter->convert(second.image(), out, rows);
        ASSERT_EQ(out, today) << size.w << "x" << size.h << " padding " << size.padding << ", "
                              << c.name << ", " << converter->helpers() << " helpers";
      }
      std::vector<std::uint8_t> by_rows = base;
      for (const RowRange& r : rows) bgra_to_i420_rows(second.image(), by_rows, r);
      ASSERT_EQ(by_rows, today) << size.w << "x" << size.h << ", " << c.name << ", row by row";
    }
  }
}

// Many pictures in a row through one converter: a helper that wakes late for
// one picture never writes into the next.
TEST(MediaConversion, BandsOfSuccessivePicturesNeverMix) {
  std::mt19937 rng(77);
  std::vector<Frame> frames;
  std::vector<std::vector<std::uint8_t>> today;
  for (int i = 0; i < 4; ++i) {
    frames.push_back(random_frame(640, 480, 0, rng));
    today.emplace_back(i420_size(640, 480));
    bgra_to_i420(frames.back().image(), today.back());
  }
  BandedConverter converter(3);
  std::vector<std::uint8_t> out(i420_size(640, 480));
  const RowRange all[] = {{0, 480}};
  for (int round = 0; round < 400; ++round) {
    const Frame& f = frames[static_cast<std::size_t>(round) % frames.size()];
    converter.convert(f.image(), out, all);
    ASSERT_EQ(out, today[static_cast<std::size_t>(round) % frames.size()]) << "picture " << round;
  }
}

}  // namespace
}  // namespace quorin::media
