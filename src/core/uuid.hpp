// UUIDs: 16 bytes. Read from any of the usual text forms (32 hex digits, the
// hyphenated 8-4-4-4-12 form, that form in braces or after "urn:uuid:", either
// case); written in the 36-character hyphenated lower-case form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/read.hpp"
#include "core/json/write.hpp"
#include "core/result.hpp"

namespace quorin {

class Uuid {
 public:
  constexpr Uuid() = default;
  explicit constexpr Uuid(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}

  // A random (version 4) UUID from the system's random source.
  static Uuid random();
  // Parses a text form; the error text says what is wrong.
  static Result<Uuid, std::string> parse(std::string_view text);

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  std::string to_string() const;  // "67e55044-10b1-426f-9247-bb680e5fe0c8"
  bool is_nil() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace quorin

namespace quorin::json {
template <>
struct Decode<Uuid> {
  template <class Src>
  static JsonResult<Uuid> read(Src& s) {
    auto text = s.read_string("a formatted UUID string");
    if (!text) return fail(std::move(text).error());
    auto id = Uuid::parse(*text);
    if (!id) return fail(JsonError(std::move(id).error()));
    return *id;
  }
};
template <>
struct Encode<Uuid> {
  static void write(std::string& out, const Uuid& id) { write_string(out, id.to_string()); }
};
}  // namespace quorin::json
