// Process start-up: logging set-up, the two start-up lines, and the agent's
// long-lived parts (the session manager). The desktop shell will take over the
// main thread; until it exists, the agent runs until it is told to stop
// (SIGINT / SIGTERM).
#pragma once

#include <string_view>

#include "core/runtime.hpp"

namespace quorin::app {

inline constexpr std::string_view kBuildNote =
    "Sprint 2B2 \u2014 quality profiles + AUTO BWE + multi-monitor + reconnect.";

// Reads NO_COLOR and QUORIN_LOG and installs the process-wide log sink, then the
// forwarding of GLib's log; a sink already installed is fatal ("Unable to
// install global subscriber").
void init_logging();

// Writes the two start-up lines at INFO under the target `quorin_agent`.
void log_startup();

// The asynchronous main body: logging, start-up lines, then the agent's parts.
Task<int> async_main();

}  // namespace quorin::app
