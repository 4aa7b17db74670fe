// The operating system's random-number source, for key seeds and labels.
#pragma once

#include <cstdint>
#include <span>

namespace quorin::platform::windows_impl {

// Fills `out` from the system-preferred generator (BCryptGenRandom), falling
// back to RtlGenRandom (SystemFunction036). The agent has no way on without
// randomness, so when both fail the process ends rather than use a partial
// or predictable key.
void fill_system_random(std::span<std::uint8_t> out);

}  // namespace quorin::platform::windows_impl
