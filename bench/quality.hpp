// Picture quality of an encoded stream: OpenH264's own decoder turns the
// access units back into pictures, whose luma is compared with the frames they
// were made from (PSNR-Y).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

class ISVCDecoder;

namespace quorin::bench {

class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  bool ok() const { return decoder_ != nullptr; }

  // The luma plane (width x height, no padding) of the picture that one access
  // unit decodes to; none when it gives no picture or fails.
  std::optional<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> access_unit);

 private:
  ISVCDecoder* decoder_ = nullptr;
};

// PSNR of two luma planes of the same size, in dB (99 when they are equal).
double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// The luma plane of a BGRA frame as the encoder sees it (the shipped conversion).
std::vector<std::uint8_t> luma_of(const std::vector<std::uint8_t>& bgra, std::uint32_t width,
                                  std::uint32_t height);

}  // namespace quorin::bench
