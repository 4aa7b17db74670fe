// H.264 encoding of captured BGRA frames with OpenH264.
//
// The encoder follows the frames' size (a new size re-configures it and starts
// with a key frame) and applies only the bitrate and frame rate of its settings.
// Calls are synchronous and CPU-bound (colour conversion + EncodeFrame): the
// capture-and-encode loop runs them next to the frame grab on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"
#include "media/bytes.hpp"
#include "platform/capture.hpp"

namespace quorin::media {

struct EncoderSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t keyframe_interval = 0;
};

// One BGRA picture as the encoder reads it (a captured frame's fields).
struct FrameView {
  std::span<const std::uint8_t> data;  // stride * height bytes, rows top to bottom
  std::uint64_t timestamp_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
};

inline FrameView view_of(const platform::CapturedFrame& frame) {
  return FrameView{frame.bytes(), frame.timestamp_us, frame.width, frame.height, frame.stride};
}

struct EncodedFrame {
  SharedBytes data;  // every NAL unit of the picture, Annex B with start codes
  std::uint64_t timestamp_us = 0;
  bool is_keyframe = false;
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // Replaces the encoder: the next encode starts a new stream with an IDR.
  virtual Result<void> init(const EncoderSettings& settings) = 0;
  // Sets the stream up for frames of this size ahead of the first encode (which
  // otherwise does it); an encoder that needs no set-up ignores it.
  virtual Result<void> prepare(std::uint32_t width, std::uint32_t height) {
    (void)width;
    (void)height;
    return {};
  }
  // Zero frames (the rate control skipped the picture) or one.
  virtual Result<std::vector<EncodedFrame>> encode(const FrameView& frame, bool force_keyframe) = 0;
  // Nothing is held back between calls: always empty.
  virtual Result<std::vector<EncodedFrame>> flush() = 0;
};

class OpenH264Encoder final : public VideoEncoder {
 public:
  // Makes the encoder without an OpenH264 handle (the first init creates one).
  static Result<std::unique_ptr<VideoEncoder>> create();

  OpenH264Encoder();
  ~OpenH264Encoder() override;
  OpenH264Encoder(const OpenH264Encoder&) = delete;
  OpenH264Encoder& operator=(const OpenH264Encoder&) = delete;

  Result<void> init(const EncoderSettings& settings) override;
  Result<void> prepare(std::uint32_t width, std::uint32_t height) override;
  Result<std::vector<EncodedFrame>> encode(const FrameView& frame, bool force_keyframe) override;
  Result<std::vector<EncodedFrame>> flush() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The resolution check of the encoder's set-up: the larger side at most 3840,
// the smaller at most 2160.
bool encoder_accepts_resolution(std::uint32_t width, std::uint32_t height);

}  // namespace quorin::media
