// json::Parser: a strict RFC 8259 pull reader over one text, with the error
// texts and positions of the reading library ("EOF while parsing a value at
// line 1 column 0"). Record readers use it through TextSource (read.hpp); it is
// public for the few readers that walk a document themselves (tagged messages).
//
// Positions: line counts from 1; column is the number of bytes of the line
// consumed when the error was found (0 = nothing yet). "peek" errors point one
// past the current byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/error.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace quorin::json {

template <class T>
using JsonResult = Result<T, JsonError>;

inline constexpr int kRecursionLimit = 128;

// What a reader found where it expected something else ("invalid type: {}, ...").
struct Unexpected {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, Str, Seq, Map };
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;

  static Unexpected null() { return make(Kind::Null); }
  static Unexpected boolean(bool v) {
    Unexpected x = make(Kind::Bool);
    x.b = v;
    return x;
  }
  static Unexpected str(std::string v) {
    Unexpected x = make(Kind::Str);
    x.s = std::move(v);
    return x;
  }
  static Unexpected seq() { return make(Kind::Seq); }
  static Unexpected map() { return make(Kind::Map); }

  static Unexpected of(const Value& v);
  static Unexpected of(const Number& n);
  // "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"",
  // "sequence", "map".
  std::string describe() const;

 private:
  static Unexpected make(Kind k) {
    Unexpected x;
    x.kind = k;
    return x;
  }
};

// The library's error templates.
JsonError missing_field(std::string_view field);
JsonError duplicate_field(std::string_view field);
JsonError unknown_variant(std::string_view variant, std::string_view expected_list);
JsonError invalid_type(const Unexpected& what, std::string_view expected);
JsonError invalid_value(const Unexpected& what, std::string_view expected);
JsonError invalid_length(std::size_t length, std::string_view expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; "there are no variants" for none.
std::string one_of(const std::string_view* names, std::size_t count);

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Skips blanks; the next byte, or nullopt at the end.
  std::optional<char> skip_whitespace();
  std::optional<char> peek() const {
    return pos_ < text_.size() ? std::optional<char>(text_[pos_]) : std::nullopt;
  }
  void eat() { ++pos_; }
  std::size_t offset() const { return pos_; }

  // Errors at the current position (after the consumed bytes) and one past it.
  JsonError error(std::string message) const;
  JsonError peek_error(std::string message) const;
  JsonError& fix(JsonError& e) const;

  // The value at the current position; the first byte is known to be '"'.
  JsonResult<std::string> parse_string();
  // Literal tail after its first byte was eaten ("ull" of null).
  JsonResult<void> parse_ident(std::string_view rest);
  // A number starting at the current byte ('-' or a digit).
  JsonResult<Number> parse_number();
  // Any value, with the nesting limit counted from the current depth.
  JsonResult<Value> parse_value();
  JsonResult<void> skip_value();

  // The error for a value of the wrong kind at the current position: scalars are
  // consumed to describe them; '[' and '{' are not.
  JsonError invalid_type_here(std::string_view expected);

  // Nesting: enter before eating '[' or '{'; fails at the limit.
  JsonResult<void> enter();
  void leave() { --depth_; }

  // Object and array punctuation, after the opening byte was eaten.
  // next_key: the next member's key, nullopt at '}'; the colon is read by
  // parse_object_colon before the member's value.
  JsonResult<std::optional<std::string>> next_key(bool first);
  JsonResult<void> parse_object_colon();
  // next_element: true when another element follows, false at ']'.
  JsonResult<bool> next_element(bool first);
  JsonResult<void> end_object();
  JsonResult<void> end_array();
  // The whole text must end after the value (blanks allowed).
  JsonResult<void> finish();

 private:
  std::pair<std::size_t, std::size_t> position_of(std::size_t index) const;
  JsonResult<Value> parse_value_inner();
  JsonResult<void> parse_string_into(std::string* out);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// Parses a whole text into a Value (objects keep text order and repeats).
JsonResult<Value> parse(std::string_view text);

}  // namespace quorin::json
