// Messages of the "control" and "clipboard" data channels.
#include "fuzz_check.hpp"
#include "remote_control/control_messages.hpp"

// Both parsers get the same bytes; a broken check aborts in check_failed, so the return value is 0
// on every path that returns.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rc = quorin::remote_control;
  const std::string_view text = quorin::fuzz::as_text(data, size);
  (void)rc::parse_switch_monitor(text);
  // Refused text is a normal outcome; accepted text may be exactly kMaxClipboardPayload long, but
  // not longer.
  if (auto clipboard = rc::parse_clipboard_message(text)) {
    QUORIN_FUZZ_CHECK(clipboard->size() <= rc::kMaxClipboardPayload);
  }
  return 0;
}
