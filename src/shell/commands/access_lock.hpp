// Who may connect to this computer does not change while a session is
// connecting, live or ending: the viewer then drives this desktop, the agent's
// own window included, and could otherwise set itself a lasting password or
// answer another viewer's request. The command bodies that set or clear the
// unattended-access password, answer a connection request or forget the saved
// login ask here first, before anything reaches the backend or the key store.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "session/session_status.hpp"

namespace quorin::shell {

// The refusal the page shows; its first sentence is the page's own text.
inline constexpr std::string_view kAccessLockedText =
    "Bu bilgisayar uzaktan görüntülenirken erişim ayarları değiştirilemez. "
    "(Access settings cannot be changed while this computer is being viewed.)";

// Nothing while no session is in progress (Idle, or Error: the session ended);
// while one is Connecting, Connected or Disconnecting, kAccessLockedText, with
// one WARN naming the command.
Result<void, std::string> check_access_change(std::string_view command,
                                              const session::SessionStatus& status);

}  // namespace quorin::shell
