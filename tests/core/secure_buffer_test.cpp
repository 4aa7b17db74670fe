// A secure buffer's bytes lie on pages of their own that core dumps leave out
// (the kernel's "dd" flag on their mapping in /proc/self/smaps), whatever its
// size, after it grows and after it is moved.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/secure_buffer.hpp"

namespace quorin {
namespace {

struct Mapping {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  std::string flags;
};

std::vector<Mapping> mappings() {
  std::vector<Mapping> out;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  while (std::getline(smaps, line)) {
    const auto dash = line.find('-');
    const auto blank = line.find(' ');
    if (dash != std::string::npos && blank != std::string::npos && dash < blank &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      out.push_back({std::stoull(line.substr(0, dash), nullptr, 16),
                     std::stoull(line.substr(dash + 1, blank - dash - 1), nullptr, 16), ""});
    } else if (line.rfind("VmFlags:", 0) == 0 && !out.empty()) {
      out.back().flags = line.substr(8) + " ";
    }
  }
  return out;
}

// The pages of [data, data + size) that no mapping marked "dd" covers.
std::size_t pages_left_in_dumps(const void* data, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto all = mappings();
  std::size_t left = 0;
  const auto first = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  for (auto at = first; at < reinterpret_cast<std::uintptr_t>(data) + size; at += page) {
    bool marked = false;
    for (const auto& m : all) {
      if (at >= m.begin && at < m.end) marked = m.flags.find(" dd ") != std::string::npos;
    }
    left += marked ? 0 : 1;
  }
  return left;
}

TEST(SecureBufferPages, AreLeftOutOfCoreDumps) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{32}, std::size_t{4095},
                                 std::size_t{4096}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    SecureBuffer buffer(size);
    EXPECT_EQ(pages_left_in_dumps(buffer.data(), buffer.size()), 0u);
  }
  // Grown by appends (each growth a new block), then moved.
  SecureBuffer grown;
  for (int i = 0; i < 2000; ++i) grown.append(std::string_view("secret-pass-"));
  EXPECT_EQ(pages_left_in_dumps(grown.data(), grown.size()), 0u);
  SecureBuffer moved = std::move(grown);
  EXPECT_EQ(pages_left_in_dumps(moved.data(), moved.size()), 0u);
  const SecureBuffer copied(std::string_view("correct horse battery staple"));
  EXPECT_EQ(pages_left_in_dumps(copied.data(), copied.size()), 0u);
  // The test sees an unmarked page too: an ordinary heap block (on one page, or
  // two when it straddles a page boundary).
  std::vector<std::uint8_t> plain(64);
  EXPECT_GE(pages_left_in_dumps(plain.data(), plain.size()), 1u);
}

}  // namespace
}  // namespace quorin
