#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "media/encoder.hpp"

namespace quorin::media {
namespace {

struct TestFrame {
  std::vector<std::uint8_t> bytes;
  FrameView view;
};

// A frame with a moving gradient, so consecutive frames differ.
TestFrame make_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 0,
                     std::uint32_t padding = 0) {
  TestFrame f;
  const std::uint32_t stride = w * 4 + padding;
  f.bytes.resize(std::size_t{stride} * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &f.bytes[std::size_t{y} * stride + x * 4];
      p[0] = static_cast<std::uint8_t>(x + seed);
      p[1] = static_cast<std::uint8_t>(y * 2 + seed);
      p[2] = static_cast<std::uint8_t>((x ^ y) + seed * 3);
      p[3] = 255;
    }
  }
  f.view = FrameView{f.bytes, 1000 + seed, w, h, stride};
  return f;
}

std::unique_ptr<VideoEncoder> started_encoder(std::uint32_t kbps = 2000, std::uint32_t fps = 30) {
  auto made = OpenH264Encoder::create();
  EXPECT_TRUE(made.ok());
  auto encoder = std::move(made).value();
  EXPECT_TRUE(encoder->init({1280, 720, fps, kbps, 60}).ok());
  return encoder;
}

std::string error_text(const Result<std::vector<EncodedFrame>>& r) {
  return r.ok() ? std::string("<ok>") : r.error().display();
}

// Decodes an access unit with OpenH264's decoder and reports the picture size.
struct Decoder {
  ISVCDecoder* decoder = nullptr;
  Decoder() {
    WelsCreateDecoder(&decoder);
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    decoder->Initialize(&param);
  }
  ~Decoder() {
    decoder->Uninitialize();
    WelsDestroyDecoder(decoder);
  }
  std::pair<int, int> decode(const EncodedFrame& frame) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    decoder->DecodeFrameNoDelay(frame.data->data(), static_cast<int>(frame.data->size()), planes,
                                &info);
    if (info.iBufferStatus != 1) return {0, 0};
    return {info.UsrData.sSystemBuffer.iWidth, info.UsrData.sSystemBuffer.iHeight};
  }
};

TEST(MediaEncoder, EncodeBeforeInitFails) {
  auto encoder = std::move(OpenH264Encoder::create()).value();
  auto f = make_frame(16, 16);
  EXPECT_EQ(error_text(encoder->encode(f.view, false)), "internal: encoder not initialised");
}

TEST(MediaEncoder, RejectsBadFramesWithTheirTexts) {
  auto encoder = started_encoder();
  auto odd = make_frame(1, 2);
  EXPECT_EQ(error_text(encoder->encode(odd.view, false)),
            "internal: openh264 requires even dimensions, got 1x2");
  auto zero = make_frame(16, 16);
  zero.view.width = 0;
  EXPECT_EQ(error_text(encoder->encode(zero.view, false)),
            "internal: encoder received zero-sized frame");
  auto shorter = make_frame(16, 16, 0, 8);
  shorter.view.data = shorter.view.data.first(shorter.bytes.size() - 1);
  EXPECT_EQ(error_text(encoder->encode(shorter.view, false)),
            "internal: frame buffer too small: 1151 < 72 * 16 = 1152");
  auto narrow = make_frame(16, 16);
  narrow.view.stride = 60;  // below 4 * width: would read past the rows
  EXPECT_FALSE(encoder->encode(narrow.view, false).ok());
  // The encoder stays usable after rejected frames.
  auto good = make_frame(64, 64);
  EXPECT_TRUE(encoder->encode(good.view, false).ok());
}

TEST(MediaEncoder, ResolutionLimits) {
  struct Case {
    std::uint32_t w, h;
    bool accepted;
  };
  for (const Case c : {Case{3840, 2160, true}, Case{2160, 3840, true}, Case{3842, 2160, false},
                       Case{2162, 2162, false}, Case{3842, 2, false}}) {
    EXPECT_EQ(encoder_accepts_resolution(c.w, c.h), c.accepted) << c.w << "x" << c.h;
  }
  auto encoder = started_encoder();
  auto too_big = make_frame(2162, 2162);
  EXPECT_EQ(error_text(encoder->encode(too_big.view, false)),
            "internal: openh264 encode: Encoder max resolution 3840x2160 horizontal or 2160x3840 "
            "vertical");
  auto largest = make_frame(3840, 2160);
  auto r = encoder->encode(largest.view, false);
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  Decoder decoder;
  EXPECT_EQ(decoder.decode(r->front()), std::make_pair(3840, 2160));
}

TEST(MediaEncoder, FirstFrameIsAKeyFrameWithoutBeingForced) {
  auto encoder = started_encoder();
  auto f = make_frame(320, 240, 1);
  auto first = encoder->encode(f.view, false);
  ASSERT_TRUE(first.ok()) << first.error().display();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_TRUE(first->front().is_keyframe);
  EXPECT_EQ(first->front().timestamp_us, 1001u);
  const auto& bytes = *first->front().data;
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_TRUE(bytes[0] == 0 && bytes[1] == 0 && (bytes[2] == 1 || (bytes[2] == 0 && bytes[3] == 1)))
      << "Annex B start code expected";
  Decoder decoder;
  EXPECT_EQ(decoder.decode(first->front()), std::make_pair(320, 240));

  auto g = make_frame(320, 240, 2);
  auto second = encoder->encode(g.view, false);
  ASSERT_TRUE(second.ok());
  if (!second->empty()) {
    EXPECT_FALSE(second->front().is_keyframe);
  }
  auto h = make_frame(320, 240, 3);
  auto forced = encoder->encode(h.view, true);
  ASSERT_TRUE(forced.ok());
  ASSERT_EQ(forced->size(), 1u);
  EXPECT_TRUE(forced->front().is_keyframe);
}

// Set up ahead of the first frame: that frame is the stream's key frame all the
// same, a frame of another size still reconfigures, and a size the encoder
// cannot take is left to the frame that brings it.
TEST(MediaEncoder, PrepareSetsTheStreamUpAheadOfTheFirstFrame) {
  auto encoder = started_encoder();
  ASSERT_TRUE(encoder->prepare(320, 240).ok());
  ASSERT_TRUE(encoder->prepare(320, 240).ok());  // a second time changes nothing
  auto f = make_frame(320, 240, 1);
  auto first = encoder->encode(f.view, false);
  ASSERT_TRUE(first.ok()) << first.error().display();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_TRUE(first->front().is_keyframe);
  Decoder decoder;
  EXPECT_EQ(decoder.decode(first->front()), std::make_pair(320, 240));

  auto g = make_frame(640, 480, 2);
  auto resized = encoder->encode(g.view, false);
  ASSERT_TRUE(resized.ok()) << resized.error().display();
  ASSERT_EQ(resized->size(), 1u);
  EXPECT_TRUE(resized->front().is_keyframe);
  EXPECT_EQ(decoder.decode(resized->front()), std::make_pair(640, 480));

  auto odd = started_encoder();
  EXPECT_TRUE(odd->prepare(321, 240).ok());
  auto h = make_frame(321, 240, 3);
  auto refused = odd->encode(h.view, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().display().find("even dimensions"), std::string::npos);
}

TEST(MediaEncoder, SizeChangeReconfiguresAndStartsWithAKeyFrame) {
  auto encoder = started_encoder();
  Decoder decoder;
  auto a = make_frame(320, 240, 1);
  ASSERT_TRUE(encoder->encode(a.view, false).ok());
  auto b = make_frame(320, 240, 2);
  ASSERT_TRUE(encoder->encode(b.view, false).ok());
  auto c = make_frame(640, 360, 3, 16);  // another size, with row padding
  auto r = encoder->encode(c.view, false);
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE(r->front().is_keyframe);
  EXPECT_EQ(decoder.decode(r->front()), std::make_pair(640, 360));
}

TEST(MediaEncoder, InitStartsANewStream) {
  auto encoder = started_encoder();
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto f = make_frame(160, 120, i);
    ASSERT_TRUE(encoder->encode(f.view, false).ok());
  }
  ASSERT_TRUE(encoder->init({160, 120, 15, 500, 30}).ok());
  auto f = make_frame(160, 120, 9);
  auto r = encoder->encode(f.view, false);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE(r->front().is_keyframe);
}

TEST(MediaEncoder, BitrateLimit) {
  // A high but real target encodes. (OpenH264 2.3 itself refuses targets above
  // its level's maximum long before the signed 32-bit field overflows.)
  auto fits = started_encoder(50'000);
  auto f = make_frame(64, 64);
  EXPECT_TRUE(fits->encode(f.view, false).ok());
  // 4,294,968 kbps saturates at 4,294,967,295 bps, which does not fit: the
  // first encode fails and names the conversion.
  auto saturated = started_encoder(4'294'968);
  auto r = saturated->encode(f.view, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "internal: openh264 encode: target bitrate 4294967295 bps does not fit a signed 32-bit "
            "integer");
}

TEST(MediaEncoder, ForcedKeyFrameRequestSurvivesARejectedFrame) {
  auto encoder = started_encoder();
  auto a = make_frame(320, 240, 1);
  ASSERT_TRUE(encoder->encode(a.view, false).ok());
  auto b = make_frame(320, 240, 2);
  ASSERT_TRUE(encoder->encode(b.view, false).ok());
  auto odd = make_frame(3, 2);
  ASSERT_FALSE(encoder->encode(odd.view, true).ok());
  auto c = make_frame(320, 240, 3);
  auto r = encoder->encode(c.view, false);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE(r->front().is_keyframe);
}

// The NAL units of an Annex B access unit, start codes taken off.
std::vector<std::span<const std::uint8_t>> nal_units(const std::vector<std::uint8_t>& au) {
  std::vector<std::span<const std::uint8_t>> units;
  std::size_t start = std::string::npos;
  for (std::size_t i = 0; i + 2 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if (start != std::string::npos) {
        std::size_t end = i;
        if (end > start && au[end - 1] == 0) --end;  // a four-byte start code
        units.emplace_back(au.data() + start, end - start);
      }
      start = i + 3;
      i += 2;
    }
  }
  if (start != std::string::npos) units.emplace_back(au.data() + start, au.size() - start);
  return units;
}

// Every slice fits one RTP packet with its header and extensions, in key
// frames and in the pictures after them, from a small picture to the largest
// screen, and with the bits to spare that make slices large. The stream still
// decodes to the frames' size, and stays in the baseline profile.
TEST(MediaEncoder, EverySliceFitsOneRtpPacket) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t kbps;
  };
  for (const Case c : {Case{320, 240, 2000}, Case{1280, 720, 8000}, Case{1920, 1080, 20000}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.kbps << " kbps");
    auto encoder = started_encoder(c.kbps);
    Decoder decoder;
    std::size_t largest = 0;
    std::size_t slices = 0;
    for (std::uint32_t i = 0; i < 6; ++i) {
      auto f = make_frame(c.width, c.height, i * 5);
      auto r = encoder->encode(f.view, i == 3);
      ASSERT_TRUE(r.ok()) << r.error().display();
      for (const auto& picture : *r) {
        for (auto unit : nal_units(*picture.data)) {
          ASSERT_FALSE(unit.empty());
          const int type = unit[0] & 0x1f;
          if (type == 7) EXPECT_EQ(unit[1], 66) << "profile_idc: baseline";
          if (type != 1 && type != 5) continue;  // slices of P and IDR pictures
          ++slices;
          largest = std::max(largest, unit.size());
          EXPECT_LE(unit.size(), kSliceBytes) << "frame " << i;
        }
        EXPECT_EQ(decoder.decode(picture),
                  std::make_pair(static_cast<int>(c.width), static_cast<int>(c.height)));
      }
    }
    EXPECT_GT(slices, 6u);
    std::printf("%ux%u: %zu slices, the largest %zu bytes (limit %u)\n", c.width, c.height, slices,
                largest, kSliceBytes);
  }
  EXPECT_LE(kSliceBytes + 12 + 12, kRtpPacketBytes);
}

// A capturer's buffer kept from frame to frame: each frame says which rows it
// rewrote since the one before.
struct KeptBuffer {
  static constexpr std::uint32_t kWidth = 1280;
  static constexpr std::uint32_t kHeight = 720;
  static constexpr std::uint32_t kStride = kWidth * 4 + 32;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(std::size_t{kStride} * kHeight);
  platform::FrameChanges changes;

  void paint(std::uint32_t from, std::uint32_t to, std::uint32_t seed) {
    for (std::uint32_t y = from; y < to; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        std::uint8_t* p = &bytes[std::size_t{y} * kStride + x * 4];
        p[0] = static_cast<std::uint8_t>(x * 3 + seed);
        p[1] = static_cast<std::uint8_t>(y + (x >> 4) * seed);
        p[2] = static_cast<std::uint8_t>((x ^ (y * 7)) + seed);
      }
    }
  }
  FrameView view(std::uint64_t id, std::uint64_t follows, std::vector<platform::FrameRows> rows) {
    changes = platform::FrameChanges{id, follows, std::move(rows)};
    return FrameView{bytes, id * 33'333, kWidth, kHeight, kStride, &changes};
  }
};

// Converting only the rows a frame says changed since the frame converted
// last gives the stream that converting every row gives, and a frame that
// follows another one (a broken chain) is converted whole. Both encoders run
// the shipped threads and banded conversion.
TEST(MediaEncoder, OnlyTheChangedRowsAreConvertedAndTheStreamStaysTheSame) {
  EncoderTuning whole_rows;
  whole_rows.changed_rows_only = false;
  auto changed = std::move(OpenH264Encoder::create()).value();
  auto whole = std::move(OpenH264Encoder::create(whole_rows)).value();
  for (auto* e : {changed.get(), whole.get()}) ASSERT_TRUE(e->init({1280, 720, 30, 2000, 60}).ok());
  KeptBuffer buffer;
  struct Step {
    const char* what;
    std::vector<platform::FrameRows> painted;
    bool follows_another = false;  // names a frame other than the one before
    std::vector<platform::FrameRows> rows;
  };
  const Step steps[] = {
      {"the first frame", {{0, 720}}, false, {{0, 720}}},
      {"a band", {{101, 140}}, false, {{101, 140}}},
      {"two bands", {{0, 3}, {400, 719}}, false, {{0, 3}, {400, 719}}},
      {"nothing", {}, false, {}},
      {"after another frame than the last", {{0, 720}}, true, {}},
      {"the last row", {{719, 720}}, false, {{719, 720}}},
  };
  std::uint64_t id = 100;
  std::uint32_t seed = 1;
  for (const Step& step : steps) {
    for (const auto& band : step.painted) buffer.paint(band.begin, band.end, seed);
    ++seed;
    const std::uint64_t follows = step.follows_another ? 999 : id;
    ++id;
    auto a = changed->encode(buffer.view(id, follows, step.rows), false);
    auto b = whole->encode(buffer.view(id, follows, step.rows), false);
    ASSERT_TRUE(a.ok() && b.ok()) << step.what;
    ASSERT_EQ(a->size(), b->size()) << step.what;
    for (std::size_t i = 0; i < a->size(); ++i) {
      EXPECT_EQ(*(*a)[i].data, *(*b)[i].data) << step.what;
    }
  }
}

TEST(MediaEncoder, FlushIsAlwaysEmpty) {
  auto encoder = started_encoder();
  auto r = encoder->flush();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace quorin::media
