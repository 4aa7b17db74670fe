// Where the checkout and this build's programs are, for tests that start a
// script or a program. The two folders are compiled into one generated file of
// the build folder only: no other test object depends on where the checkout
// lies, so a clone at another path finds them in the compiler cache.
#pragma once

#include <string>
#include <string_view>

namespace quorin::testing {

// A file of the checkout, by its path in it: source_path("tools/viewer/viewer.py").
std::string source_path(std::string_view relative);

// A file of the build folder, by its path in it (the QUORIN_*_BINARY
// definitions of the test targets hold such paths).
std::string build_path(std::string_view relative);

}  // namespace quorin::testing
