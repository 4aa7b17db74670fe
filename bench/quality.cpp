/*
 * Scores encoded video by how far its decoded luma strays from the source frame's. Decoder::decode
 * and luma_of both yield packed planes without row padding, so psnr can pair samples by index. The
 * decoder keeps reference pictures between calls, so one Decoder must get a stream's access units
 * in order.
 */
#include "quality.hpp"

#include <wels/codec_api.h>

#include <cmath>
#include <cstring>

#include "media/bgra_to_i420.hpp"

namespace quorin::bench {

Decoder::Decoder() {
  // A failed create or Initialize leaves decoder_ null, which ok() reports, decode() answers with
  // nullopt and the destructor skips.
  if (WelsCreateDecoder(&decoder_) != 0 || decoder_ == nullptr) {
    decoder_ = nullptr;
    return;
  }
  SDecodingParam params;
  std::memset(&params, 0, sizeof(params));
  params.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  if (decoder_->Initialize(&params) != 0) {
    WelsDestroyDecoder(decoder_);
    decoder_ = nullptr;
  }
}

Decoder::~Decoder() {
  if (decoder_ == nullptr) return;
  decoder_->Uninitialize();
  WelsDestroyDecoder(decoder_);
}

std::optional<std::vector<std::uint8_t>> Decoder::decode(
    std::span<const std::uint8_t> access_unit) {
  if (decoder_ == nullptr) return std::nullopt;
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info;
  std::memset(&info, 0, sizeof(info));
  const DECODING_STATE state = decoder_->DecodeFrameNoDelay(
      access_unit.data(), static_cast<int>(access_unit.size()), planes, &info);
  // iBufferStatus is 1 when a picture is ready; one that comes with an error state is dropped too.
  if (state != dsErrorFree || info.iBufferStatus != 1 || planes[0] == nullptr) {
    return std::nullopt;
  }
  const auto width = static_cast<std::size_t>(info.UsrData.sSystemBuffer.iWidth);
  const auto height = static_cast<std::size_t>(info.UsrData.sSystemBuffer.iHeight);
  const auto stride = static_cast<std::size_t>(info.UsrData.sSystemBuffer.iStride[0]);
  std::vector<std::uint8_t> luma(width * height);
  // Rows start stride bytes apart, which can exceed width, so each is copied separately.
  for (std::size_t y = 0; y < height; ++y) {
    std::memcpy(&luma[y * width], planes[0] + y * stride, width);
  }
  return luma;
}

double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double squared = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    squared += d * d;
  }
  // Equal planes would divide by zero below. A difference of 1 in every sample gives mse 1, about
  // 48.13 dB.
  if (squared == 0) return 99;
  const double mse = squared / static_cast<double>(a.size());
  return 10 * std::log10(255.0 * 255.0 / mse);
}

std::vector<std::uint8_t> luma_of(const std::vector<std::uint8_t>& bgra, std::uint32_t width,
                                  std::uint32_t height) {
  std::vector<std::uint8_t> i420(media::i420_size(width, height));
  media::bgra_to_i420(media::BgraImage{bgra.data(), std::size_t{width} * 4, width, height}, i420);
  // I420 stores Y first, so truncation drops just the chroma: a 4x2 frame shrinks from 12 bytes to
  // 8.
  i420.resize(std::size_t{width} * height);
  return i420;
}

}  // namespace quorin::bench
