// Messages of the "control" and "clipboard" data channels.
#include "fuzz_check.hpp"
#include "session/control_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace session = quorin::session;
  const std::string_view text = quorin::fuzz::as_text(data, size);
  (void)session::parse_switch_monitor(text);
  if (auto clipboard = session::parse_clipboard_message(text)) {
    QUORIN_FUZZ_CHECK(clipboard->size() <= session::kMaxClipboardPayload);
  }
  return 0;
}
