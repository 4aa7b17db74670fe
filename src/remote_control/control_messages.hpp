// The JSON texts of the "control" and "clipboard" data channels that the
// session's event loop reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/monitors.hpp"

namespace quorin::remote_control {

// Clipboard payloads above this many bytes are dropped.
inline constexpr std::size_t kMaxClipboardPayload = 1'048'576;

// {"monitors":[{"id":"0","label":"{name}
// {w}x{h}","primary":true}],"selected":"0","type":"monitor_list"} compact, keys in ascending order
// at every level.
std::string monitor_list_message(const std::vector<platform::MonitorInfo>& monitors,
                                 std::uint64_t selected);

// The index of a {"type":"switch_monitor","monitorId":"<digits>"} message (one
// optional '+', at most 64 bits); nothing for any other message.
std::optional<std::uint64_t> parse_switch_monitor(std::string_view payload);

// The text of a {"type":"clipboard","text":"…"} message of at most 1 MiB;
// nothing for any other payload.
std::optional<std::string> parse_clipboard_message(std::string_view payload);

}  // namespace quorin::remote_control
