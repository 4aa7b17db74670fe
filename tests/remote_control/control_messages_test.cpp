/*
 * Checks the JSON text built from a list of monitors and the readers for two kinds of incoming
 * message. The readers answer with an optional, so malformed JSON, another message type and a bad
 * member all come back empty, with no reason given.
 */
#include "remote_control/control_messages.hpp"

#include <gtest/gtest.h>

namespace quorin::remote_control {
namespace {

TEST(MonitorListMessage, CompactWithSortedKeys) {
  platform::MonitorInfo one{0, "\\\\.\\DISPLAY1", 1920, 1080, true, {}};
  // Ids and the selected index are sent as decimal text, and the label joins the name and the
  // size. The doubled backslashes in the raw string are JSON escapes.
  EXPECT_EQ(
      monitor_list_message({one}, 0),
      R"({"monitors":[{"id":"0","label":"\\\\.\\DISPLAY1 1920x1080","primary":true}],"selected":"0","type":"monitor_list"})");
  platform::MonitorInfo two{1, "B", 1280, 1024, false, {}};
  EXPECT_EQ(monitor_list_message({one, two}, 1).find(R"("selected":"1")") != std::string::npos,
            true);
  EXPECT_EQ(monitor_list_message({}, 0), R"({"monitors":[],"selected":"0","type":"monitor_list"})");
}

TEST(SwitchMonitor, OnlyDecimalTextIndices) {
  // 18446744073709551615 is the largest 64-bit value, and one more is refused instead of wrapping
  // to 0. 99 passes because the reader gets no monitor list to check it against.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {R"({"type":"switch_monitor","monitorId":"1"})", 1},
      {R"({"monitorId":"+3","type":"switch_monitor"})", 3},
      {R"({"type":"switch_monitor","monitorId":"99"})", 99},
      {R"({"type":"switch_monitor","monitorId":"18446744073709551615"})", UINT64_MAX},
      {R"({"type":"switch_monitor","monitorId":"18446744073709551616"})", std::nullopt},
      {R"({"type":"switch_monitor","monitorId":2})", std::nullopt},
      {R"({"type":"switch_monitor","monitorId":"x"})", std::nullopt},
      {R"({"type":"switch_monitor","monitorId":""})", std::nullopt},
      {R"({"type":"switch_monitor","monitorId":" 1"})", std::nullopt},
      {R"({"type":"switch_monitor"})", std::nullopt},
      {R"({"type":"monitor_list","monitorId":"1"})", std::nullopt},
      {R"(["switch_monitor","1"])", std::nullopt},
      {R"(not json)", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parse_switch_monitor(text), expected) << text;
}

TEST(ClipboardMessage, TextOfAtMostOneMebibyte) {
  EXPECT_EQ(parse_clipboard_message(R"({"type":"clipboard","text":"hello"})"), "hello");
  // An empty text is a valid message, distinct from the empty optional of a refusal.
  EXPECT_EQ(parse_clipboard_message(R"({"text":"","type":"clipboard"})"), "");
  EXPECT_FALSE(parse_clipboard_message(R"({"type":"clipboard","text":5})"));
  EXPECT_FALSE(parse_clipboard_message(R"({"type":"paste","text":"x"})"));
  EXPECT_FALSE(parse_clipboard_message("{"));
  // Exactly 1 MiB of payload is handled; one byte more is dropped.
  const std::string prefix = R"({"type":"clipboard","text":")";
  const std::string suffix = "\"}";
  // The limit counts the whole message. Prefix and suffix take 30 bytes, which leaves that many
  // fewer for the text.
  std::string exact =
      prefix + std::string(kMaxClipboardPayload - prefix.size() - suffix.size(), 'a') + suffix;
  ASSERT_EQ(exact.size(), kMaxClipboardPayload);
  EXPECT_TRUE(parse_clipboard_message(exact));
  std::string over =
      prefix + std::string(kMaxClipboardPayload - prefix.size() - suffix.size() + 1, 'a') + suffix;
  EXPECT_FALSE(parse_clipboard_message(over));
}

}  // namespace
}  // namespace quorin::remote_control
