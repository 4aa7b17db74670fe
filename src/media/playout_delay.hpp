// The playout-delay RTP header extension, sent with min = max = 0: the viewer
// renders each frame as soon as it is decoded instead of smoothing playout
// through its jitter buffer. GStreamer ships no writer for it, so this is one.
#pragma once

#include <gst/rtp/gstrtphdrext.h>

namespace quorin::media {

// A new extension writer (one reference, owned by the caller); its id is set
// by the caller from the viewer's offer.
GstRTPHeaderExtension* make_playout_delay_extension();

}  // namespace quorin::media
