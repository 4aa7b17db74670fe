// Shared bits of the fuzz targets: the input as text, and a check that stops the
// run with a message (libFuzzer records the input that got there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quorin::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace quorin::fuzz

#define QUORIN_FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::quorin::fuzz::check_failed(#cond, __FILE__, __LINE__))
