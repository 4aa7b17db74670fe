// What the Wine test run tells the tests about the machine around them.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace quorin::testing {

// A variable the test script sets (QUORIN_TEST_*); nullopt when unset or empty.
inline std::optional<std::string> test_setting(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace quorin::testing
