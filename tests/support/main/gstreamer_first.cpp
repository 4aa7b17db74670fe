// Streaming test programs run the agent's parts in this process. As the
// agent's own start-up does, GStreamer initialises on the main thread before
// any test starts GLib's other users on theirs (a key store's D-Bus thread, a
// session warming the stack on the blocking pool): GLib's table of value
// transforms, which gst_init fills, takes no lock.
#include <gtest/gtest.h>

#include "media/stack_warmup.hpp"

namespace {

class GStreamerFirst : public ::testing::Environment {
 public:
  void SetUp() override { quorin::media::init_gstreamer(); }
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new GStreamerFirst);

}  // namespace
