// Text frames from the signaling room, as the session's reader decodes them.
#include "fuzz_check.hpp"
#include "session/signaling_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = quorin::session::SignalingInbound::decode(quorin::fuzz::as_text(data, size));
  if (decoded) {
    QUORIN_FUZZ_CHECK(!decoded->tag().empty());
  } else {
    QUORIN_FUZZ_CHECK(!decoded.error().display().empty());
  }
  return 0;
}
