#include "media/encoder.hpp"

#include <fmt/format.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "media/banded_conversion.hpp"
#include "media/bgra_to_i420.hpp"
#include "platform/system_info.hpp"

namespace quorin::media {
namespace {

constexpr std::uint32_t kMaxLongSide = 3840;
constexpr std::uint32_t kMaxShortSide = 2160;
// OpenH264 spreads a picture over at most four threads with size-limited
// slices; fixed slices are what it spreads them with otherwise, one per core,
// and beyond four their headers cost more than the threads win.
constexpr unsigned kMaxThreads = 4;
constexpr const char* kTarget = "quorin_agent::session::manager";

// What OpenH264 keeps free below a size-limited slice's constraint.
constexpr std::uint32_t kOpenH264SliceMargin = 0x30;

// What the process may use, not what the machine has: confined to two of eight
// processors, threads for eight only waited for each other.
unsigned processors() { return platform::usable_processors(); }
unsigned slice_count() { return std::min(processors(), kMaxThreads); }

AgentError encode_error(std::string_view description) {
  return AgentError::internal(fmt::format("openh264 encode: {}", description));
}
AgentError encode_error(int native) {
  return encode_error(fmt::format("native error code {}", native));
}

struct EncoderDeleter {
  void operator()(ISVCEncoder* encoder) const {
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
  }
};
using EncoderHandle = std::unique_ptr<ISVCEncoder, EncoderDeleter>;

}  // namespace

struct OpenH264Encoder::State {
  struct Active {
    EncoderHandle handle;
    std::uint32_t target_bitrate_bps = 0;
    int trace_level = 0;
    int data_format = videoFormatI420;
    float max_frame_rate = 0;
    std::uint16_t thread_count = 0;
    SFrameBSInfo output{};
    std::optional<std::pair<int, int>> previous_dimensions;
    // Kept across frames: a fresh 1080p buffer per frame costs more than the
    // conversion itself, and the rows of a frame that did not change since the
    // one converted last (converted_id, of converted_size) are already in it.
    std::vector<std::uint8_t> i420;
    std::uint64_t converted_id = 0;
    std::pair<std::uint32_t, std::uint32_t> converted_size{0, 0};
  };
  EncoderTuning tuning;
  std::optional<Active> encoder;
  // Made at the first picture, kept across init: its threads serve every stream.
  std::unique_ptr<BandedConverter> converter;
  std::vector<RowRange> rows;  // the rows to convert, kept: no allocation per picture
  bool threads_told = false;
  std::chrono::nanoseconds conversion_time{0};

  // The frame into `encoder->i420`: only its changed rows when the buffer holds
  // the frame they changed from.
  void convert(const FrameView& frame);

  BandedConverter& banded_converter() {
    if (!converter) {
      const int threads = encoder_threads(tuning);
      const unsigned helpers =
          tuning.banded_conversion ? static_cast<unsigned>(std::max(threads, 1) - 1) : 0;
      converter = std::make_unique<BandedConverter>(helpers);
    }
    return *converter;
  }
};

int encoder_threads(const EncoderTuning& tuning) {
  if (tuning.threads < 0) return 0;
  if (tuning.threads > 0) return tuning.threads;
  return static_cast<int>(std::min(processors(), kMaxThreads));
}

void OpenH264Encoder::State::convert(const FrameView& frame) {
  Active& enc = *encoder;
  const std::pair<std::uint32_t, std::uint32_t> size{frame.width, frame.height};
  const platform::FrameChanges* changes = tuning.changed_rows_only ? frame.changes : nullptr;
  rows.clear();
  if (changes != nullptr && changes->follows != 0 && changes->follows == enc.converted_id &&
      enc.converted_size == size) {
    for (const platform::FrameRows& r : changes->rows) rows.push_back({r.begin, r.end});
  } else {
    rows.push_back({0, frame.height});
  }
  const BgraImage image{frame.data.data(), frame.stride, frame.width, frame.height};
  const auto started = std::chrono::steady_clock::now();
  if (tuning.banded_conversion) {
    banded_converter().convert(image, enc.i420, rows);
  } else {
    for (const RowRange& r : rows) bgra_to_i420_rows(image, enc.i420, r);
  }
  conversion_time = std::chrono::steady_clock::now() - started;
  enc.converted_id = changes != nullptr ? changes->id : 0;
  enc.converted_size = size;
}

bool encoder_accepts_resolution(std::uint32_t width, std::uint32_t height) {
  return std::max(width, height) <= kMaxLongSide && std::min(width, height) <= kMaxShortSide;
}

Result<std::unique_ptr<VideoEncoder>> OpenH264Encoder::create(EncoderTuning tuning) {
  return std::unique_ptr<VideoEncoder>(std::make_unique<OpenH264Encoder>(tuning));
}

OpenH264Encoder::OpenH264Encoder(EncoderTuning tuning) : state_(std::make_unique<State>()) {
  state_->tuning = tuning;
}
OpenH264Encoder::~OpenH264Encoder() = default;

Result<void> OpenH264Encoder::init(const EncoderSettings& settings) {
  const std::uint64_t bps = std::uint64_t{settings.bitrate_kbps} * 1000;
  const auto target = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(bps, std::numeric_limits<std::uint32_t>::max()));

  ISVCEncoder* raw = nullptr;
  const int rc = WelsCreateSVCEncoder(&raw);
  if (rc != 0 || raw == nullptr) {
    return fail(AgentError::internal(
        fmt::format("openh264 encoder init: native error code {}", rc != 0 ? rc : -1)));
  }
  // The old encoder (if any) is uninitialised and destroyed by the assignment.
  State::Active active;
  active.handle.reset(raw);
  active.target_bitrate_bps = target;
  active.max_frame_rate = static_cast<float>(settings.fps);
  active.thread_count = static_cast<std::uint16_t>(encoder_threads(state_->tuning));
  state_->encoder = std::move(active);
  return {};
}

Result<void> OpenH264Encoder::prepare(std::uint32_t w, std::uint32_t h) {
  if (!state_->encoder) return fail(AgentError::internal("encoder not initialised"));
  State::Active& enc = *state_->encoder;
  // A size the encoder cannot take is left to the first encode, which says why.
  if (w == 0 || h == 0 || w % 2 != 0 || h % 2 != 0) return {};
  const std::pair<int, int> dims{static_cast<int>(w), static_cast<int>(h)};
  if (enc.previous_dimensions == dims) return {};
  // Touched now, so that the first conversion writes to memory already mapped.
  enc.i420.resize(i420_size(w, h));
  if (!state_->threads_told) {
    // Once for the encoder's life, which is the session's.
    state_->threads_told = true;
    QLOG_INFO(kTarget, "encoder threads", log::field("threads", enc.thread_count),
              log::field("processors", processors()),
              log::field("conversion_threads", state_->banded_converter().helpers() + 1));
  }
  if (!encoder_accepts_resolution(w, h)) {
    return fail(encode_error("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical"));
  }
  SEncParamExt params;
  std::memset(&params, 0, sizeof(params));
  if (int rc = enc.handle->GetDefaultParams(&params); rc != 0) return fail(encode_error(rc));
  params.iUsageType = CAMERA_VIDEO_REAL_TIME;
  params.iPicWidth = dims.first;
  params.iPicHeight = dims.second;
  if (enc.target_bitrate_bps > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return fail(encode_error(fmt::format(
        "target bitrate {} bps does not fit a signed 32-bit integer", enc.target_bitrate_bps)));
  }
  params.iTargetBitrate = static_cast<int>(enc.target_bitrate_bps);
  params.iRCMode = RC_QUALITY_MODE;
  params.fMaxFrameRate = enc.max_frame_rate;
  params.eSpsPpsIdStrategy = CONSTANT_ID;
  params.iMultipleThreadIdc = enc.thread_count;
  params.bEnableFrameSkip = true;
  params.bEnableDenoise = false;
  const EncoderTuning& tuning = state_->tuning;
  params.iLoopFilterDisableIdc = tuning.loop_filter ? 0 : 1;
  params.bEnableSceneChangeDetect = tuning.scene_change_detection;
  params.bEnableBackgroundDetection = tuning.background_detection;
  SSliceArgument& slices = params.sSpatialLayers[0].sSliceArgument;
  if (tuning.slice_bytes != 0) {
    // OpenH264 ends a slice some bytes short of the constraint (its margin for
    // the NAL header and the last macroblock), and wants that margin free in
    // the largest NAL unit it is told of.
    slices.uiSliceMode = SM_SIZELIMITED_SLICE;
    slices.uiSliceSizeConstraint = tuning.slice_bytes;
    params.uiMaxNalSize = tuning.slice_bytes + kOpenH264SliceMargin;
  } else {
    slices.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    slices.uiSliceNum = slice_count();
  }
  if (!enc.previous_dimensions) {
    if (int rc = enc.handle->InitializeExt(&params); rc != 0) return fail(encode_error(rc));
    if (int rc = enc.handle->SetOption(ENCODER_OPTION_TRACE_LEVEL, &enc.trace_level); rc != 0) {
      return fail(encode_error(rc));
    }
    if (int rc = enc.handle->SetOption(ENCODER_OPTION_DATAFORMAT, &enc.data_format); rc != 0) {
      return fail(encode_error(rc));
    }
  } else {
    if (int rc = enc.handle->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params); rc != 0) {
      return fail(encode_error(rc));
    }
    if (int rc = enc.handle->ForceIntraFrame(true); rc != 0) return fail(encode_error(rc));
  }
  enc.previous_dimensions = dims;
  return {};
}

Result<std::vector<EncodedFrame>> OpenH264Encoder::encode(const FrameView& frame,
                                                          bool force_keyframe) {
  if (!state_->encoder) return fail(AgentError::internal("encoder not initialised"));
  State::Active& enc = *state_->encoder;
  // Asked for before any check: a rejected frame still leaves the request in place.
  if (force_keyframe) enc.handle->ForceIntraFrame(true);

  const std::uint32_t w = frame.width;
  const std::uint32_t h = frame.height;
  if (w == 0 || h == 0) return fail(AgentError::internal("encoder received zero-sized frame"));
  if (w % 2 != 0 || h % 2 != 0) {
    return fail(
        AgentError::internal(fmt::format("openh264 requires even dimensions, got {}x{}", w, h)));
  }
  const std::uint64_t needed = std::uint64_t{frame.stride} * h;
  if (frame.data.size() < needed) {
    return fail(AgentError::internal(fmt::format("frame buffer too small: {} < {} * {} = {}",
                                                 frame.data.size(), frame.stride, h, needed)));
  }
  // A pitch below a row's pixels would make the conversion read past the buffer.
  if (std::uint64_t{frame.stride} < std::uint64_t{w} * 4) {
    return fail(
        AgentError::internal(fmt::format("frame stride too small: {} < 4 * {}", frame.stride, w)));
  }

  std::vector<std::uint8_t>& i420 = enc.i420;
  i420.resize(i420_size(w, h));
  state_->convert(frame);

  const std::pair<int, int> dims{static_cast<int>(w), static_cast<int>(h)};
  if (enc.previous_dimensions != dims) {
    if (auto prepared = prepare(w, h); !prepared) return fail(std::move(prepared).error());
  }

  SSourcePicture picture;
  std::memset(&picture, 0, sizeof(picture));
  picture.iColorFormat = videoFormatI420;
  picture.iStride[0] = dims.first;
  picture.iStride[1] = dims.first / 2;
  picture.iStride[2] = dims.first / 2;
  picture.pData[0] = i420.data();
  picture.pData[1] = i420.data() + std::size_t{w} * h;
  picture.pData[2] = picture.pData[1] + std::size_t{w} * h / 4;
  picture.iPicWidth = dims.first;
  picture.iPicHeight = dims.second;
  picture.uiTimeStamp = 0;

  std::memset(&enc.output, 0, sizeof(enc.output));
  if (int rc = enc.handle->EncodeFrame(&picture, &enc.output); rc != 0) {
    return fail(encode_error(rc));
  }

  std::size_t total = 0;
  for (int l = 0; l < enc.output.iLayerNum; ++l) {
    const SLayerBSInfo& layer = enc.output.sLayerInfo[l];
    for (int n = 0; n < layer.iNalCount; ++n)
      total += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
  }
  std::vector<EncodedFrame> out;
  if (total == 0) return out;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(total);
  for (int l = 0; l < enc.output.iLayerNum; ++l) {
    const SLayerBSInfo& layer = enc.output.sLayerInfo[l];
    std::size_t layer_size = 0;
    for (int n = 0; n < layer.iNalCount; ++n)
      layer_size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    bytes.insert(bytes.end(), layer.pBsBuf, layer.pBsBuf + layer_size);
  }
  const EVideoFrameType type = enc.output.eFrameType;
  out.push_back(EncodedFrame{make_shared_bytes(std::move(bytes)), frame.timestamp_us,
                             type == videoFrameTypeIDR || type == videoFrameTypeI});
  return out;
}

Result<std::vector<EncodedFrame>> OpenH264Encoder::flush() { return std::vector<EncodedFrame>{}; }

std::chrono::nanoseconds OpenH264Encoder::conversion_time() const {
  return state_->conversion_time;
}

}  // namespace quorin::media
