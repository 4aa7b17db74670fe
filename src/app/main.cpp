// quorin-agent: the process entry. Builds the one runtime, then hands the main
// thread to start-up and the desktop shell. The command line is not read
// (--autostart, which the autostart entry passes, changes nothing).
#include <malloc.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "app/process_protection.hpp"
#include "app/startup.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace {

// glibc gives each new thread an arena of its own, up to eight per core. A
// session's threads (the WebRTC stack's, the encoder's, the blocking pool's
// turns) left a few hundred KiB to a MiB of freed but unreturnable memory in
// them at every session (0.8-1.3 MiB a session over 20 sessions); two arenas
// shared by all threads reuse it (under 0.1 MiB a session). A fixed mmap
// threshold keeps the large picture buffers (1 MiB and up) out of the arenas
// altogether: glibc would otherwise raise it to the size of the first such
// buffer freed and serve the next session's from an arena.
void tune_allocator() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

}  // namespace

int main() {
  // Before anything holds a secret or starts a thread. The log is not set up
  // yet: what could not be done goes to standard error.
  for (const auto& missing : quorin::app::protect_process_secrets()) {
    std::fprintf(stderr, "quorin-agent: %s\n", missing.c_str());
  }
  tune_allocator();
  // Any exception that escapes anywhere is a fatal failure of the whole process.
  std::set_terminate([] {
    const auto e = std::current_exception();
    try {
      if (e) std::rethrow_exception(e);
      quorin::fatal("terminate called", "no active exception");
    } catch (const std::exception& ex) {
      quorin::fatal("uncaught exception", ex.what());
    } catch (...) {
      quorin::fatal("uncaught exception", "unknown");
    }
  });

  std::unique_ptr<quorin::Runtime> runtime;
  try {
    runtime = std::make_unique<quorin::Runtime>();
  } catch (const std::exception& e) {
    quorin::fatal("Failed building the Runtime", e.what());
  }
  quorin::app::run_agent(*runtime);
  quorin::log::flush_suppressed();  // the counts of repeated warnings not yet written
}
