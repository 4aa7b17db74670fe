#include "media/picture_fit.hpp"

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorin::media {
namespace {

std::uint32_t even_down(std::uint64_t side) {
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(side & ~std::uint64_t{1}, 2));
}

// The longer and shorter side scaled down into the limit, aspect ratio kept:
// the side that overshoots its limit by more sets the factor.
std::pair<std::uint32_t, std::uint32_t> scaled_into_limit(std::uint64_t longer,
                                                          std::uint64_t shorter) {
  if (kPictureMaxLongSide * shorter <= kPictureMaxShortSide * longer) {
    return {kPictureMaxLongSide, even_down(shorter * kPictureMaxLongSide / longer)};
  }
  return {even_down(longer * kPictureMaxShortSide / shorter), kPictureMaxShortSide};
}

}  // namespace

PictureFit fit_picture(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return {width, height, width, height};
  const std::uint32_t longer = std::max(width, height);
  const std::uint32_t shorter = std::min(width, height);
  if (longer > kPictureMaxLongSide || shorter > kPictureMaxShortSide) {
    const auto [l, s] = scaled_into_limit(longer, shorter);
    const std::uint32_t w = width >= height ? l : s;
    const std::uint32_t h = width >= height ? s : l;
    return {w, h, w, h};
  }
  return {width + (width & 1), height + (height & 1), width, height};
}

std::uint32_t monitor_offset(double fraction, std::uint32_t monitor_side,
                             std::uint32_t picture_side, std::uint32_t image_side) {
  if (monitor_side == 0 || picture_side == 0 || image_side == 0) return 0;
  const double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  // The picture's side in monitor pixels: the monitor's own side when the image
  // fills the picture (as it is or scaled), the padded side when it is padded.
  // Exact in double: a quotient of integers that divides evenly.
  const double span = static_cast<double>(picture_side) * monitor_side / image_side;
  const auto offset = static_cast<std::uint64_t>(f * span);  // truncates toward zero
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(offset, monitor_side - 1));
}

BgraImage PictureFitter::fit(const BgraImage& image) {
  const PictureFit fit = fit_picture(image.width, image.height);
  if (fit.width == image.width && fit.height == image.height) return image;
  const std::size_t stride = std::size_t{fit.width} * 4;
  buffer_.resize(stride * fit.height);
  std::uint8_t* out = buffer_.data();
  if (fit.image_width != image.width || fit.image_height != image.height) {
    // Box filtering: every source pixel counts, so thin lines and text stay.
    libyuv::ARGBScale(image.data, static_cast<int>(image.stride), static_cast<int>(image.width),
                      static_cast<int>(image.height), out, static_cast<int>(stride),
                      static_cast<int>(fit.width), static_cast<int>(fit.height),
                      libyuv::kFilterBox);
    return BgraImage{out, stride, fit.width, fit.height};
  }
  const std::size_t row_bytes = std::size_t{image.width} * 4;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::uint8_t* row = out + y * stride;
    std::memcpy(row, image.data + y * image.stride, row_bytes);
    if (fit.width > image.width) std::memcpy(row + row_bytes, row + row_bytes - 4, 4);
  }
  if (fit.height > image.height) {
    std::memcpy(out + std::size_t{image.height} * stride,
                out + std::size_t{image.height - 1} * stride, stride);
  }
  return BgraImage{out, stride, fit.width, fit.height};
}

}  // namespace quorin::media
