// Strict, declarative JSON readers.
//
// A record declares its fields once; the library reads it from a text or from a
// Value with the agent's reading rules:
//   - object form: members in any order, unknown keys ignored (their values must
//     still be valid JSON), a repeated known key is "duplicate field `k`", the
//     first absent required field in declaration order is "missing field `k`";
//   - array form: the values in declaration order; too few is "invalid length N,
//     expected {description} with M elements";
//   - optional fields accept an absent member or null;
//   - enumerations are a name string or a single-key object {"NAME": null}.
//
//   struct Login { std::string email; std::optional<std::string> token; };
//   template <> struct json::Record<Login> {
//     static constexpr std::string_view description = "struct Login";
//     static constexpr auto fields = std::make_tuple(
//         json::required("email", &Login::email),
//         json::optional("token", &Login::token));
//   };
//   auto r = json::from_text<Login>(body);   // errors carry " at line L column C"
//   auto a = json::from_value<Login>(args);  // errors carry no position
//
// Three sources differ only where the library they mirror differs:
//   Text    (from_text):    positions on every error; extra array elements give
//                           "trailing characters".
//   Content (decode_tagged): the members of a tagged message; no positions; extra
//                           elements give "invalid length N, expected M elements in
//                           sequence"; an enumeration's single-key object may hold
//                           null or {}.
//   Value   (from_value):   command arguments; no positions; extra elements give
//                           "invalid length N, expected fewer elements in array".
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/json/parser.hpp"

namespace quorin::json {

// ---------------------------------------------------------------- declarations

enum class Presence : std::uint8_t {
  Required,         // must be present (null is a wrong kind unless the type is optional)
  Optional,         // std::optional: absent or null = none; required slot in the array form
  OptionalDefault,  // std::optional: as Optional, and may be left off the end of the array form
  Default,          // absent = T{} in both forms
};

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  Presence presence;
  bool skip_if_none = false;  // writing: an empty optional leaves the member out
};

// The same field, left out when written while its optional is empty.
template <class C, class M>
constexpr Field<C, M> skip_if_none(Field<C, M> field) {
  field.skip_if_none = true;
  return field;
}

template <class C, class M>
constexpr Field<C, M> required(std::string_view key, M C::*member) {
  return {key, member, Presence::Required, false};
}
template <class C, class M>
constexpr Field<C, M> optional(std::string_view key, M C::*member) {
  return {key, member, Presence::Optional, false};
}
template <class C, class M>
constexpr Field<C, M> optional_default(std::string_view key, M C::*member) {
  return {key, member, Presence::OptionalDefault, false};
}
template <class C, class M>
constexpr Field<C, M> with_default(std::string_view key, M C::*member) {
  return {key, member, Presence::Default, false};
}

// Specialise for each record: `description` ("struct X" or "struct variant E::X")
// and `fields` (a tuple of Field values in declaration order).
template <class T>
struct Record;

// Specialise for each enumeration: `names`, the wire names in value order
// (value i has name names[i]).
template <class E>
struct Enum;

// Specialise for an internally tagged union, a std::variant of records:
// `name` ("SignalingInbound"), `tag_key` ("type") and `tags`, one per alternative.
template <class V>
struct Tagged;

template <class T>
concept RecordType = requires {
  Record<T>::description;
  Record<T>::fields;
};
template <class E>
concept EnumType = std::is_enum_v<E> && requires {
  Enum<E>::names;
};

// Custom kinds (UUIDs and the like) specialise Decode<T> with
//   template <class Src> static JsonResult<T> read(Src& src);
template <class T>
struct Decode;

// ---------------------------------------------------------------- sources

enum class Peek : std::uint8_t { Null, Bool, Number, String, Array, Object };

class TextSource {
 public:
  explicit TextSource(Parser& parser) : p_(parser) {}

  JsonResult<Peek> peek();
  JsonResult<std::string> read_string(std::string_view expected);
  JsonResult<bool> read_bool(std::string_view expected);
  JsonResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  JsonResult<std::int64_t> read_signed(std::int64_t min, std::int64_t max,
                                       std::string_view expected);
  JsonResult<double> read_float(std::string_view expected);
  // For optional fields: consumes a null and answers true, else leaves the value.
  JsonResult<bool> take_null();
  JsonResult<Value> read_value();
  JsonResult<void> skip_value();
  // Enters an array, or an object when `accept_object`; anything else fails with
  // "invalid type: ..., expected {expected}".
  JsonResult<Peek> begin(std::string_view expected, bool accept_object = true);
  JsonResult<std::optional<std::string>> next_key();
  JsonResult<bool> next_element();
  JsonResult<void> end_object();
  // Leaves an array after `read` elements were taken.
  JsonResult<void> end_array(std::size_t read);
  // A record-level error (missing, duplicate, too short) raised inside an
  // object/array: the compound is closed as far as it goes, the position fixed.
  JsonError fail_in_object(JsonError error);
  JsonError fail_in_array(JsonError error);
  // A name or a single-key object; returns the index into `names`.
  JsonResult<std::size_t> read_enum(std::span<const std::string_view> names);

 private:
  Parser& p_;
  std::vector<bool> first_;     // per open compound: no element/member read yet
  bool colon_pending_ = false;  // a member key was read; its colon comes before the value
};

class ValueSource {
 public:
  enum class Flavor : std::uint8_t { Content, Value };
  ValueSource(const json::Value& root, Flavor flavor) : current_(&root), flavor_(flavor) {}

  JsonResult<Peek> peek();
  JsonResult<std::string> read_string(std::string_view expected);
  JsonResult<bool> read_bool(std::string_view expected);
  JsonResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  JsonResult<std::int64_t> read_signed(std::int64_t min, std::int64_t max,
                                       std::string_view expected);
  JsonResult<double> read_float(std::string_view expected);
  JsonResult<bool> take_null();
  JsonResult<json::Value> read_value();
  JsonResult<void> skip_value();
  JsonResult<Peek> begin(std::string_view expected, bool accept_object = true);
  JsonResult<std::optional<std::string>> next_key();
  JsonResult<bool> next_element();
  JsonResult<void> end_object();
  JsonResult<void> end_array(std::size_t read);
  JsonError fail_in_object(JsonError error);
  JsonError fail_in_array(JsonError error);
  JsonResult<std::size_t> read_enum(std::span<const std::string_view> names);

 private:
  struct Frame {
    const json::Value* compound;
    std::size_t next;
  };
  const json::Value* current_;
  Flavor flavor_;
  std::vector<Frame> stack_;
};

// What the readers below need of a source; both sources provide it.
template <class S>
concept Source = requires(S s, std::string_view exp, std::span<const std::string_view> names,
                          JsonError e, std::size_t n) {
  { s.peek() } -> std::same_as<JsonResult<Peek>>;
  { s.read_string(exp) } -> std::same_as<JsonResult<std::string>>;
  { s.read_bool(exp) } -> std::same_as<JsonResult<bool>>;
  { s.read_unsigned(n, exp) } -> std::same_as<JsonResult<std::uint64_t>>;
  { s.read_signed(0, 0, exp) } -> std::same_as<JsonResult<std::int64_t>>;
  { s.read_float(exp) } -> std::same_as<JsonResult<double>>;
  { s.take_null() } -> std::same_as<JsonResult<bool>>;
  { s.read_value() } -> std::same_as<JsonResult<Value>>;
  { s.skip_value() } -> std::same_as<JsonResult<void>>;
  { s.begin(exp, true) } -> std::same_as<JsonResult<Peek>>;
  { s.next_key() } -> std::same_as<JsonResult<std::optional<std::string>>>;
  { s.next_element() } -> std::same_as<JsonResult<bool>>;
  { s.end_object() } -> std::same_as<JsonResult<void>>;
  { s.end_array(n) } -> std::same_as<JsonResult<void>>;
  { s.fail_in_object(e) } -> std::same_as<JsonError>;
  { s.fail_in_array(e) } -> std::same_as<JsonError>;
  { s.read_enum(names) } -> std::same_as<JsonResult<std::size_t>>;
};
static_assert(Source<TextSource>);
static_assert(Source<ValueSource>);

// ---------------------------------------------------------------- decoding

template <class T, class Src>
JsonResult<T> read(Src& src);

template <>
struct Decode<std::string> {
  template <class Src>
  static JsonResult<std::string> read(Src& s) {
    return s.read_string("a string");
  }
};
template <>
struct Decode<bool> {
  template <class Src>
  static JsonResult<bool> read(Src& s) {
    return s.read_bool("a boolean");
  }
};

namespace detail {
template <class N>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<N, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<N, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<N, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<N, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<N, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<N, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<N, std::int32_t>)
    return "i32";
  else
    return "i64";
}
}  // namespace detail

template <class N>
requires(std::is_integral_v<N> && !std::is_same_v<N, bool>) struct Decode<N> {
  template <class Src>
  static JsonResult<N> read(Src& s) {
    if constexpr (std::is_unsigned_v<N>) {
      auto r = s.read_unsigned(std::numeric_limits<N>::max(), detail::int_name<N>());
      if (!r) return fail(std::move(r).error());
      return static_cast<N>(*r);
    } else {
      auto r = s.read_signed(std::numeric_limits<N>::min(), std::numeric_limits<N>::max(),
                             detail::int_name<N>());
      if (!r) return fail(std::move(r).error());
      return static_cast<N>(*r);
    }
  }
};
template <>
struct Decode<float> {
  template <class Src>
  static JsonResult<float> read(Src& s) {
    auto r = s.read_float("f32");
    if (!r) return fail(std::move(r).error());
    return static_cast<float>(*r);
  }
};
template <>
struct Decode<double> {
  template <class Src>
  static JsonResult<double> read(Src& s) {
    return s.read_float("f64");
  }
};
template <>
struct Decode<Value> {
  template <class Src>
  static JsonResult<Value> read(Src& s) {
    return s.read_value();
  }
};
template <class T>
struct Decode<std::optional<T>> {
  template <class Src>
  static JsonResult<std::optional<T>> read(Src& s) {
    auto null = s.take_null();
    if (!null) return fail(std::move(null).error());
    if (*null) return std::optional<T>();
    auto v = json::read<T>(s);
    if (!v) return fail(std::move(v).error());
    return std::optional<T>(std::move(*v));
  }
};
template <class T>
struct Decode<std::vector<T>> {
  template <class Src>
  static JsonResult<std::vector<T>> read(Src& s) {
    auto kind = s.begin("a sequence", /*accept_object=*/false);
    if (!kind) return fail(std::move(kind).error());
    std::vector<T> out;
    while (true) {
      auto more = s.next_element();
      if (!more) return fail(std::move(more).error());
      if (!*more) break;
      auto v = json::read<T>(s);
      if (!v) return fail(std::move(v).error());
      out.push_back(std::move(*v));
    }
    auto end = s.end_array(out.size());
    if (!end) return fail(std::move(end).error());
    return out;
  }
};

namespace detail {

template <class Tuple>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<Tuple>>;

template <class T>
constexpr std::size_t record_fields = field_count<decltype(Record<T>::fields)>;

std::string length_expectation(std::string_view description, std::size_t fields);

template <class F>
struct FieldTraits;
template <class C, class M>
struct FieldTraits<Field<C, M>> {
  using member_type = M;
};

template <class T, class Src, std::size_t... I>
JsonResult<void> read_field_at(Src& src, T& out, std::size_t index, std::index_sequence<I...>) {
  JsonResult<void> result;
  bool done = false;
  (
      [&] {
        if (done || index != I) return;
        done = true;
        const auto& f = std::get<I>(Record<T>::fields);
        using M = typename FieldTraits<std::remove_cvref_t<decltype(f)>>::member_type;
        auto v = json::read<M>(src);
        if (!v) {
          result = fail(std::move(v).error());
        } else {
          out.*(f.member) = std::move(*v);
        }
      }(),
      ...);
  return result;
}

template <class T, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> field_keys(std::index_sequence<I...>) {
  return {std::get<I>(Record<T>::fields).key...};
}
template <class T, std::size_t... I>
constexpr std::array<Presence, sizeof...(I)> field_presence(std::index_sequence<I...>) {
  return {std::get<I>(Record<T>::fields).presence...};
}

template <class T, class Src>
JsonResult<T> read_record(Src& src) {
  constexpr std::size_t n = record_fields<T>;
  constexpr auto seq = std::make_index_sequence<n>{};
  constexpr auto keys = field_keys<T>(seq);
  constexpr auto presence = field_presence<T>(seq);

  auto kind = src.begin(Record<T>::description);
  if (!kind) return fail(std::move(kind).error());
  T out{};
  if (*kind == Peek::Object) {
    std::array<bool, n> seen{};
    while (true) {
      auto key = src.next_key();
      if (!key) return fail(std::move(key).error());
      if (!*key) break;
      std::size_t idx = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (keys[i] == **key) {
          idx = i;
          break;
        }
      }
      if (idx == n) {
        auto skipped = src.skip_value();
        if (!skipped) return fail(std::move(skipped).error());
        continue;
      }
      if (seen[idx]) return fail(src.fail_in_object(duplicate_field(keys[idx])));
      seen[idx] = true;
      auto r = read_field_at(src, out, idx, seq);
      if (!r) return fail(std::move(r).error());
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen[i] && presence[i] == Presence::Required) {
        return fail(src.fail_in_object(missing_field(keys[i])));
      }
    }
    auto end = src.end_object();
    if (!end) return fail(std::move(end).error());
    return out;
  }
  // Array form.
  std::size_t i = 0;
  for (; i < n; ++i) {
    auto more = src.next_element();
    if (!more) return fail(std::move(more).error());
    if (!*more) break;
    auto r = read_field_at(src, out, i, seq);
    if (!r) return fail(std::move(r).error());
  }
  for (std::size_t k = i; k < n; ++k) {
    if (presence[k] == Presence::Required || presence[k] == Presence::Optional) {
      return fail(
          src.fail_in_array(invalid_length(i, length_expectation(Record<T>::description, n))));
    }
  }
  auto end = src.end_array(i);
  if (!end) return fail(std::move(end).error());
  return out;
}

}  // namespace detail

template <class T, class Src>
JsonResult<T> read(Src& src) {
  if constexpr (RecordType<T>) {
    return detail::read_record<T>(src);
  } else if constexpr (EnumType<T>) {
    auto idx = src.read_enum(std::span<const std::string_view>(Enum<T>::names));
    if (!idx) return fail(std::move(idx).error());
    return static_cast<T>(*idx);
  } else {
    return Decode<T>::read(src);
  }
}

// ---------------------------------------------------------------- entry points

// Reads a T from a whole text (blanks may follow; anything else is "trailing characters").
template <class T>
JsonResult<T> from_text(std::string_view text) {
  Parser parser(text);
  TextSource src(parser);
  auto value = read<T>(src);
  if (!value) return value;
  auto end = parser.finish();
  if (!end) return fail(std::move(end).error());
  return value;
}

// Reads a T from a Value as command arguments arrive (objects normalised, no positions).
template <class T>
JsonResult<T> from_value(const Value& value) {
  ValueSource src(value, ValueSource::Flavor::Value);
  return read<T>(src);
}

// Reads a T from a kept value of a tagged message (no positions).
template <class T>
JsonResult<T> from_content(const Value& value) {
  ValueSource src(value, ValueSource::Flavor::Content);
  return read<T>(src);
}

// The envelope of an internally tagged message, read from its text: the tag's
// index and the other members (object form, in text order, repeats kept) or the
// other elements (array form).
struct TaggedEnvelope {
  std::size_t tag;
  Value rest;  // an Object or an Array
};
JsonResult<TaggedEnvelope> read_tagged_envelope(Parser& parser, std::string_view tag_key,
                                                std::span<const std::string_view> tags,
                                                std::string_view union_name);

namespace detail {
template <class V, std::size_t... I>
JsonResult<V> build_alternative(std::size_t tag, const Value& rest, std::index_sequence<I...>) {
  JsonResult<V> result = fail(JsonError("unreachable"));
  (
      [&] {
        if (tag != I) return;
        using Alt = std::variant_alternative_t<I, V>;
        auto alt = from_content<Alt>(rest);
        if (alt) {
          result = V(std::in_place_index<I>, std::move(*alt));
        } else {
          result = fail(std::move(alt).error());
        }
      }(),
      ...);
  return result;
}
}  // namespace detail

// Decodes one internally tagged message (Tagged<V>): the envelope is read with
// positions; the alternative is built from the kept members without; then only
// blanks may follow ("trailing characters").
template <class V>
JsonResult<V> decode_tagged(std::string_view text) {
  Parser parser(text);
  auto env =
      read_tagged_envelope(parser, Tagged<V>::tag_key,
                           std::span<const std::string_view>(Tagged<V>::tags), Tagged<V>::name);
  if (!env) return fail(std::move(env).error());
  auto value = detail::build_alternative<V>(env->tag, env->rest,
                                            std::make_index_sequence<std::variant_size_v<V>>{});
  if (!value) return value;
  auto end = parser.finish();
  if (!end) return fail(std::move(end).error());
  return value;
}

}  // namespace quorin::json
