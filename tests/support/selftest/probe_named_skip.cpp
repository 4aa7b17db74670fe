// A program with a skip for a named absence: it stays a skip, with its reason logged.
#include <gtest/gtest.h>

namespace {

TEST(ProbeSkip, SkipsForANamedAbsence) { GTEST_SKIP() << "not root: unshare -n needs root"; }
TEST(ProbeSkip, Runs) { SUCCEED(); }

}  // namespace
