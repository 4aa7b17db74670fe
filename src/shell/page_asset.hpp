// The page of window `main`, embedded at build time: Brotli-compressed, with the
// policy hash of its inline script computed from the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorin::shell {

struct EmbeddedPage {
  std::span<const std::uint8_t> packed;  // Brotli
  std::size_t size;                      // once decompressed
  std::string_view script_hash;          // "'sha256-…'"
};

extern const EmbeddedPage kEmbeddedPage;

}  // namespace quorin::shell
