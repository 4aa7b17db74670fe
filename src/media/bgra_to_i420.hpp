// BGRA -> I420 conversion for the H.264 encoder.
//
// Integer BT.601 studio-range formula: Y per pixel; U and V from the colour of
// each 2x2 block averaged with truncation (not averaged per-pixel chroma).
// Both functions give the same bytes for every input; the shipped one uses AVX2
// when the CPU has it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorin::media {

struct BgraImage {
  const std::uint8_t* data;  // rows top to bottom, blue at +0, green +1, red +2, alpha ignored
  std::size_t stride;        // bytes per row, at least 4 * width
  std::uint32_t width;       // even for the conversion (picture_fit.hpp makes any size even)
  std::uint32_t height;      // even for the conversion
};

// Bytes of the I420 picture of a width x height frame: Y plane, then U, then V.
constexpr std::size_t i420_size(std::uint32_t width, std::uint32_t height) {
  return std::size_t{width} * height * 3 / 2;
}

// The plain formula, one pixel at a time: the reference the fast one is checked against.
// `out` holds i420_size(width, height) bytes.
void bgra_to_i420_reference(const BgraImage& image, std::span<std::uint8_t> out);

// The shipped conversion: bit-exact with the reference.
void bgra_to_i420(const BgraImage& image, std::span<std::uint8_t> out);

// Rows [begin, end) of a picture.
struct RowRange {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  friend bool operator==(const RowRange&, const RowRange&) = default;
};

// The shipped conversion of the row pairs that hold any of `rows` (a range
// starting or ending on an odd row takes in its neighbour); every other byte
// of `out` stays as it was. Over all rows it is bgra_to_i420.
void bgra_to_i420_rows(const BgraImage& image, std::span<std::uint8_t> out, RowRange rows);

// True when bgra_to_i420 runs its vectorised path on this CPU.
bool bgra_to_i420_is_vectorised();

}  // namespace quorin::media
