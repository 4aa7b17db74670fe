/*
 * Feeds the record readers from two kinds of input: JSON text pulled byte by byte through a
 * Parser, and a Value tree that is already parsed. Both sources answer the same calls, so a reader
 * opens a compound with begin, steps with next_key or next_element, reads or skips what it finds,
 * and closes with the matching end or fail call. The text source keeps a pending colon and one
 * first-item flag per open compound; the value source keeps a cursor and a stack of frames. Range
 * checks and name lookups are shared, so both judge numbers and names alike. The envelope reader
 * works on the Parser directly and splits a tagged message into a tag index and the remaining
 * data.
 */
#include "core/json/read.hpp"

#include <fmt/format.h>

namespace quorin::json {

namespace detail {
// Callers pass the full field count of the record, not the number of values read. Only a count of
// 1 is singular: 2 gives "struct Login with 2 elements", and 0 also takes the plural.
std::string length_expectation(std::string_view description, std::size_t fields) {
  return fmt::format("{} with {} element{}", description, fields, fields == 1 ? "" : "s");
}
}  // namespace detail

namespace {
// Linear search by exact bytes, so case matters and the first match wins. The index is what
// callers turn into an enumeration value or a variant alternative, so the order of `names` carries
// meaning.
std::optional<std::size_t> find_name(std::span<const std::string_view> names,
                                     std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

JsonError unknown_name(std::span<const std::string_view> names, std::string_view name) {
  return unknown_variant(name, one_of(names.data(), names.size()));
}

// Checks a number against an unsigned range the way integer visitors do.
JsonResult<std::uint64_t> unsigned_in_range(const Number& n, std::uint64_t max,
                                            std::string_view expected) {
  // The number's kind decides the error: an integer that does not fit has an invalid value, while
  // a float has an invalid type, even one with no fraction such as 5.0 if it is kept as Float. For
  // u8, 255 passes and 300 is an invalid value.
  switch (n.kind()) {
    case Number::Kind::Unsigned:
      if (n.as_u64() > max) return fail(invalid_value(Unexpected::of(n), expected));
      return n.as_u64();
    case Number::Kind::Signed:
      return fail(invalid_value(Unexpected::of(n), expected));
    case Number::Kind::Float:
      return fail(invalid_type(Unexpected::of(n), expected));
  }
  return fail(invalid_type(Unexpected::of(n), expected));
}

JsonResult<std::int64_t> signed_in_range(const Number& n, std::int64_t min, std::int64_t max,
                                         std::string_view expected) {
  switch (n.kind()) {
    case Number::Kind::Unsigned:
      // The cast makes the comparison unsigned, so `max` must not be negative. For i8, 200 > 127
      // fails here, before the narrowing cast below could matter.
      if (n.as_u64() > static_cast<std::uint64_t>(max)) {
        return fail(invalid_value(Unexpected::of(n), expected));
      }
      return static_cast<std::int64_t>(n.as_u64());
    case Number::Kind::Signed:
      // Only the lower bound is tested here; the upper one belongs to the Unsigned branch. The
      // split works as long as non-negative integers carry kind Unsigned.
      if (n.as_i64() < min) return fail(invalid_value(Unexpected::of(n), expected));
      return n.as_i64();
    case Number::Kind::Float:
      return fail(invalid_type(Unexpected::of(n), expected));
  }
  return fail(invalid_type(Unexpected::of(n), expected));
}

bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// A variant name or tag read from text: a string among `names`.
JsonResult<std::size_t> read_identifier(Parser& p, std::span<const std::string_view> names) {
  // Blanks are skipped here, so callers may come straight from an opening brace or a colon. The
  // quote is checked before parse_string, which takes it as given.
  const auto c = p.skip_whitespace();
  if (!c) return fail(p.peek_error("EOF while parsing a value"));
  if (*c != '"') return fail(p.invalid_type_here("variant identifier"));
  QUORIN_TRY_ASSIGN(auto name, p.parse_string());
  const auto idx = find_name(names, name);
  if (!idx) {
    JsonError e = unknown_name(names, name);
    // The name has already been consumed, so the position given to the error lies after its
    // closing quote.
    return fail(p.fix(e));
  }
  return *idx;
}
}  // namespace

// ======================================================================= text

// Every read first takes the colon of a member whose key was just read.
#define QUORIN_TEXT_COLON()                     \
  do {                                          \
    if (colon_pending_) {                       \
      colon_pending_ = false;                   \
      QUORIN_TRY_VOID(p_.parse_object_colon()); \
    }                                           \
  } while (0)

// Takes the colon and blanks but leaves the value itself, so a read call can follow, and a second
// peek gives the same answer. Only the first byte is judged: "nul" counts as Null here and fails
// when it is actually read.
JsonResult<Peek> TextSource::peek() {
  QUORIN_TEXT_COLON();
  const auto c = p_.skip_whitespace();
  if (!c) return fail(p_.peek_error("EOF while parsing a value"));
  switch (*c) {
    case 'n':
      return Peek::Null;
    case 't':
    case 'f':
      return Peek::Bool;
    case '"':
      return Peek::String;
    case '[':
      return Peek::Array;
    case '{':
      return Peek::Object;
    default:
      if (starts_number(*c)) return Peek::Number;
      return fail(p_.peek_error("expected value"));
  }
}

JsonResult<std::string> TextSource::read_string(std::string_view expected) {
  QUORIN_TEXT_COLON();
  const auto c = p_.skip_whitespace();
  if (!c) return fail(p_.peek_error("EOF while parsing a value"));
  if (*c != '"') return fail(p_.invalid_type_here(expected));
  return p_.parse_string();
}

JsonResult<bool> TextSource::read_bool(std::string_view expected) {
  QUORIN_TEXT_COLON();
  const auto c = p_.skip_whitespace();
  if (!c) return fail(p_.peek_error("EOF while parsing a value"));
  if (*c == 't' || *c == 'f') {
    p_.eat();
    // `c` holds a copy of the byte, so it still tells true from false after eat has moved on.
    QUORIN_TRY_VOID(p_.parse_ident(*c == 't' ? "rue" : "alse"));
    return *c == 't';
  }
  return fail(p_.invalid_type_here(expected));
}

JsonResult<std::uint64_t> TextSource::read_unsigned(std::uint64_t max, std::string_view expected) {
  QUORIN_TEXT_COLON();
  const auto c = p_.skip_whitespace();
  if (!c) return fail(p_.peek_error("EOF while parsing a value"));
  if (!starts_number(*c)) return fail(p_.invalid_type_here(expected));
  QUORIN_TRY_ASSIGN(const Number n, p_.parse_number());
  auto r = unsigned_in_range(n, max, expected);
  // The range check knows no positions, so its error gets one here, after the number was consumed.
  // Reading a u8 from the text "300" fails at column 3.
  if (!r) return fail(p_.fix(r.error()));
  return r;
}

JsonResult<std::int64_t> TextSource::read_signed(std::int64_t min, std::int64_t max,
                                                 std::string_view expected) {
  QUORIN_TEXT_COLON();
  const auto c = p_.skip_whitespace();
  if (!c) return fail(p_.peek_error("EOF while parsing a value"));
  if (!starts_number(*c)) return fail(p_.invalid_type_here(expected));
  QUORIN_TRY_ASSIGN(const Number n, p_.parse_number());
  auto r = signed_in_range(n, min, max, expected);
  if (!r) return fail(p_.fix(r.error()));
  return r;
}

JsonResult<double> TextSource::read_float(std::string_view expected) {
  QUORIN_TEXT_COLON();
  const auto c = p_.skip_whitespace();
  if (!c) return fail(p_.peek_error("EOF while parsing a value"));
  if (!starts_number(*c)) return fail(p_.invalid_type_here(expected));
  QUORIN_TRY_ASSIGN(const Number n, p_.parse_number());
  // Integers are accepted too and converted, so 5 reads as 5.0.
  return n.to_f64();
}

JsonResult<bool> TextSource::take_null() {
  QUORIN_TEXT_COLON();
  const auto c = p_.skip_whitespace();
  // The end of the text is not an error here; the read that follows a false answer reports it. By
  // then the colon is gone and the position is on the value. Once an 'n' is seen the literal must
  // be null, so "nope" fails instead of answering false.
  if (!c || *c != 'n') return false;
  p_.eat();
  QUORIN_TRY_VOID(p_.parse_ident("ull"));
  return true;
}

JsonResult<Value> TextSource::read_value() {
  QUORIN_TEXT_COLON();
  return p_.parse_value();
}

JsonResult<void> TextSource::skip_value() {
  QUORIN_TEXT_COLON();
  return p_.skip_value();
}

JsonResult<Peek> TextSource::begin(std::string_view expected, bool accept_object) {
  QUORIN_TEXT_COLON();
  const auto c = p_.skip_whitespace();
  if (!c) return fail(p_.peek_error("EOF while parsing a value"));
  if (*c == '[' || (*c == '{' && accept_object)) {
    // The depth is raised before the bracket is eaten, so a failure at the nesting limit leaves
    // the position on the bracket and pushes no flag. From here the parser's depth and first_ grow
    // together, and each end or fail call must undo both.
    QUORIN_TRY_VOID(p_.enter());
    p_.eat();
    first_.push_back(true);
    return *c == '[' ? Peek::Array : Peek::Object;
  }
  return fail(p_.invalid_type_here(expected));
}

JsonResult<std::optional<std::string>> TextSource::next_key() {
  // Needs an open object, since back() on an empty vector is undefined. The flag tells the parser
  // whether this is the first member, which has no comma before it.
  QUORIN_TRY_ASSIGN(auto key, p_.next_key(first_.back()));
  first_.back() = false;
  // The colon is left for the value's read or skip call, so the caller must make one before asking
  // for another key. No colon is owed when the object has ended.
  if (key) colon_pending_ = true;
  return key;
}

JsonResult<bool> TextSource::next_element() {
  QUORIN_TRY_ASSIGN(const bool more, p_.next_element(first_.back()));
  first_.back() = false;
  return more;
}

JsonResult<void> TextSource::end_object() {
  first_.pop_back();
  p_.leave();
  return p_.end_object();
}

// The count is not needed: the parser looks at the text itself. A record with two fields stops
// after two values of [1,2,3] without asking for a third, so the leftover comma is met here.
JsonResult<void> TextSource::end_array(std::size_t) {
  first_.pop_back();
  p_.leave();
  return p_.end_array();
}

// A duplicate key is reported before its value is read, so its colon may still be pending and is
// dropped. The position is set last, so it covers whatever closing the object consumed.
JsonError TextSource::fail_in_object(JsonError error) {
  // Close the object as far as it goes; its errors are not the one reported.
  colon_pending_ = false;
  first_.pop_back();
  p_.leave();
  (void)p_.end_object();
  p_.fix(error);
  return error;
}

// No colon can be pending here through normal use, as begin took the one before the array. As with
// objects, the position is set after the closing attempt.
JsonError TextSource::fail_in_array(JsonError error) {
  first_.pop_back();
  p_.leave();
  (void)p_.end_array();
  p_.fix(error);
  return error;
}

JsonResult<std::size_t> TextSource::read_enum(std::span<const std::string_view> names) {
  QUORIN_TEXT_COLON();
  // Serves both forms, the bare string and the key of the single-key object, so both report
  // unknown names alike.
  auto read_name = [&] { return read_identifier(p_, names); };
  const auto c = p_.skip_whitespace();
  if (!c) return fail(p_.peek_error("EOF while parsing a value"));
  if (*c == '"') return read_name();
  if (*c != '{') return fail(p_.peek_error("expected value"));
  // This object is walked by hand rather than through begin and next_key, so nothing is pushed on
  // first_; only the parser's depth is raised, and lowered again once the null is read.
  QUORIN_TRY_VOID(p_.enter());
  p_.eat();
  QUORIN_TRY_ASSIGN(const std::size_t idx, read_name());
  QUORIN_TRY_VOID(p_.parse_object_colon());
  // The variant carries no data: its value must be null.
  {
    const auto v = p_.skip_whitespace();
    if (!v) return fail(p_.peek_error("EOF while parsing a value"));
    if (*v == 'n') {
      p_.eat();
      QUORIN_TRY_VOID(p_.parse_ident("ull"));
    } else {
      return fail(p_.invalid_type_here("unit"));
    }
  }
  p_.leave();
  const auto end = p_.skip_whitespace();
  if (!end) return fail(p_.error("EOF while parsing an object"));
  // Only one member is allowed, so a comma is refused like any other byte: {"A":null,"B":null}
  // fails after the first null.
  if (*end != '}') return fail(p_.error("expected value"));
  p_.eat();
  return idx;
}

#undef QUORIN_TEXT_COLON

// ====================================================================== value

JsonResult<Peek> ValueSource::peek() {
  switch (current_->type()) {
    case Value::Type::Null:
      return Peek::Null;
    case Value::Type::Bool:
      return Peek::Bool;
    case Value::Type::Number:
      return Peek::Number;
    case Value::Type::String:
      return Peek::String;
    case Value::Type::Array:
      return Peek::Array;
    case Value::Type::Object:
      return Peek::Object;
  }
  return Peek::Null;
}

// Reads leave current_ where it is, so a value can be read again. Only next_key and next_element
// move it.
JsonResult<std::string> ValueSource::read_string(std::string_view expected) {
  if (!current_->is_string()) return fail(invalid_type(Unexpected::of(*current_), expected));
  return current_->as_string();
}

JsonResult<bool> ValueSource::read_bool(std::string_view expected) {
  if (!current_->is_bool()) return fail(invalid_type(Unexpected::of(*current_), expected));
  return current_->as_bool();
}

JsonResult<std::uint64_t> ValueSource::read_unsigned(std::uint64_t max, std::string_view expected) {
  if (!current_->is_number()) return fail(invalid_type(Unexpected::of(*current_), expected));
  return unsigned_in_range(current_->as_number(), max, expected);
}

JsonResult<std::int64_t> ValueSource::read_signed(std::int64_t min, std::int64_t max,
                                                  std::string_view expected) {
  if (!current_->is_number()) return fail(invalid_type(Unexpected::of(*current_), expected));
  return signed_in_range(current_->as_number(), min, max, expected);
}

JsonResult<double> ValueSource::read_float(std::string_view expected) {
  if (!current_->is_number()) return fail(invalid_type(Unexpected::of(*current_), expected));
  return current_->as_number().to_f64();
}

// There is nothing to consume in a tree, so this is a plain test, and a false answer leaves the
// value for the next read.
JsonResult<bool> ValueSource::take_null() { return current_->is_null(); }

JsonResult<Value> ValueSource::read_value() { return *current_; }

// Nothing to do: the frame's index already points past this value.
JsonResult<void> ValueSource::skip_value() { return {}; }

JsonResult<Peek> ValueSource::begin(std::string_view expected, bool accept_object) {
  if (current_->is_array() || (current_->is_object() && accept_object)) {
    // The frame keeps a bare pointer into the tree, so the root must outlive the source and stay
    // unchanged. current_ still names the compound itself until the first next_key or
    // next_element.
    stack_.push_back(Frame{current_, 0});
    return current_->is_array() ? Peek::Array : Peek::Object;
  }
  return fail(invalid_type(Unexpected::of(*current_), expected));
}

// Moves current_ to the member's value before handing out the key, so the next read finds it.
// Members come in stored order with any repeats, which lets the record reader notice duplicates.
JsonResult<std::optional<std::string>> ValueSource::next_key() {
  Frame& f = stack_.back();
  const auto& members = f.compound->as_object();
  if (f.next >= members.size()) return std::optional<std::string>();
  const Member& m = members[f.next++];
  current_ = &m.value;
  return std::optional<std::string>(m.key);
}

JsonResult<bool> ValueSource::next_element() {
  Frame& f = stack_.back();
  const auto& items = f.compound->as_array();
  if (f.next >= items.size()) return false;
  current_ = &items[f.next++];
  return true;
}

// current_ is not restored and may still point at the last child. The parent's frame has already
// counted this object, so its next step moves on correctly.
JsonResult<void> ValueSource::end_object() {
  stack_.pop_back();
  return {};
}

JsonResult<void> ValueSource::end_array(std::size_t read) {
  // The size is taken before the pop, because the array is reached through the frame.
  const std::size_t total = stack_.back().compound->as_array().size();
  stack_.pop_back();
  // Fails only when elements were left unread. With read = 2 and total = 3, both flavors report
  // length 3 but word the expectation differently, Content naming the 2 elements that were wanted.
  if (total <= read) return {};
  if (flavor_ == Flavor::Value) return fail(invalid_length(total, "fewer elements in array"));
  return fail(
      invalid_length(total, fmt::format("{} element{} in sequence", read, read == 1 ? "" : "s")));
}

// Just drops the frame; errors from a tree carry no position to set.
JsonError ValueSource::fail_in_object(JsonError error) {
  stack_.pop_back();
  return error;
}

JsonError ValueSource::fail_in_array(JsonError error) {
  stack_.pop_back();
  return error;
}

JsonResult<std::size_t> ValueSource::read_enum(std::span<const std::string_view> names) {
  if (current_->is_string()) {
    const auto idx = find_name(names, current_->as_string());
    if (!idx) return fail(unknown_name(names, current_->as_string()));
    return *idx;
  }
  if (!current_->is_object()) {
    return fail(invalid_type(Unexpected::of(*current_), "string or map"));
  }
  const auto& members = current_->as_object();
  // The member count is checked before the name, so {} and a two-key object both fail here,
  // whatever their keys are.
  if (members.size() != 1) {
    return fail(invalid_value(Unexpected::map(), "map with a single key"));
  }
  const auto idx = find_name(names, members[0].key);
  if (!idx) return fail(unknown_name(names, members[0].key));
  const Value& unit = members[0].value;
  const bool empty_object = unit.is_object() && unit.as_object().empty();
  // The name was checked first, so {"X":5} with an unknown X reports the name and not the 5. For a
  // known name, {"A":{}} passes only under the Content flavor.
  if (!unit.is_null() && !(flavor_ == Flavor::Content && empty_object)) {
    return fail(invalid_type(Unexpected::of(unit), "unit"));
  }
  return *idx;
}

// ============================================================ tagged envelope

JsonResult<TaggedEnvelope> read_tagged_envelope(Parser& p, std::string_view tag_key,
                                                std::span<const std::string_view> tags,
                                                std::string_view union_name) {
  // Used for both envelope forms. The index it gives must line up with the variant's alternatives,
  // since the alternative is chosen by it.
  auto read_tag = [&] { return read_identifier(p, tags); };

  const auto c = p.skip_whitespace();
  if (!c) return fail(p.peek_error("EOF while parsing a value"));
  if (*c == '{') {
    QUORIN_TRY_VOID(p.enter());
    p.eat();
    std::optional<std::size_t> tag;
    Object rest;
    bool first = true;
    while (true) {
      QUORIN_TRY_ASSIGN(auto key, p.next_key(first));
      if (!key) break;
      first = false;
      // The tag may stand anywhere among the members; the others are kept in text order. With tags
      // "a" and "b", {"x":1,"type":"b","y":2} gives index 1 and a rest of x and y, if the tag key
      // is "type".
      if (*key == tag_key) {
        if (tag) {
          JsonError e = duplicate_field(tag_key);
          // Same order as the text source's failure path: leave, close as far as possible, then
          // set the position. Errors from closing are discarded in favor of the duplicate.
          p.leave();
          (void)p.end_object();
          return fail(p.fix(e));
        }
        QUORIN_TRY_VOID(p.parse_object_colon());
        QUORIN_TRY_ASSIGN(tag, read_tag());
      } else {
        QUORIN_TRY_VOID(p.parse_object_colon());
        QUORIN_TRY_ASSIGN(auto value, p.parse_value());
        // Repeated keys other than the tag are kept, so the record reader that gets `rest` can
        // judge them itself.
        rest.push_back(Member{std::move(*key), std::move(value)});
      }
    }
    p.leave();
    QUORIN_TRY_VOID(p.end_object());
    // Checked only after the object has closed, so a syntax error anywhere in it is reported
    // before a missing tag.
    if (!tag) {
      JsonError e = missing_field(tag_key);
      return fail(p.fix(e));
    }
    return TaggedEnvelope{*tag, Value(std::move(rest))};
  }
  if (*c == '[') {
    QUORIN_TRY_VOID(p.enter());
    p.eat();
    // In the array form the tag must be the first element, so an empty array counts as a missing
    // tag.
    QUORIN_TRY_ASSIGN(const bool has_tag, p.next_element(true));
    if (!has_tag) {
      p.leave();
      JsonError e = missing_field(tag_key);
      (void)p.end_array();
      return fail(p.fix(e));
    }
    QUORIN_TRY_ASSIGN(const std::size_t tag, read_tag());
    Array rest;
    while (true) {
      // The tag was the first element, hence false from the start. ["b",1,2] leaves a rest of
      // [1,2], so later element counts do not include the tag.
      QUORIN_TRY_ASSIGN(const bool more, p.next_element(false));
      if (!more) break;
      QUORIN_TRY_ASSIGN(auto value, p.parse_value());
      rest.push_back(std::move(value));
    }
    p.leave();
    QUORIN_TRY_VOID(p.end_array());
    return TaggedEnvelope{tag, Value(std::move(rest))};
  }
  return fail(p.invalid_type_here(fmt::format("internally tagged enum {}", union_name)));
}

}  // namespace quorin::json
