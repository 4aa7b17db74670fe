/*
 * Picks the machine GUID out of registry tool output and formats the Windows version text. The
 * GUID search repairs the UTF-8 once, walks the lines, and decodes only the matching one into code
 * points, so that Unicode blanks can be recognised. Neither function reports an error: unusable
 * input yields "unknown" or a default.
 */
#include "platform/reg_query.hpp"

#include <charconv>
#include <vector>

#include "core/utf8.hpp"

namespace quorin::platform {
namespace {

// Unicode White_Space code points.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `begin` and `end` are byte offsets into the decoded text, `end` exclusive, so a range of code
// points maps back to a substring.
struct CodePoint {
  char32_t value;
  std::size_t begin;
  std::size_t end;
};

// Decodes text that is already valid UTF-8.
std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the length, which is why valid input is required: 0xC3 means two
    // bytes, 0xE2 three.
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len > text.size()) len = text.size() - i;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back({c, i, i + len});
    i += len;
  }
  return out;
}

}  // namespace

std::string machine_guid_from_reg_output(std::string_view output) {
  const std::string text = utf8_lossy(output);
  std::string_view rest(text);
  while (true) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.find("MachineGuid") != std::string_view::npos) {
      const auto cps = code_points(line);
      // Drops blanks at the end, then walks back to the blank before the value: "MachineGuid
      // REG_SZ  ab12 " gives "ab12".
      std::size_t end = cps.size();
      while (end > 0 && is_unicode_space(cps[end - 1].value)) --end;
      if (end == 0) return "unknown";
      std::size_t begin = end;
      while (begin > 0 && !is_unicode_space(cps[begin - 1].value)) --begin;
      return std::string(line.substr(cps[begin].begin, cps[end - 1].end - cps[begin].begin));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return "unknown";
}

std::string windows_version_text(const std::optional<std::string>& build,
                                 const std::optional<std::uint32_t>& major) {
  const std::string build_text = build.value_or("");
  std::uint32_t major_number = major.value_or(0);
  std::uint64_t build_number = 0;
  const auto* first = build_text.data();
  const auto* last = build_text.data() + build_text.size();
  const auto parsed = std::from_chars(first, last, build_number);
  // The whole text must be a number. With major 10, "22631" gives "11 (22631)", while "19045" and
  // "22631.1" keep the 10.
  if (!build_text.empty() && parsed.ec == std::errc() && parsed.ptr == last &&
      build_number >= 22000) {
    major_number = 11;
  }
  return std::to_string(major_number) + " (" + build_text + ")";
}

}  // namespace quorin::platform
