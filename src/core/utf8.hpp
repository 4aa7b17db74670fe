// UTF-8 helpers shared by configuration, HTTP answers and JSON.
#pragma once

#include <string>
#include <string_view>

namespace quorin {

bool is_valid_utf8(std::string_view bytes);
// Decodes bytes as UTF-8, replacing every invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quorin
