// json::Value: a JSON document in memory.
//
// Objects keep their members in the order they were read, repeated keys
// included (a reader must be able to report a repeated key); `set` replaces.
// Numbers keep the kind they were read as: unsigned, negative integer or float.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorin::json {

class Number {
 public:
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  constexpr Number() = default;
  static constexpr Number from_u64(std::uint64_t v) { return Number(Kind::Unsigned, v, 0, 0); }
  // Non-negative values are stored as unsigned, as the reader does.
  static constexpr Number from_i64(std::int64_t v) {
    return v >= 0 ? from_u64(static_cast<std::uint64_t>(v)) : Number(Kind::Signed, 0, v, 0);
  }
  static constexpr Number from_f64(double v) { return Number(Kind::Float, 0, 0, v); }

  constexpr Kind kind() const { return kind_; }
  constexpr std::uint64_t as_u64() const { return u_; }
  constexpr std::int64_t as_i64() const { return i_; }
  constexpr double as_f64() const { return f_; }
  // The value as a double whatever its kind.
  constexpr double to_f64() const {
    switch (kind_) {
      case Kind::Unsigned:
        return static_cast<double>(u_);
      case Kind::Signed:
        return static_cast<double>(i_);
      case Kind::Float:
        return f_;
    }
    return f_;
  }
  friend bool operator==(const Number&, const Number&) = default;

 private:
  constexpr Number(Kind k, std::uint64_t u, std::int64_t i, double f)
      : kind_(k), u_(u), i_(i), f_(f) {}
  Kind kind_ = Kind::Unsigned;
  std::uint64_t u_ = 0;
  std::int64_t i_ = 0;
  double f_ = 0;
};

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Value();
  Value(std::nullptr_t);        // NOLINT
  Value(bool b);                // NOLINT
  Value(Number n);              // NOLINT
  Value(int v);                 // NOLINT
  Value(long v);                // NOLINT
  Value(long long v);           // NOLINT
  Value(unsigned v);            // NOLINT
  Value(unsigned long v);       // NOLINT
  Value(unsigned long long v);  // NOLINT
  Value(double v);              // NOLINT
  Value(std::string s);         // NOLINT
  Value(std::string_view s);    // NOLINT
  Value(const char* s);         // NOLINT
  Value(Array a);               // NOLINT
  Value(Object o);              // NOLINT
  // The rule of five, also defined below Member.
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value object();
  static Value array();

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_number() const { return type() == Type::Number; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Accessors; calling the wrong one is a programming error (std::bad_variant_access).
  bool as_bool() const { return std::get<bool>(data_); }
  const Number& as_number() const { return std::get<Number>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // The last member with `key` (repeated keys: the last one wins), or nullptr.
  const Value* find(std::string_view key) const;
  // Replaces the value of `key` or appends it; turns a null into an object.
  Value& set(std::string_view key, Value value);
  // Appends to an array; turns a null into an array.
  Value& push(Value value);
  // Zeros every string of the tree, member names included, in place (for
  // trees that carried a password or a token), leaving them empty.
  void wipe() noexcept;

  friend bool operator==(const Value&, const Value&);

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Value's members that touch Object need Member complete (vector<Member> inside
// the variant), so they are defined here.
inline Value::Value() : data_(nullptr) {}
inline Value::Value(std::nullptr_t) : data_(nullptr) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(Number n) : data_(n) {}
inline Value::Value(int v) : data_(Number::from_i64(v)) {}
inline Value::Value(long v) : data_(Number::from_i64(v)) {}
inline Value::Value(long long v) : data_(Number::from_i64(v)) {}
inline Value::Value(unsigned v) : data_(Number::from_u64(v)) {}
inline Value::Value(unsigned long v) : data_(Number::from_u64(v)) {}
inline Value::Value(unsigned long long v) : data_(Number::from_u64(v)) {}
inline Value::Value(double v) : data_(Number::from_f64(v)) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value Value::object() { return Value(Object{}); }
inline Value Value::array() { return Value(Array{}); }

// The object as a map would hold it: members sorted by key (byte order), one per
// key, the last occurrence winning; applied recursively. Command arguments are
// read from this form.
Value normalized(Value value);

}  // namespace quorin::json
