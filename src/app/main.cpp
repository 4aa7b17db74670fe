// quorin-agent: the process entry. Builds the one runtime, then hands the main
// thread to start-up and the desktop shell. The command line is not read
// (--autostart, which the autostart entry passes, changes nothing).
#include <exception>
#include <memory>

#include "app/startup.hpp"
#include "core/runtime.hpp"

int main() {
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
}
