// A program whose global environment fails to set up (as an X server that did
// not start would): its test must not count as skipped.
#include <gtest/gtest.h>

namespace {

class BrokenEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(false) << "the display did not start (on purpose)"; }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new BrokenEnvironment);

TEST(ProbeEnvironment, NeedsTheEnvironment) { SUCCEED(); }

}  // namespace
