// An immutable, shared byte buffer: encoded frames and data-channel messages
// travel between tasks without being copied again.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace quorin::media {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline SharedBytes make_shared_bytes(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace quorin::media
