/*
 * Pins the exact JSON text that to_string, format_f32 and format_f64 give. Two structs get Record
 * specialisations, whose tuples tie a JSON key to a member pointer, and the text written from them
 * is compared with literals. Tables fix the spelling of chosen floats, and a random sweep reads
 * the written floats back with std::from_chars.
 */
#include "core/json/write.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "core/json/parser.hpp"

namespace quorin::json {

namespace test_write {
struct Body {
  std::string device_id;
  float cpu = 0;
  std::optional<std::string> note;
  std::vector<std::uint32_t> list;
};
struct Sparse {
  std::optional<std::string> first;
  std::string middle;
  std::optional<std::uint64_t> last;
};
}  // namespace test_write

template <>
struct Record<test_write::Body> {
  static constexpr std::string_view description = "struct Body";
  static constexpr auto fields = std::make_tuple(required("deviceId", &test_write::Body::device_id),
                                                 required("cpuUsage", &test_write::Body::cpu),
                                                 optional("note", &test_write::Body::note),
                                                 required("list", &test_write::Body::list));
};

template <>
struct Record<test_write::Sparse> {
  static constexpr std::string_view description = "struct Sparse";
  // An empty optional inside skip_if_none drops its key altogether, whereas Body's plain optional
  // note is written as null. Keys are free of member names: last goes out as sequence_no.
  static constexpr auto fields =
      std::make_tuple(skip_if_none(optional("first", &test_write::Sparse::first)),
                      required("middle", &test_write::Sparse::middle),
                      skip_if_none(optional("sequence_no", &test_write::Sparse::last)));
};

namespace {

TEST(JsonWrite, FieldsLeftOutWhenEmpty) {
  EXPECT_EQ(to_string(test_write::Sparse{std::nullopt, "m", std::nullopt}), R"({"middle":"m"})");
  EXPECT_EQ(to_string(test_write::Sparse{"f", "m", 7}),
            R"({"first":"f","middle":"m","sequence_no":7})");
}

TEST(JsonFloat, ShortestFormsOf32BitValues) {
  // Plain form carries ".0" on whole numbers and exponent form does not. The table brackets the
  // switch: 1.2345e12 stays plain and 1e13 does not, 1.5e-6 stays plain and 1e-7 does not. JSON
  // has no infinity or NaN, hence null.
  const std::vector<std::pair<float, std::string>> cases = {
      {12.0f, "12.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.1f, "0.1"},
      {12.5f, "12.5"},
      {100.0f, "100.0"},
      {1.0f / 3.0f, "0.33333334"},
      {37.26f, "37.26"},
      {1e-7f, "1e-7"},
      {1.5e-6f, "0.0000015"},
      {1e13f, "1e13"},
      {1.2345e12f, "1234500000000.0"},
      {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(format_f32(value), expected) << value;
}

TEST(JsonFloat, ShortestFormsOf64BitValues) {
  // The switch points differ from the 32-bit ones: 1e15 is still plain and 1e16 is not, 1e-5 is
  // plain but 1e-6 already has an exponent.
  const std::vector<std::pair<double, std::string>> cases = {
      {30.5, "30.5"},
      {0.0, "0.0"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(format_f64(value), expected) << value;
}

TEST(JsonFloat, EveryWrittenValueReadsBack) {
  // The fixed seed makes a failing value come up again on the next run.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int i = 0; i < 200000; ++i) {
    const std::uint32_t b = bits(rng);
    float f;
    // Random bits rather than random values reach subnormals and the whole exponent range.
    std::memcpy(&f, &b, sizeof f);
    if (!std::isfinite(f)) continue;
    const std::string text = format_f32(f);
    float back = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << text;
    // This comparison holds -0.0 equal to 0.0, so only the table above pins the sign of zero.
    ASSERT_EQ(back, f) << text;
    // A bare "12" would read back equal too, but would look like an integer.
    ASSERT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
  }
}

TEST(JsonWrite, RecordsInDeclarationOrderFreeObjectsSorted) {
  test_write::Body body{"d-1", 12.0f, std::nullopt, {1, 2}};
  EXPECT_EQ(to_string(body), R"({"deviceId":"d-1","cpuUsage":12.0,"note":null,"list":[1,2]})");

  // Keys go in as sessionId, deviceId, accept, the reverse of sorted order, so keeping insertion
  // order would fail.
  Value free = Value::object();
  free.set("sessionId", "s");
  free.set("deviceId", "d");
  free.set("accept", true);
  EXPECT_EQ(to_string(free), R"({"accept":true,"deviceId":"d","sessionId":"s"})");
}

TEST(JsonWrite, StringEscapes) {
  EXPECT_EQ(to_string(std::string("a\"b\\c\n\t\x01\x1f\x7f/é")),
            "\"a\\\"b\\\\c\\n\\t\\u0001\\u001f\x7f/é\"");
  auto back = parse(to_string(std::string("\b\f\r")));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->as_string(), "\b\f\r");
}

}  // namespace
}  // namespace quorin::json
