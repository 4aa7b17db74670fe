/*
 * Searches, edits, compares, erases and normalizes JSON trees held as nested vectors. Lookup and
 * editing scan an object's member list linearly, while normalized rebuilds it sorted with unique
 * keys. write_value serialises from such a rebuilt copy and then wipes it.
 */
#include "core/json/value.hpp"

#include <algorithm>

#include "core/secure_buffer.hpp"

namespace quorin::json {

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& members = as_object();
  // Backwards, so that {"a":1,"a":2} yields 2, the same member normalized keeps.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value& Value::set(std::string_view key, Value value) {
  if (is_null()) data_ = Object{};
  auto& members = as_object();
  for (auto& m : members) {
    if (m.key == key) {
      m.value = std::move(value);
      return m.value;
    }
  }
  members.push_back(Member{std::string(key), std::move(value)});
  return members.back().value;
}

void Value::wipe() noexcept {
  if (auto* text = std::get_if<std::string>(&data_)) {
    secure_wipe(*text);
  } else if (auto* items = std::get_if<Array>(&data_)) {
    for (auto& item : *items) item.wipe();
  } else if (auto* members = std::get_if<Object>(&data_)) {
    for (auto& m : *members) {
      secure_wipe(m.key);
      m.value.wipe();
    }
  }
}

Value& Value::push(Value value) {
  if (is_null()) data_ = Array{};
  // Throws std::bad_variant_access when the value is neither null nor an array.
  auto& items = as_array();
  items.push_back(std::move(value));
  return items.back();
}

// Member order and number kind count: {"a":1,"b":2} differs from {"b":2,"a":1}, and unsigned 1
// from float 1.0.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

Value normalized(Value value) {
  if (value.is_array()) {
    for (auto& item : value.as_array()) item = normalized(std::move(item));
    return value;
  }
  if (!value.is_object()) return value;
  Object sorted;
  for (auto& m : value.as_object()) {
    // Sorted insertion: b:1, a:2, b:3 becomes a:2, b:3, the second b overwriting the first.
    auto it = std::lower_bound(sorted.begin(), sorted.end(), m.key,
                               [](const Member& x, const std::string& k) { return x.key < k; });
    if (it != sorted.end() && it->key == m.key) {
      it->value = normalized(std::move(m.value));  // the last occurrence wins
    } else {
      sorted.insert(it, Member{std::move(m.key), normalized(std::move(m.value))});
    }
  }
  return Value(std::move(sorted));
}

}  // namespace quorin::json
