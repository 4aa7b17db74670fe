// Process start-up: logging, the two start-up lines, the one session manager,
// the application context (built on a thread with an 8 MiB stack), then the
// desktop shell, whose event loop holds the main thread for the rest of the
// run. The runtime's worker threads carry every task.
#pragma once

#include <string_view>

#include "core/runtime.hpp"
#include "shell/app_context.hpp"

namespace quorin::app {

inline constexpr std::string_view kBuildNote =
    "Sprint 2B2 \u2014 quality profiles + AUTO BWE + multi-monitor + reconnect.";

// Reads NO_COLOR and QUORIN_LOG and installs the process-wide log sink, then the
// forwarding of GLib's log; a sink already installed is fatal ("Unable to
// install global subscriber").
void init_logging();

// Writes the two start-up lines at INFO under the target `quorin_agent`.
void log_startup();

// build_app_context on its own thread with an 8 MiB stack; a thread that cannot
// be started is fatal ("unable to create thread with 8MiB stack").
shell::AppContext build_app_context_on_large_stack();

// Everything after the runtime: never returns (the process ends through the
// tray's quit entry, a stop signal, or a fatal failure).
[[noreturn]] void run_agent(Runtime& runtime);

}  // namespace quorin::app
