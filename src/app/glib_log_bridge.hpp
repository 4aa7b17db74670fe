// Forwards what GLib-based libraries (GStreamer, GTK, WebKit) log through
// g_log into the agent's own log, so one filter and one sink see everything.
#pragma once

namespace quorin::app {

// Installs the GLib log writer. Records more verbose than the most verbose level
// the agent's filter lets through are dropped before they are formatted.
void forward_glib_logging();

}  // namespace quorin::app
