/*
 * Turns a frame's text into one typed message, driven by the Record, Enum and Tagged declarations
 * in the header, and maps the held alternative back to its tag by index.
 */
#include "session/signaling_messages.hpp"

#include <fmt/format.h>

namespace quorin::session {

// Compares counts only: two swapped tags still compile, and tag() would then return the wrong
// name.
static_assert(std::variant_size_v<SignalingInbound::Message> ==
              json::Tagged<SignalingInbound::Message>::tags.size());

std::string_view display_name(SignalingErrorCode code) {
  static constexpr std::array<std::string_view, 8> names{
      "AuthFailed", "SessionNotFound",  "SessionForbidden",  "SessionEnded",
      "RoleTaken",  "HeartbeatTimeout", "ProtocolViolation", "Internal"};
  // The enumerator's value is the index: RoleTaken is 4 and picks the fifth name.
  return names[static_cast<std::size_t>(code)];
}

std::string signaling_error_text(SignalingErrorCode code, std::string_view message) {
  return fmt::format("signaling error {}: {}", display_name(code), message);
}

json::JsonResult<SignalingInbound> SignalingInbound::decode(std::string_view text) {
  auto message = json::decode_tagged<Message>(text);
  if (!message) return fail(std::move(message).error());
  return SignalingInbound{std::move(*message)};
}

std::string_view SignalingInbound::tag() const {
  return json::Tagged<Message>::tags[message.index()];
}

}  // namespace quorin::session
