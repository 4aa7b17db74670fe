// The strict JSON reader: the document parser, the three record sources (text,
// value, tagged content) and the writer's round trip.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/uuid.hpp"
#include "fuzz_check.hpp"

namespace {

enum class Shade : std::uint8_t { Light, Dark };

struct Inner {
  std::string name;
  std::optional<std::int16_t> delta;
};

// One member of every kind the reader supports.
struct Probe {
  std::string text;
  bool flag = false;
  // The widths set different edges for one number: 256 does not fit u8 but fits u16, and 65536
  // fits neither but fits u32.
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::optional<std::string> maybe;
  std::vector<Inner> items;
  Inner inner;
  Shade shade = Shade::Light;
  quorin::json::Value free;
  std::optional<quorin::Uuid> id;
  std::optional<std::vector<std::uint32_t>> numbers;
};

struct Ping {
  std::uint32_t seq = 0;
};
struct Note {
  std::string body;
  std::optional<Shade> shade;
};
using Tagged = std::variant<Ping, Note>;

}  // namespace

namespace quorin::json {
template <>
struct Enum<Shade> {
  // Names stand in enumerator order: Light is 0 and names[0] is "LIGHT", Dark is 1 and names[1] is
  // "DARK". A new enumerator needs its name at the same position and a larger array.
  static constexpr std::array<std::string_view, 2> names{"LIGHT", "DARK"};
};
template <>
struct Record<Inner> {
  static constexpr std::string_view description = "struct Inner";
  static constexpr auto fields =
      std::make_tuple(required("name", &Inner::name), optional_default("delta", &Inner::delta));
};
template <>
struct Record<Probe> {
  static constexpr std::string_view description = "struct Probe";
  // The table names all of Probe's members, the first four as required and the others through
  // with_default, optional or optional_default. A member added to Probe has to be added here too,
  // since nothing else in the table's type ties it to the struct.
  static constexpr auto fields = std::make_tuple(
      required("text", &Probe::text), required("flag", &Probe::flag), required("u8", &Probe::u8),
      required("u16", &Probe::u16), with_default("u32", &Probe::u32),
      with_default("u64", &Probe::u64), with_default("i32", &Probe::i32),
      with_default("i64", &Probe::i64), with_default("f32", &Probe::f32),
      with_default("f64", &Probe::f64), optional("maybe", &Probe::maybe),
      with_default("items", &Probe::items), with_default("inner", &Probe::inner),
      with_default("shade", &Probe::shade), with_default("free", &Probe::free),
      optional_default("id", &Probe::id), optional_default("numbers", &Probe::numbers));
};
template <>
struct Record<Ping> {
  static constexpr std::string_view description = "struct variant Tagged::Ping";
  static constexpr auto fields = std::make_tuple(required("seq", &Ping::seq));
};
template <>
struct Record<Note> {
  static constexpr std::string_view description = "struct variant Tagged::Note";
  static constexpr auto fields =
      std::make_tuple(required("body", &Note::body), optional("shade", &Note::shade));
};
// The leading :: is needed: inside quorin::json plain Tagged is this template, while ::Tagged is
// the variant declared above.
template <>
struct Tagged<::Tagged> {
  static constexpr std::string_view name = "Tagged";
  static constexpr std::string_view tag_key = "type";
  // Tags follow the order of the variant's alternatives: "ping" at index 0 for Ping, "note" at
  // index 1 for Note.
  static constexpr std::array<std::string_view, 2> tags{"ping", "note"};
};
}  // namespace quorin::json

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = quorin::json;
  // A view of the fuzzer's own buffer, with no copy and no terminating zero, so only its size
  // marks the end.
  const std::string_view text = quorin::fuzz::as_text(data, size);

  auto value = json::parse(text);
  if (value) {
    // What the writer prints, the reader reads back to the same document.
    const std::string written = json::to_string(*value);
    // The second printing is compared with the first, not with the input, because the input may
    // differ from the writer's form, in its spacing for instance.
    auto again = json::parse(written);
    QUORIN_FUZZ_CHECK(again.ok());
    QUORIN_FUZZ_CHECK(json::to_string(*again) == written);
    const json::Value sorted = json::normalized(*value);
    // Normalizing must settle after one pass: a second pass over the result may not change what is
    // printed.
    QUORIN_FUZZ_CHECK(json::to_string(json::normalized(sorted)) == json::to_string(sorted));
    (void)json::from_value<Probe>(*value);
    (void)json::from_value<Probe>(sorted);
  }

  // This stands outside the branch above, so text that parse refused still reaches the typed
  // reader and its error path.
  auto probe = json::from_text<Probe>(text);
  if (probe) {
    // A Probe that was accepted must still be accepted once written out; only acceptance is
    // checked here, not that the members are equal.
    auto back = json::from_text<Probe>(json::to_string(*probe));
    QUORIN_FUZZ_CHECK(back.ok());
  } else {
    // A refusal has to explain itself, so an empty error text counts as a failure.
    QUORIN_FUZZ_CHECK(!probe.error().display().empty());
  }
  (void)json::decode_tagged<::Tagged>(text);
  return 0;
}
