// UTF-8 helpers shared by configuration, HTTP answers and JSON.
#pragma once

#include <string>
#include <string_view>

namespace quorin {

bool is_valid_utf8(std::string_view bytes);
// The length of the valid UTF-8 sequence that starts at `bytes[i]`, or 0 when
// none does.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);
// Decodes bytes as UTF-8, replacing every invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quorin
