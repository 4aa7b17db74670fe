/*
 * Reads JSON text by recursive descent, moving one cursor, pos_, forward through text_.
 * Parser::parse_value reads a whole value into a Value, while next_key, next_element and the end_
 * methods are the steps it is built from. These steps look at the next character before eating it,
 * so a caller must keep their order: enter, eat the bracket, loop over the members, leave, then
 * end. The first error stops the reading and carries the line and column derived from pos_. Only
 * finish() checks that nothing follows the value, so parse() calls it last.
 */
#include "core/json/parser.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/error.hpp"
#include "core/json/write.hpp"
#include "core/utf8.hpp"

namespace quorin::json {

// ------------------------------------------------------------------ error texts

Unexpected Unexpected::of(const Number& n) {
  // Only the member that matches kind is filled in; describe() reads that same member and no
  // other.
  Unexpected x;
  switch (n.kind()) {
    case Number::Kind::Unsigned:
      x.kind = Kind::Unsigned;
      x.u = n.as_u64();
      break;
    case Number::Kind::Signed:
      x.kind = Kind::Signed;
      x.i = n.as_i64();
      break;
    case Number::Kind::Float:
      x.kind = Kind::Float;
      x.f = n.as_f64();
      break;
  }
  return x;
}

// Scalars carry their value into the error text, but arrays and objects are reduced to their type,
// so a large input does not end up in a message.
Unexpected Unexpected::of(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return null();
    case Value::Type::Bool:
      return boolean(v.as_bool());
    case Value::Type::Number:
      return of(v.as_number());
    case Value::Type::String:
      return str(v.as_string());
    case Value::Type::Array:
      return seq();
    case Value::Type::Object:
      return map();
  }
  // Reached only if type() is outside the listed enumerators; it gives the function a result on
  // every path.
  return null();
}

// Signed and unsigned numbers both read as "integer", and a string is quoted and escaped by
// debug_quote, so a string holding a line break still gives a one-line message.
std::string Unexpected::describe() const {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", b ? "true" : "false");
    case Kind::Unsigned:
      return fmt::format("integer `{}`", u);
    case Kind::Signed:
      return fmt::format("integer `{}`", i);
    case Kind::Float:
      return fmt::format("floating point `{}`", format_f64(f));
    case Kind::Str:
      return "string " + debug_quote(s);
    case Kind::Seq:
      return "sequence";
    case Kind::Map:
      return "map";
  }
  return "value";
}

JsonError missing_field(std::string_view field) {
  return JsonError(fmt::format("missing field `{}`", field));
}
JsonError duplicate_field(std::string_view field) {
  return JsonError(fmt::format("duplicate field `{}`", field));
}
JsonError unknown_variant(std::string_view variant, std::string_view expected_list) {
  return JsonError(fmt::format("unknown variant `{}`, expected {}", variant, expected_list));
}
JsonError invalid_type(const Unexpected& what, std::string_view expected) {
  return JsonError(fmt::format("invalid type: {}, expected {}", what.describe(), expected));
}
JsonError invalid_value(const Unexpected& what, std::string_view expected) {
  return JsonError(fmt::format("invalid value: {}, expected {}", what.describe(), expected));
}
JsonError invalid_length(std::size_t length, std::string_view expected) {
  return JsonError(fmt::format("invalid length {}, expected {}", length, expected));
}

// Words the accepted names for an error text: "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
// names must point to at least count entries and is not read when count is 0.
std::string one_of(const std::string_view* names, std::size_t count) {
  if (count == 0) return "there are no variants";
  if (count == 1) return fmt::format("`{}`", names[0]);
  if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// ------------------------------------------------------------------ positions

std::pair<std::size_t, std::size_t> Parser::position_of(std::size_t index) const {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// For errors about characters already eaten: the column is that of the last eaten byte. Use
// peek_error when the offending character is still ahead.
JsonError Parser::error(std::string message) const {
  const auto [line, column] = position_of(pos_);
  return JsonError(std::move(message), line, column);
}

// Counts the character under the cursor as read, so the column points at it. The clamp keeps the
// index within the text when the input has ended.
JsonError Parser::peek_error(std::string message) const {
  const auto [line, column] = position_of(std::min(text_.size(), pos_ + 1));
  return JsonError(std::move(message), line, column);
}

// An existing place is kept, since it was recorded closer to the fault than the cursor may be now.
JsonError& Parser::fix(JsonError& e) const {
  if (!e.has_position()) {
    const auto [line, column] = position_of(pos_);
    e.fix_position(line, column);
  }
  return e;
}

// Returns the next character without eating it. Callers treat an empty result as the end of the
// text.
std::optional<char> Parser::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
  return peek();
}

// ------------------------------------------------------------------ scalars

JsonResult<void> Parser::parse_ident(std::string_view rest) {
  // The caller has eaten the first letter, so rest is "ull" for null. What follows the word is not
  // looked at: in "nullx" the x is left for the next step, which for a top-level value is finish()
  // and its "trailing characters".
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
    const char c = text_[pos_++];
    if (c != expected) return fail(error("expected ident"));
  }
  return {};
}

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The thresholds are the largest ranges that fit one, two and three bytes; for example U+20AC
// takes the third branch and becomes E2 82 AC. The range and surrogates are not checked here:
// parse_string_into must pass a valid code point.
void append_utf8(std::string* out, std::uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

// Appends the decoded text to out and leaves pos_ behind the closing quote. On failure out may
// already hold part of the string, so the caller must discard it.
JsonResult<void> Parser::parse_string_into(std::string* out) {
  // The opening quote has been eaten.
  const std::size_t start = pos_;
  // Reads exactly four hex digits, shifting the earlier ones up by four bits each time, so "20AC"
  // becomes 0x20AC. The digit is eaten before it is tested, so the error column lands on the bad
  // one.
  auto decode_hex = [&]() -> JsonResult<std::uint32_t> {
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
      const int d = hex_digit(text_[pos_++]);
      if (d < 0) return fail(error("invalid escape"));
      n = n << 4 | static_cast<std::uint32_t>(d);
    }
    return n;
  };
  // Room for the whole string at once (decoding never lengthens it), so that
  // a token or a password read here leaves no copies in outgrown blocks.
  std::size_t end = pos_;
  while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
  // The scan steps over a backslash together with the character after it, so an escaped quote does
  // not end it. That step can overshoot the text when a backslash is its last byte, hence the
  // clamp.
  out->reserve(out->size() + (std::min(end, text_.size()) - pos_));
  while (true) {
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      break;
    }
    // JSON allows control characters in a string only as escapes. The byte is eaten first so that
    // the reported column includes it.
    if (static_cast<unsigned char>(c) < 0x20) {
      ++pos_;
      return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      // A run of plain characters at once: long texts (SDP, clipboard) are mostly that.
      std::size_t run_end = pos_ + 1;
      while (run_end < text_.size()) {
        const char r = text_[run_end];
        if (r == '"' || r == '\\' || static_cast<unsigned char>(r) < 0x20) break;
        ++run_end;
      }
      // The run starts with the character just tested, so each pass makes progress. Bytes of 0x80
      // and above are copied unchecked here; the UTF-8 test at the end covers them.
      out->append(text_.data() + pos_, run_end - pos_);
      pos_ = run_end;
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
    const char e = text_[pos_++];
    switch (e) {
      case '"':
        out->push_back('"');
        break;
      case '\\':
        out->push_back('\\');
        break;
      case '/':
        out->push_back('/');
        break;
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'u': {
        auto n1 = decode_hex();
        if (!n1) return fail(std::move(n1).error());
        std::uint32_t cp = *n1;
        // Values from DC00 to DFFF are valid only as the second half of a pair, so one that comes
        // first is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail(error("lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
          if (text_[pos_] != '\\') return fail(error("unexpected end of hex escape"));
          ++pos_;
          if (pos_ >= text_.size()) return fail(error("EOF while parsing a string"));
          if (text_[pos_] != 'u') return fail(error("unexpected end of hex escape"));
          ++pos_;
          auto n2 = decode_hex();
          if (!n2) return fail(std::move(n2).error());
          if (*n2 < 0xDC00 || *n2 > 0xDFFF) {
            return fail(error("lone leading surrogate in hex escape"));
          }
          // Each half carries ten bits, and the pair counts from 0x10000. For D83D and DE00: 0x3D
          // shifted by ten is 0xF400, or-ed with 0x200 it is 0xF600, and the result is 0x1F600.
          cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return fail(error("invalid escape"));
    }
  }
  // The source slice is tested rather than out, which may hold earlier text from the caller. That
  // is enough, because escapes are plain ASCII in the source and their decoded code points were
  // checked above.
  if (!is_valid_utf8(std::string_view(text_).substr(start, pos_ - start))) {
    return fail(error("invalid unicode code point"));
  }
  return {};
}

// The cursor must be on the opening quote; it is skipped without a test.
JsonResult<std::string> Parser::parse_string() {
  ++pos_;  // the opening quote
  std::string out;
  auto r = parse_string_into(&out);
  if (!r) return fail(std::move(r).error());
  return out;
}

// Checks the JSON grammar by hand while gathering the integer digits. Integers that fit keep their
// exact value; anything with a fraction, an exponent or too many digits is converted to a double
// from the same slice of text. The character after the number is left for the caller.
JsonResult<Number> Parser::parse_number() {
  const std::size_t start = pos_;
  bool negative = false;
  if (pos_ < text_.size() && text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  // Integer part: one '0', or a non-zero digit followed by digits.
  if (pos_ >= text_.size()) return fail(error("invalid number"));
  const char first = text_[pos_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  // A zero must stand alone before a '.' or an exponent, so "0.5" passes and "01" is refused at
  // the 1.
  if (first == '0') {
    if (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      return fail(peek_error("invalid number"));
    }
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, so the arithmetic itself cannot wrap. With 1844674407370955161
      // read so far, a next digit of 5 gives exactly UINT64_MAX and is accepted, while a 6 sets
      // overflow. The loop still eats the remaining digits, because the double conversion needs
      // the complete slice.
      if (significand > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return fail(error("invalid number"));
  }
  bool is_float = overflow;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    bool digit = false;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      ++pos_;
      digit = true;
    }
    // At least one digit must follow the point. "1.x" is an invalid number, while "1." at the end
    // of the text is reported as input that stopped too early.
    if (!digit) {
      if (pos_ < text_.size()) return fail(peek_error("invalid number"));
      return fail(peek_error("EOF while parsing a value"));
    }
  }
  bool negative_exponent = false;
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      negative_exponent = text_[pos_] == '-';
      ++pos_;
    }
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
    const char d = text_[pos_++];
    if (d < '0' || d > '9') return fail(error("invalid number"));
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  }
  if (!is_float) {
    if (!negative) return Number::from_u64(significand);
    // -0 and magnitudes beyond i64 are kept as floats, as the reader this mirrors does.
    if (significand != 0 && significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      // Subtracting from zero in unsigned arithmetic wraps to the two's complement pattern, which
      // avoids the signed overflow that negating 2^63 would cause.
      return Number::from_i64(static_cast<std::int64_t>(0 - significand));
    }
    return Number::from_f64(-static_cast<double>(significand));
  }
  double value = 0;
  const char* begin = text_.data() + start;
  const char* end = text_.data() + pos_;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  // from_chars uses the same code for too large and too small and leaves value unchanged, so the
  // sign of the exponent tells them apart: 1e400 fails, and -1e-400 becomes -0.0.
  if (ec == std::errc::result_out_of_range) {
    if (!negative_exponent) return fail(error("number out of range"));
    value = negative ? -0.0 : 0.0;  // underflow rounds to zero
  } else if (ec != std::errc() || ptr != end) {
    return fail(error("invalid number"));
  }
  if (!std::isfinite(value)) return fail(error("number out of range"));
  return Number::from_f64(value);
}

// Builds the error for a value of the wrong type at the cursor, which must already be past
// whitespace. Scalars are read in full so that the text can quote them: 12 where a string was
// wanted gives "invalid type: integer `12`, expected a string", if expected is "a string". A
// malformed scalar returns its own syntax error instead. Arrays and objects are named without
// being entered.
JsonError Parser::invalid_type_here(std::string_view expected) {
  const auto c = peek();
  JsonError err;
  if (!c) return peek_error("EOF while parsing a value");
  switch (*c) {
    case 'n': {
      eat();
      auto r = parse_ident("ull");
      if (!r) return std::move(r).error();
      err = invalid_type(Unexpected::null(), expected);
      break;
    }
    case 't':
    case 'f': {
      const bool b = *c == 't';
      eat();
      auto r = parse_ident(b ? "rue" : "alse");
      if (!r) return std::move(r).error();
      err = invalid_type(Unexpected::boolean(b), expected);
      break;
    }
    case '"': {
      auto s = parse_string();
      if (!s) return std::move(s).error();
      err = invalid_type(Unexpected::str(std::move(*s)), expected);
      break;
    }
    case '[':
      err = invalid_type(Unexpected::seq(), expected);
      break;
    case '{':
      err = invalid_type(Unexpected::map(), expected);
      break;
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        auto n = parse_number();
        if (!n) return std::move(n).error();
        err = invalid_type(Unexpected::of(*n), expected);
        break;
      }
      return peek_error("expected value");
  }
  // invalid_type gives no place, so the current cursor is used: behind a scalar, but still in
  // front of a bracket.
  fix(err);
  return err;
}

// ------------------------------------------------------------------ structure

JsonResult<void> Parser::enter() {
  // Bounds the recursion of parse_value_inner, so deep nesting ends in an error instead of
  // exhausting the stack. depth_ stays below kRecursionLimit, and each success needs a matching
  // leave(). Calling this before the bracket is eaten makes the error point at it.
  if (depth_ + 1 >= kRecursionLimit) return fail(peek_error("recursion limit exceeded"));
  ++depth_;
  return {};
}

// An empty optional means that '}' is next; it is not eaten, which is end_object's task. Pass
// first as true until one key has been read, as it decides whether a comma is required.
JsonResult<std::optional<std::string>> Parser::next_key(bool first) {
  auto c = skip_whitespace();
  if (!c) return fail(peek_error("EOF while parsing an object"));
  if (*c == '}') return std::optional<std::string>();
  if (!first) {
    if (*c != ',') return fail(peek_error("expected `,` or `}`"));
    eat();
    c = skip_whitespace();
  }
  if (!c) return fail(peek_error("EOF while parsing a value"));
  if (*c == '"') {
    auto key = parse_string();
    if (!key) return fail(std::move(key).error());
    return std::optional<std::string>(std::move(*key));
  }
  // Past the comma a '}' can no longer close the object, so {"a":1,} is refused here.
  if (*c == '}') return fail(peek_error("trailing comma"));
  return fail(peek_error("key must be a string"));
}

JsonResult<void> Parser::parse_object_colon() {
  const auto c = skip_whitespace();
  if (!c) return fail(peek_error("EOF while parsing an object"));
  if (*c != ':') return fail(peek_error("expected `:`"));
  eat();
  return {};
}

// Returns true with the cursor on the next element and false with it on ']', which end_array eats.
// The first element is not examined, so in "[,1]" it is the value reader that refuses the comma.
JsonResult<bool> Parser::next_element(bool first) {
  auto c = skip_whitespace();
  if (!c) return fail(peek_error("EOF while parsing a list"));
  if (*c == ']') return false;
  if (first) return true;
  if (*c != ',') return fail(peek_error("expected `,` or `]`"));
  eat();
  c = skip_whitespace();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  if (*c == ']') return fail(peek_error("trailing comma"));
  return true;
}

// Expects the '}' that next_key left in place. A caller that stops before the last member gets an
// error here, not a silent skip.
JsonResult<void> Parser::end_object() {
  const auto c = skip_whitespace();
  if (!c) return fail(peek_error("EOF while parsing an object"));
  if (*c == '}') {
    eat();
    return {};
  }
  if (*c == ',') return fail(peek_error("trailing comma"));
  return fail(peek_error("trailing characters"));
}

JsonResult<void> Parser::end_array() {
  const auto c = skip_whitespace();
  if (!c) return fail(peek_error("EOF while parsing a list"));
  if (*c == ']') {
    eat();
    return {};
  }
  if (*c == ',') {
    // The comma is eaten to see what follows: ",]" is a trailing comma, and anything else means
    // that elements are left over.
    eat();
    const auto d = skip_whitespace();
    if (d && *d == ']') return fail(peek_error("trailing comma"));
    return fail(peek_error("trailing characters"));
  }
  return fail(peek_error("trailing characters"));
}

// Trailing whitespace is fine, but a second value, as in "1 2", is an error.
JsonResult<void> Parser::finish() {
  if (skip_whitespace()) return fail(peek_error("trailing characters"));
  return {};
}

// ------------------------------------------------------------------ whole values

JsonResult<Value> Parser::parse_value() {
  auto v = parse_value_inner();
  if (!v) {
    JsonError e = std::move(v).error();
    fix(e);
    return fail(std::move(e));
  }
  return v;
}

JsonResult<Value> Parser::parse_value_inner() {
  const auto c = skip_whitespace();
  if (!c) return fail(peek_error("EOF while parsing a value"));
  switch (*c) {
    case 'n': {
      eat();
      QUORIN_TRY_VOID(parse_ident("ull"));
      return Value();
    }
    case 't': {
      eat();
      QUORIN_TRY_VOID(parse_ident("rue"));
      return Value(true);
    }
    case 'f': {
      eat();
      QUORIN_TRY_VOID(parse_ident("alse"));
      return Value(false);
    }
    case '"': {
      QUORIN_TRY_ASSIGN(auto s, parse_string());
      return Value(std::move(s));
    }
    case '[': {
      // The first failing step ends the reading, so leave() is skipped on error paths and the
      // parser should not be used for another value afterwards.
      QUORIN_TRY_VOID(enter());
      eat();
      Array items;
      bool first = true;
      while (true) {
        QUORIN_TRY_ASSIGN(const bool more, next_element(first));
        if (!more) break;
        first = false;
        QUORIN_TRY_ASSIGN(auto item, parse_value_inner());
        items.push_back(std::move(item));
      }
      leave();
      QUORIN_TRY_VOID(end_array());
      return Value(std::move(items));
    }
    case '{': {
      QUORIN_TRY_VOID(enter());
      eat();
      Object members;
      bool first = true;
      while (true) {
        QUORIN_TRY_ASSIGN(auto key, next_key(first));
        if (!key) break;
        first = false;
        QUORIN_TRY_VOID(parse_object_colon());
        QUORIN_TRY_ASSIGN(auto value, parse_value_inner());
        // Members are appended in reading order, with no check here for a key that occurred
        // before.
        members.push_back(Member{std::move(*key), std::move(value)});
      }
      leave();
      QUORIN_TRY_VOID(end_object());
      return Value(std::move(members));
    }
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        QUORIN_TRY_ASSIGN(auto n, parse_number());
        return Value(n);
      }
      return fail(peek_error("expected value"));
  }
}

// The value is built and then dropped, so skipping costs as much as reading.
JsonResult<void> Parser::skip_value() {
  // Ignored values are still read whole: they must be valid and count for nesting.
  auto v = parse_value();
  if (!v) return fail(std::move(v).error());
  return {};
}

// Accepts exactly one value with optional whitespace around it; empty text fails with "EOF while
// parsing a value".
JsonResult<Value> parse(std::string_view text) {
  Parser parser(text);
  QUORIN_TRY_ASSIGN(auto value, parser.parse_value());
  QUORIN_TRY_VOID(parser.finish());
  return value;
}

}  // namespace quorin::json
