// A program whose suite set-up fails (as a web view that did not load in time).
#include <gtest/gtest.h>

namespace {

class ProbeSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FAIL() << "the page did not load (on purpose)"; }
};

TEST_F(ProbeSuite, NeedsTheSuite) { SUCCEED(); }

}  // namespace
