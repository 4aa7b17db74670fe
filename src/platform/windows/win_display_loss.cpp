// On Windows a logoff ends the session's processes through WM_ENDSESSION, not
// through a lost display connection: there is nothing to watch, and the hook
// is never called.
#include "platform/display_loss.hpp"

namespace quorin::platform {

void on_display_loss(DisplayLossHook hook) { (void)hook; }

}  // namespace quorin::platform
