// The main of every test program: GoogleTest with the set-up guard.
#include <gtest/gtest.h>

#include "support/set_up_guard.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  quorin::testing::install_set_up_guard();
  return RUN_ALL_TESTS();
}
