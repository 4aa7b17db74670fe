// Fitting a monitor's image to what the H.264 encoder takes: even sides within
// its resolution limit, whatever the screen's size.
//
//   const PictureFit fit = fit_picture(1279, 719);  // {1280, 720, 1279, 719}
//   PictureFitter fitter;                           // one per capture loop
//   BgraImage picture = fitter.fit(captured);       // the image itself when it fits
//
// An odd side is padded by repeating the image's last column or row, so every
// pixel of the screen stays visible; an image above the limit is scaled down,
// aspect ratio kept, to even sides within it. The viewer's pointer positions
// are fractions of the encoded picture: map them back with the same fit.
#pragma once

#include <cstdint>
#include <vector>

#include "media/bgra_to_i420.hpp"

namespace quorin::media {

// The encoder's limit (encoder_accepts_resolution): the longer side at most
// 3840 pixels, the shorter at most 2160.
inline constexpr std::uint32_t kPictureMaxLongSide = 3840;
inline constexpr std::uint32_t kPictureMaxShortSide = 2160;

struct PictureFit {
  std::uint32_t width = 0;  // the encoded picture
  std::uint32_t height = 0;
  // The monitor's image inside the picture, from its top-left corner: the
  // image's own size, or its scaled size; the rest repeats its edge.
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  friend bool operator==(const PictureFit&, const PictureFit&) = default;
};

// How an image of width x height goes into the encoded picture. A zero side
// stays as it is (the encoder refuses it).
PictureFit fit_picture(std::uint32_t width, std::uint32_t height);

// Where a point at `fraction` (0 to 1) of the picture's side lies on the
// monitor's side of `monitor_side` pixels, as a pixel offset from the monitor's
// edge (0 to monitor_side - 1); `picture_side` and `image_side` are the fit's.
std::uint32_t monitor_offset(double fraction, std::uint32_t monitor_side,
                             std::uint32_t picture_side, std::uint32_t image_side);

// Makes the pictures of one capture loop. The copy it makes for an image that
// does not fit lives in a buffer kept from frame to frame (fresh memory is
// slow to touch), valid until the next call.
class PictureFitter {
 public:
  // `image` itself when it fits, else its padded or scaled copy.
  BgraImage fit(const BgraImage& image);

 private:
  std::vector<std::uint8_t> buffer_;
};

}  // namespace quorin::media
