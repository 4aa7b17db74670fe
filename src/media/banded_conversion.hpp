// BGRA -> I420 of the rows that changed, in bands of row pairs shared between
// the calling thread and a few helper threads of the converter's own.
//
//   BandedConverter converter(3);          // the caller and three helpers
//   converter.convert(image, out, rows);   // returns when every band is written
//
// The caller takes bands itself from the first one on and never waits for a
// helper to wake: a helper that wakes after the last band was taken does
// nothing, so a busy machine costs at most the single-thread conversion. The
// bytes are those of bgra_to_i420_rows over each range.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "media/bgra_to_i420.hpp"

namespace quorin::media {

class BandedConverter {
 public:
  // `helpers` threads besides the caller; 0 converts on the caller alone.
  explicit BandedConverter(unsigned helpers);
  ~BandedConverter();
  BandedConverter(const BandedConverter&) = delete;
  BandedConverter& operator=(const BandedConverter&) = delete;

  // Converts the row pairs that hold any row of `rows` (in any order, possibly
  // overlapping) into `out` (i420_size of the image); the rest of `out` is left
  // as it was. One call at a time.
  void convert(const BgraImage& image, std::span<std::uint8_t> out, std::span<const RowRange> rows);

  unsigned helpers() const { return static_cast<unsigned>(threads_.size()); }

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
  std::vector<RowRange> bands_;  // kept: no allocation per picture
  std::vector<std::thread> threads_;
};

}  // namespace quorin::media
