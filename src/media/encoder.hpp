// H.264 encoding of captured BGRA frames with OpenH264.
//
// The encoder follows the frames' size (a new size re-configures it and starts
// with a key frame) and applies only the bitrate and frame rate of its settings.
// Calls are synchronous and CPU-bound (colour conversion + EncodeFrame): the
// capture-and-encode loop runs them next to the frame grab on the blocking pool.
#pragma once

#include <chrono>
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

// The RTP packets of the video track are at most this many bytes, header
// included: under the path MTU of IPv6 + UDP + a TURN channel header + the SRTP
// tag (1500 - 40 - 8 - 4 - 16 = 1432) with room left for a VPN's tunnel
// header, as browsers send.
constexpr std::uint32_t kRtpPacketBytes = 1200;
// A slice NAL unit of at most this many bytes travels as one RTP packet of its
// own (a single NAL unit packet): the RTP header (12) and the transport-wide
// congestion control and playout-delay header extensions (12) are taken off.
constexpr std::uint32_t kSliceBytes = kRtpPacketBytes - 12 - 12;

// How OpenH264 codes the pictures; the defaults are the agent's. A cost per
// picture of its own goes with each analysis: on desktop content loop
// filtering, scene-change and background detection cost about 1.3 ms a 1080p
// picture for no visible gain, and slices of one packet each let the threads
// share a picture more evenly than four fixed slices.
//
// The colour conversion takes only the rows the capturer says changed, in
// bands spread over the caller and as many helper threads as OpenH264 has
// threads besides the caller's: they would idle while it runs.
struct EncoderTuning {
  // Slices of at most this many bytes; 0: four fixed slices (one per core).
  std::uint32_t slice_bytes = kSliceBytes;
  bool loop_filter = false;
  bool scene_change_detection = false;
  bool background_detection = false;
  // OpenH264's worker threads; 0: one per processor, at most four (its ceiling
  // for size-limited slices). -1 leaves the choice to OpenH264.
  int threads = 0;
  bool banded_conversion = true;
  bool changed_rows_only = true;
};

// The OpenH264 threads a tuning asks for on this machine (0: OpenH264's choice).
int encoder_threads(const EncoderTuning& tuning);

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
  // The rows that changed since an earlier frame, as the capturer told; none:
  // every row may have. Lives as long as the frame it came with.
  const platform::FrameChanges* changes = nullptr;
};

inline FrameView view_of(const platform::CapturedFrame& frame) {
  return FrameView{frame.bytes(), frame.timestamp_us, frame.width,
                   frame.height,  frame.stride,       &frame.changes};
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
  static Result<std::unique_ptr<VideoEncoder>> create(EncoderTuning tuning = {});

  explicit OpenH264Encoder(EncoderTuning tuning = {});
  ~OpenH264Encoder() override;
  OpenH264Encoder(const OpenH264Encoder&) = delete;
  OpenH264Encoder& operator=(const OpenH264Encoder&) = delete;

  Result<void> init(const EncoderSettings& settings) override;
  Result<void> prepare(std::uint32_t width, std::uint32_t height) override;
  Result<std::vector<EncodedFrame>> encode(const FrameView& frame, bool force_keyframe) override;
  Result<std::vector<EncodedFrame>> flush() override;

  // How long the colour conversion of the last encode took, for timing figures.
  std::chrono::nanoseconds conversion_time() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The resolution check of the encoder's set-up: the larger side at most 3840,
// the smaller at most 2160.
bool encoder_accepts_resolution(std::uint32_t width, std::uint32_t height);

}  // namespace quorin::media
