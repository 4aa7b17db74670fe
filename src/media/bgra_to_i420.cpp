#include "media/bgra_to_i420.hpp"

#include <immintrin.h>

#include <algorithm>

namespace quorin::media {
namespace {

inline std::uint8_t luma(int b, int g, int r) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
inline std::uint8_t chroma_u(int b, int g, int r) {
  return static_cast<std::uint8_t>(
      std::clamp(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128, 16, 240));
}
inline std::uint8_t chroma_v(int b, int g, int r) {
  return static_cast<std::uint8_t>(
      std::clamp(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128, 16, 240));
}

struct Planes {
  std::uint8_t* y;
  std::uint8_t* u;
  std::uint8_t* v;
};

Planes planes_of(const BgraImage& image, std::span<std::uint8_t> out) {
  const std::size_t luma_size = std::size_t{image.width} * image.height;
  const std::size_t chroma_size = luma_size / 4;
  return {out.data(), out.data() + luma_size, out.data() + luma_size + chroma_size};
}

// Converts the columns [x_begin, width) of chroma row `cy` (source rows 2cy and 2cy+1).
void convert_row_pair_scalar(const BgraImage& image, const Planes& p, std::uint32_t cy,
                             std::uint32_t x_begin) {
  const std::uint32_t w = image.width;
  const std::uint8_t* row0 = image.data + std::size_t{2 * cy} * image.stride;
  const std::uint8_t* row1 = row0 + image.stride;
  std::uint8_t* y0 = p.y + std::size_t{2 * cy} * w;
  std::uint8_t* y1 = y0 + w;
  std::uint8_t* u = p.u + std::size_t{cy} * (w / 2);
  std::uint8_t* v = p.v + std::size_t{cy} * (w / 2);
  for (std::uint32_t x = x_begin; x < w; x += 2) {
    const std::uint8_t* a = row0 + 4 * std::size_t{x};
    const std::uint8_t* b = row1 + 4 * std::size_t{x};
    y0[x] = luma(a[0], a[1], a[2]);
    y0[x + 1] = luma(a[4], a[5], a[6]);
    y1[x] = luma(b[0], b[1], b[2]);
    y1[x + 1] = luma(b[4], b[5], b[6]);
    const int sb = (a[0] + a[4] + b[0] + b[4]) / 4;
    const int sg = (a[1] + a[5] + b[1] + b[5]) / 4;
    const int sr = (a[2] + a[6] + b[2] + b[6]) / 4;
    u[x / 2] = chroma_u(sb, sg, sr);
    v[x / 2] = chroma_v(sb, sg, sr);
  }
}

// ---------------------------------------------------------------- AVX2

// Y of 16 pixels (two registers of 8) as sixteen 16-bit values, lane-interleaved:
// pixels 0-3, 8-11 | 4-7, 12-15. The 129 of green does not fit a signed byte,
// so green is split across the two pairs: (25 B + 103 G) + (66 R + 26 G). Each
// pair stays below 2^15 (exact in maddubs) and the sum below 2^16.
__attribute__((target("avx2"))) inline __m256i luma16(__m256i a, __m256i b) {
  const __m256i bgrg = _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13, 0, 1,
                                        2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13);
  const __m256i coeff =
      _mm256_setr_epi8(25, 103, 66, 26, 25, 103, 66, 26, 25, 103, 66, 26, 25, 103, 66, 26, 25, 103,
                       66, 26, 25, 103, 66, 26, 25, 103, 66, 26, 25, 103, 66, 26);
  const __m256i pa = _mm256_maddubs_epi16(_mm256_shuffle_epi8(a, bgrg), coeff);
  const __m256i pb = _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, bgrg), coeff);
  const __m256i sum = _mm256_add_epi16(_mm256_hadd_epi16(pa, pb), _mm256_set1_epi16(128));
  return _mm256_add_epi16(_mm256_srli_epi16(sum, 8), _mm256_set1_epi16(16));
}

// Y of 32 pixels (128 bytes at `src`) into 32 bytes at `dst`.
__attribute__((target("avx2"))) inline void luma32(const std::uint8_t* src, std::uint8_t* dst) {
  const __m256i* s = reinterpret_cast<const __m256i*>(src);
  const __m256i lo = luma16(_mm256_loadu_si256(s), _mm256_loadu_si256(s + 1));
  const __m256i hi = luma16(_mm256_loadu_si256(s + 2), _mm256_loadu_si256(s + 3));
  // 32-bit groups of 4 pixels after packus: 0-3, 8-11, 16-19, 24-27 | 4-7, 12-15, 20-23, 28-31.
  const __m256i packed = _mm256_packus_epi16(lo, hi);
  const __m256i ordered =
      _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), ordered);
}

// Averaged B, G, R, A (16-bit each) of four 2x2 blocks: 8 pixels of two rows.
// Result lanes: blocks 0,1 | blocks 2,3.
__attribute__((target("avx2"))) inline __m256i block_average4(__m256i top, __m256i bottom) {
  // Same channel of two neighbouring pixels side by side, then summed by maddubs.
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4,
                                         1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i t = _mm256_maddubs_epi16(_mm256_shuffle_epi8(top, pairs), ones);
  const __m256i b = _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, pairs), ones);
  return _mm256_srli_epi16(_mm256_add_epi16(t, b), 2);
}

// U and V of 16 columns (8 blocks) of a row pair. The block averages fit a
// byte and every coefficient a signed byte, so maddubs forms the two halves of
// each numerator exactly in 16 bits (|sum| <= 112 * 255 < 2^15).
__attribute__((target("avx2"))) inline void chroma16(const std::uint8_t* row0,
                                                     const std::uint8_t* row1, std::uint8_t* u,
                                                     std::uint8_t* v) {
  const __m256i* t = reinterpret_cast<const __m256i*>(row0);
  const __m256i* b = reinterpret_cast<const __m256i*>(row1);
  const __m256i avg_a = block_average4(_mm256_loadu_si256(t), _mm256_loadu_si256(b));
  const __m256i avg_b = block_average4(_mm256_loadu_si256(t + 1), _mm256_loadu_si256(b + 1));
  // Bytes b, g, r, a per block, blocks 0-7 in order.
  const __m256i blocks = _mm256_permute4x64_epi64(_mm256_packus_epi16(avg_a, avg_b), 0xD8);
  const __m256i coeff_u =
      _mm256_setr_epi8(112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112,
                       -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0);
  const __m256i coeff_v =
      _mm256_setr_epi8(-18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18,
                       -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0);
  // U0-3 V0-3 | U4-7 V4-7
  const __m256i sum = _mm256_hadd_epi16(_mm256_maddubs_epi16(blocks, coeff_u),
                                        _mm256_maddubs_epi16(blocks, coeff_v));
  __m256i c = _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(128)), 8),
                               _mm256_set1_epi16(128));
  c = _mm256_min_epi16(_mm256_max_epi16(c, _mm256_set1_epi16(16)), _mm256_set1_epi16(240));
  const __m256i bytes = _mm256_packus_epi16(c, _mm256_setzero_si256());
  const __m256i ordered =
      _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 3, 6, 7));
  const __m128i low = _mm256_castsi256_si128(ordered);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(u), low);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(v), _mm_srli_si128(low, 8));
}

// Chroma rows [cy_begin, cy_end), i.e. source rows 2cy_begin to 2cy_end - 1.
__attribute__((target("avx2"))) void convert_avx2(const BgraImage& image, const Planes& p,
                                                  std::uint32_t cy_begin, std::uint32_t cy_end) {
  const std::uint32_t w = image.width;
  const std::uint32_t luma_end = w & ~31u;
  const std::uint32_t chroma_end = w & ~15u;
  for (std::uint32_t cy = cy_begin; cy < cy_end; ++cy) {
    const std::uint8_t* row0 = image.data + std::size_t{2 * cy} * image.stride;
    const std::uint8_t* row1 = row0 + image.stride;
    std::uint8_t* y0 = p.y + std::size_t{2 * cy} * w;
    std::uint8_t* y1 = y0 + w;
    for (std::uint32_t x = 0; x < luma_end; x += 32) {
      luma32(row0 + 4 * std::size_t{x}, y0 + x);
      luma32(row1 + 4 * std::size_t{x}, y1 + x);
    }
    std::uint8_t* u = p.u + std::size_t{cy} * (w / 2);
    std::uint8_t* v = p.v + std::size_t{cy} * (w / 2);
    for (std::uint32_t x = 0; x < chroma_end; x += 16) {
      chroma16(row0 + 4 * std::size_t{x}, row1 + 4 * std::size_t{x}, u + x / 2, v + x / 2);
    }
    // The last columns (fewer than 32) go through the scalar formula; it rewrites
    // a few chroma values the vector loop already wrote, with the same bytes.
    if (luma_end < w) convert_row_pair_scalar(image, p, cy, std::min(luma_end, chroma_end));
  }
}

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace

void bgra_to_i420_reference(const BgraImage& image, std::span<std::uint8_t> out) {
  const Planes p = planes_of(image, out);
  const std::uint32_t w = image.width;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.data + std::size_t{y} * image.stride;
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* px = row + 4 * std::size_t{x};
      p.y[std::size_t{y} * w + x] = luma(px[0], px[1], px[2]);
    }
  }
  for (std::uint32_t cy = 0; cy < image.height / 2; ++cy) {
    const std::uint8_t* row0 = image.data + std::size_t{2 * cy} * image.stride;
    const std::uint8_t* row1 = row0 + image.stride;
    for (std::uint32_t cx = 0; cx < w / 2; ++cx) {
      const std::uint8_t* a = row0 + 8 * std::size_t{cx};
      const std::uint8_t* b = row1 + 8 * std::size_t{cx};
      const int sb = (a[0] + a[4] + b[0] + b[4]) / 4;
      const int sg = (a[1] + a[5] + b[1] + b[5]) / 4;
      const int sr = (a[2] + a[6] + b[2] + b[6]) / 4;
      p.u[std::size_t{cy} * (w / 2) + cx] = chroma_u(sb, sg, sr);
      p.v[std::size_t{cy} * (w / 2) + cx] = chroma_v(sb, sg, sr);
    }
  }
}

void bgra_to_i420(const BgraImage& image, std::span<std::uint8_t> out) {
  bgra_to_i420_rows(image, out, RowRange{0, image.height});
}

void bgra_to_i420_rows(const BgraImage& image, std::span<std::uint8_t> out, RowRange rows) {
  const Planes p = planes_of(image, out);
  // Out to whole row pairs: a chroma row is made of two picture rows.
  const std::uint32_t pairs = image.height / 2;
  const std::uint32_t cy_begin = std::min(rows.begin / 2, pairs);
  const std::uint32_t cy_end = std::min((std::min(rows.end, image.height) + 1) / 2, pairs);
  if (cy_begin >= cy_end) return;
  if (cpu_has_avx2()) {
    convert_avx2(image, p, cy_begin, cy_end);
    return;
  }
  for (std::uint32_t cy = cy_begin; cy < cy_end; ++cy) convert_row_pair_scalar(image, p, cy, 0);
}

bool bgra_to_i420_is_vectorised() { return cpu_has_avx2(); }

}  // namespace quorin::media
