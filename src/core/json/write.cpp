#include "core/json/write.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/secure_buffer.hpp"

namespace quorin::json {

namespace {

// Lays out the shortest round-trip digits the way the reference float printer
// does: plain notation within a window around 1, an exponent outside it.
// `max_plain` is 16 for f64 and 13 for f32; `min_plain` is -5 and -6.
template <class F>
std::string format_float(F value, int max_plain, int min_plain) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  const std::string_view mantissa = sci.substr(0, e);
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  const int length = static_cast<int>(digits.size());
  // value = digits × 10^k, kk = position of the decimal point.
  const int kk = exp10 + 1;
  const int k = kk - length;
  if (k >= 0 && kk <= max_plain) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_plain) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > min_plain && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1);
    out.push_back('.');
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string format_f32(float value) { return format_float(value, 13, -6); }
std::string format_f64(double value) { return format_float(value, 16, -5); }

void detail::make_room(std::string& out, std::size_t extra) {
  if (out.capacity() - out.size() >= extra) return;
  std::string bigger;
  bigger.reserve(std::max(out.capacity() * 2, out.size() + extra));
  bigger.append(out);
  secure_zero(out.data(), out.size());
  out.swap(bigger);
}  // the old block, zeroed, is freed here with `bigger`

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for the longest escaping at once (every byte as \u00XX, two quotes):
  // the loop below never reallocates.
  detail::make_room(out, text.size() * 6 + 2);
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void write_value(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::Type::Null:
      detail::put(out, "null");
      return;
    case Value::Type::Bool:
      detail::put(out, value.as_bool() ? "true" : "false");
      return;
    case Value::Type::Number: {
      const Number& n = value.as_number();
      switch (n.kind()) {
        case Number::Kind::Unsigned:
          detail::put(out, std::to_string(n.as_u64()));
          return;
        case Number::Kind::Signed:
          detail::put(out, std::to_string(n.as_i64()));
          return;
        case Number::Kind::Float:
          detail::put(out, format_f64(n.as_f64()));
          return;
      }
      return;
    }
    case Value::Type::String:
      write_string(out, value.as_string());
      return;
    case Value::Type::Array: {
      detail::put(out, '[');
      bool first = true;
      for (const auto& item : value.as_array()) {
        if (!first) detail::put(out, ',');
        first = false;
        write_value(out, item);
      }
      detail::put(out, ']');
      return;
    }
    case Value::Type::Object: {
      // Free objects go out in ascending byte order of their keys, one per key.
      Value sorted = normalized(value);
      detail::put(out, '{');
      bool first = true;
      for (const auto& m : sorted.as_object()) {
        if (!first) detail::put(out, ',');
        first = false;
        write_string(out, m.key);
        detail::put(out, ':');
        write_value(out, m.value);
      }
      detail::put(out, '}');
      sorted.wipe();  // a copy of whatever the object carried
      return;
    }
  }
}

}  // namespace quorin::json
