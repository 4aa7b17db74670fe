// Fitting monitor images to the encoder: the sizes chosen for every kind of
// screen, the padded and scaled pixels, and where the viewer's pointer lands.
#include "media/picture_fit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "media/encoder.hpp"

namespace quorin::media {
namespace {

TEST(PictureFitTest, EverySizeBecomesOneTheEncoderTakes) {
  const struct {
    std::uint32_t w, h;
    PictureFit want;
  } cases[] = {
      {1920, 1080, {1920, 1080, 1920, 1080}},  // as it is
      {1366, 768, {1366, 768, 1366, 768}},
      {3840, 2160, {3840, 2160, 3840, 2160}},  // the limit itself
      {2160, 3840, {2160, 3840, 2160, 3840}},
      {1279, 719, {1280, 720, 1279, 719}},  // odd: padded
      {1280, 719, {1280, 720, 1280, 719}},
      {1, 1, {2, 2, 1, 1}},
      {3839, 2159, {3840, 2160, 3839, 2159}},
      {5120, 1440, {3840, 1080, 3840, 1080}},  // above: scaled, the longer side binds
      {7680, 4320, {3840, 2160, 3840, 2160}},
      {4096, 2160, {3840, 2024, 3840, 2024}},  // 2025 rounded down to even
      {1440, 5120, {1080, 3840, 1080, 3840}},  // portrait
      {3000, 3000, {2160, 2160, 2160, 2160}},  // the shorter side binds
      {2162, 2162, {2160, 2160, 2160, 2160}},
      {3841, 1001, {3840, 1000, 3840, 1000}},
      {0, 720, {0, 720, 0, 720}},  // left for the encoder to refuse
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_picture(c.w, c.h), c.want) << c.w << "x" << c.h;
  }
  // Whatever the screen, the encoder accepts the picture.
  for (std::uint32_t w : {1u, 2u, 3u, 799u, 1279u, 2161u, 3839u, 3840u, 3841u, 5119u, 8191u}) {
    for (std::uint32_t h : {1u, 2u, 719u, 1081u, 2159u, 2160u, 2161u, 3841u, 8191u}) {
      const PictureFit fit = fit_picture(w, h);
      EXPECT_TRUE(fit.width % 2 == 0 && fit.height % 2 == 0) << w << "x" << h;
      EXPECT_TRUE(encoder_accepts_resolution(fit.width, fit.height)) << w << "x" << h;
      EXPECT_LE(fit.image_width, fit.width);
      EXPECT_LE(fit.image_height, fit.height);
    }
  }
}

// A BGRA image whose every pixel tells its position: blue = x, green = y (low
// bytes), red = 7.
struct Image {
  std::uint32_t width, height;
  std::size_t stride;
  std::vector<std::uint8_t> bytes;
  Image(std::uint32_t w, std::uint32_t h, std::size_t padding = 0)
      : width(w), height(h), stride(std::size_t{w} * 4 + padding), bytes(stride * h, 0xEE) {
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* p = bytes.data() + y * stride + 4 * std::size_t{x};
        p[0] = static_cast<std::uint8_t>(x);
        p[1] = static_cast<std::uint8_t>(y);
        p[2] = 7;
        p[3] = 0;
      }
    }
  }
  BgraImage view() const { return BgraImage{bytes.data(), stride, width, height}; }
};

const std::uint8_t* pixel(const BgraImage& image, std::uint32_t x, std::uint32_t y) {
  return image.data + y * image.stride + 4 * std::size_t{x};
}

TEST(PictureFitterTest, AFittingImageIsPassedOnAsItIs) {
  const Image image(64, 32, 12);
  PictureFitter fitter;
  const BgraImage out = fitter.fit(image.view());
  EXPECT_EQ(out.data, image.bytes.data());
  EXPECT_EQ(out.stride, image.stride);
}

TEST(PictureFitterTest, OddSidesArePaddedWithTheEdgeRepeated) {
  for (const auto& [w, h] : {std::pair{37u, 21u}, std::pair{36u, 21u}, std::pair{37u, 20u}}) {
    const Image image(w, h, 8);  // rows with padding of their own
    PictureFitter fitter;
    const BgraImage out = fitter.fit(image.view());
    ASSERT_EQ(out.width, w + (w & 1));
    ASSERT_EQ(out.height, h + (h & 1));
    ASSERT_EQ(out.stride, std::size_t{out.width} * 4);
    for (std::uint32_t y = 0; y < out.height; ++y) {
      for (std::uint32_t x = 0; x < out.width; ++x) {
        const std::uint8_t* got = pixel(out, x, y);
        const std::uint8_t* want = pixel(image.view(), std::min(x, w - 1), std::min(y, h - 1));
        ASSERT_EQ(std::vector<std::uint8_t>(got, got + 3),
                  std::vector<std::uint8_t>(want, want + 3))
            << w << "x" << h << " at " << x << "," << y;
      }
    }
  }
}

TEST(PictureFitterTest, ImagesAboveTheLimitAreScaledDownWithAreaAveraging) {
  // Left half black, right half white, with one-pixel vertical lines of red
  // every 8 columns in the left half: box filtering keeps them as tinted
  // columns instead of dropping every other one.
  const std::uint32_t w = 5120, h = 1440;
  std::vector<std::uint8_t> bytes(std::size_t{w} * 4 * h, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = bytes.data() + (std::size_t{y} * w + x) * 4;
      const bool white = x >= w / 2;
      const bool line = !white && x % 8 == 0;
      p[0] = white ? 255 : 0;
      p[1] = white ? 255 : 0;
      p[2] = white || line ? 255 : 0;
    }
  }
  PictureFitter fitter;
  const auto started = std::chrono::steady_clock::now();
  const BgraImage out = fitter.fit(BgraImage{bytes.data(), std::size_t{w} * 4, w, h});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(out.width, 3840u);
  ASSERT_EQ(out.height, 1080u);
  EXPECT_GE(pixel(out, 3839, 1079)[0], 250);  // white stays white (up to rounding)
  EXPECT_GE(pixel(out, 3000, 500)[1], 250);
  EXPECT_EQ(pixel(out, 100, 500)[0], 0);  // black stays black
  // Every group of 6 picture columns in the left half (8 source columns) holds
  // the red of its line, and no column goes redder than the line itself.
  for (std::uint32_t x0 = 0; x0 + 6 <= 1800; x0 += 6) {
    int red = 0;
    for (std::uint32_t x = x0; x < x0 + 6; ++x) red = std::max<int>(red, pixel(out, x, 540)[2]);
    ASSERT_GT(red, 100) << x0;
  }
  std::printf("picture fit: 5120x1440 scaled to 3840x1080 in %.2f ms (first call)\n",
              std::chrono::duration<double, std::milli>(took).count());
}

TEST(PictureFitterTest, CostPerFrameOfPaddingAndScaling) {
  // The figures the capture loop pays per frame on such screens, buffer reused.
  for (const auto& [w, h] : {std::pair{1279u, 719u}, std::pair{1919u, 1079u},
                             std::pair{5120u, 1440u}, std::pair{7680u, 4320u}}) {
    std::vector<std::uint8_t> bytes(std::size_t{w} * 4 * h, 0x55);
    PictureFitter fitter;
    (void)fitter.fit(BgraImage{bytes.data(), std::size_t{w} * 4, w, h});  // touches the buffer
    const int runs = 20;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i)
      (void)fitter.fit(BgraImage{bytes.data(), std::size_t{w} * 4, w, h});
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count() /
        runs;
    std::printf("picture fit: %ux%u -> %ux%u: %.2f ms per frame\n", w, h, fit_picture(w, h).width,
                fit_picture(w, h).height, ms);
  }
}

TEST(MonitorOffsetTest, APicturePixelLandsOnTheScreenPixelItShows) {
  // As it is: the pixel itself.
  for (std::uint32_t p = 0; p < 1920; ++p) {
    ASSERT_EQ(monitor_offset((p + 0.5) / 1920, 1920, 1920, 1920), p);
  }
  // Padded: the pixel itself, the padding on the edge pixel.
  for (std::uint32_t p = 0; p < 1280; ++p) {
    ASSERT_EQ(monitor_offset((p + 0.5) / 1280, 1279, 1280, 1279), std::min(p, 1278u));
  }
  // Scaled by 3/4: picture pixel q covers screen pixels 4q/3 to 4(q+1)/3; its
  // centre lies on the screen pixel under (q + 1/2) * 4/3 (either neighbour
  // when that falls on a boundary between two).
  for (std::uint32_t q = 0; q < 3840; ++q) {
    const std::uint32_t got = monitor_offset((q + 0.5) / 3840, 5120, 3840, 3840);
    if ((8 * q + 4) % 6 == 0) {
      ASSERT_TRUE(got == (8 * q + 4) / 6 || got + 1 == (8 * q + 4) / 6) << q;
    } else {
      ASSERT_EQ(got, (8 * q + 4) / 6) << q;
    }
  }
  EXPECT_EQ(monitor_offset(-1, 1279, 1280, 1279), 0u);
  EXPECT_EQ(monitor_offset(2, 1279, 1280, 1279), 1278u);
  EXPECT_EQ(monitor_offset(0.5, 0, 0, 0), 0u);
}

}  // namespace
}  // namespace quorin::media
