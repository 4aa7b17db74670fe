// Compact JSON writing with the agent's conventions:
//   - records (Record<T>) in declaration order; an empty optional is written as null,
//     or left out when declared json::skip_if_none(json::optional(...));
//   - Value objects (free objects) with their keys in ascending byte order;
//   - tagged unions (Tagged<V>) with the tag member first, then the alternative's fields;
//   - enumerations (Enum<E>) as their wire name;
//   - floats in the shortest form that reads back as the same value, a whole value
//     with ".0" (12.0), large and small ones with an exponent (1e21), non-finite as null.
//
//   std::string body = json::to_string(request);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/json/read.hpp"
#include "core/json/value.hpp"

namespace quorin::json {

// Shortest round-trip text of a float ("12.0", "0.1", "1e-7", "null" when not finite).
std::string format_f32(float value);
std::string format_f64(double value);

void write_string(std::string& out, std::string_view text);  // quoted and escaped
void write_value(std::string& out, const Value& value);      // objects sorted by key

namespace detail {
// Makes room for `extra` more bytes. A text that must grow moves to a larger
// block and the old block is zeroed before it is freed: a body that carries a
// password leaves no copy behind when it outgrows its reserve.
void make_room(std::string& out, std::size_t extra);
inline void put(std::string& out, char c) {
  make_room(out, 1);
  out.push_back(c);
}
inline void put(std::string& out, std::string_view text) {
  make_room(out, text.size());
  out.append(text);
}
}  // namespace detail

template <class T>
struct Encode;  // custom kinds: static void write(std::string& out, const T&)

template <class T>
void write(std::string& out, const T& value);

namespace detail {
template <class M>
bool is_empty_optional(const M& v) {
  if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else {
    return false;
  }
}

template <class T, std::size_t... I>
void write_record_fields(std::string& out, const T& value, bool first, std::index_sequence<I...>) {
  (
      [&] {
        const auto& f = std::get<I>(Record<T>::fields);
        if (f.skip_if_none && is_empty_optional(value.*(f.member))) return;
        if (!first) detail::put(out, ',');
        first = false;
        write_string(out, f.key);
        detail::put(out, ':');
        json::write(out, value.*(f.member));
      }(),
      ...);
}
template <class T>
void write_record(std::string& out, const T& value, std::string_view tag_key = {},
                  std::string_view tag = {}) {
  detail::put(out, '{');
  bool first = true;
  if (!tag_key.empty()) {
    write_string(out, tag_key);
    detail::put(out, ':');
    write_string(out, tag);
    first = false;
  }
  write_record_fields(out, value, first, std::make_index_sequence<detail::record_fields<T>>{});
  detail::put(out, '}');
}
template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};
}  // namespace detail

template <class T>
void write(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    detail::put(out, value ? "true" : "false");
  } else if constexpr (std::is_same_v<T, float>) {
    detail::put(out, format_f32(value));
  } else if constexpr (std::is_same_v<T, double>) {
    detail::put(out, format_f64(value));
  } else if constexpr (std::is_integral_v<T>) {
    detail::put(out, std::to_string(value));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       std::is_same_v<T, const char*>) {
    write_string(out, value);
  } else if constexpr (std::is_same_v<T, Value>) {
    write_value(out, value);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    detail::put(out, "null");
  } else if constexpr (EnumType<T>) {
    write_string(out, Enum<T>::names[static_cast<std::size_t>(value)]);
  } else if constexpr (RecordType<T>) {
    detail::write_record(out, value);
  } else if constexpr (detail::IsVariant<T>::value) {
    std::visit(
        [&](const auto& alt) {
          detail::write_record(out, alt, Tagged<T>::tag_key, Tagged<T>::tags[value.index()]);
        },
        value);
  } else {
    Encode<T>::write(out, value);
  }
}

template <class T>
struct Encode<std::optional<T>> {
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) {
      json::write(out, *v);
    } else {
      detail::put(out, "null");
    }
  }
};
template <class T>
struct Encode<std::vector<T>> {
  static void write(std::string& out, const std::vector<T>& v) {
    detail::put(out, '[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) detail::put(out, ',');
      json::write(out, v[i]);
    }
    detail::put(out, ']');
  }
};

template <class T>
std::string to_string(const T& value) {
  std::string out;
  out.reserve(128);
  write(out, value);
  return out;
}

}  // namespace quorin::json
