/*
 * Builds the monitor list for the viewer and reads two kinds of incoming message, monitor switch
 * and clipboard text. Both readers go through parse_typed, which wants valid JSON whose "type" is
 * the expected string. Every mismatch ends as nullopt, so a caller cannot tell malformed text from
 * a message of another type.
 */
#include "remote_control/control_messages.hpp"

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/json/parser.hpp"
#include "core/json/write.hpp"

namespace quorin::remote_control {

namespace {
// The member `key` of an object when it is a string.
const std::string* string_member(const json::Value& v, std::string_view key) {
  // Null stands for each kind of miss: no object, no such key, or a value that is not a string. A
  // pointer that is returned refers into `v` and must not outlive it.
  if (!v.is_object()) return nullptr;
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}

std::optional<json::Value> parse_typed(std::string_view payload, std::string_view type) {
  auto value = json::parse(payload);
  if (!value) return std::nullopt;
  const std::string* t = string_member(*value, "type");
  if (t == nullptr || *t != type) return std::nullopt;
  return std::move(*value);
}
}  // namespace

std::string monitor_list_message(const std::vector<platform::MonitorInfo>& monitors,
                                 std::uint64_t selected) {
  json::Array list;
  for (const auto& m : monitors) {
    json::Value entry = json::Value::object();
    // Ids travel as decimal strings, the form that parse_switch_monitor reads back.
    entry.set("id", std::to_string(m.index));
    entry.set("label", fmt::format("{} {}x{}", m.name, m.width, m.height));
    entry.set("primary", m.is_primary);
    list.push_back(std::move(entry));
  }
  json::Value message = json::Value::object();
  message.set("monitors", json::Value(std::move(list)));
  message.set("selected", std::to_string(selected));
  message.set("type", "monitor_list");
  return json::to_string(message);  // free objects go out with sorted keys
}

std::optional<std::uint64_t> parse_switch_monitor(std::string_view payload) {
  auto message = parse_typed(payload, "switch_monitor");
  if (!message) return std::nullopt;
  const std::string* id = string_member(*message, "monitorId");
  if (id == nullptr) return std::nullopt;
  return parse_u64_setting(*id);  // one optional '+', digits, 64 bits
}

std::optional<std::string> parse_clipboard_message(std::string_view payload) {
  // Counts the bytes of the whole JSON payload, not of the text in it, and comes before the parse
  // so that an oversized message costs none.
  if (payload.size() > kMaxClipboardPayload) return std::nullopt;
  auto message = parse_typed(payload, "clipboard");
  if (!message) return std::nullopt;
  const std::string* text = string_member(*message, "text");
  if (text == nullptr) return std::nullopt;
  return *text;
}

}  // namespace quorin::remote_control
