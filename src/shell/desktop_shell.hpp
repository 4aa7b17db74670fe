// The desktop shell on GTK 3 + WebKitGTK: window `main` with the embedded page
// served on the application's own scheme under its content-security policy,
// the invoke bridge, the link opener, and windows that only hide on close.
// Outside windows (the operator's site) keep to the origin of the address they
// were given, sending the user's links elsewhere to the opener; no view saves
// a download. Everything here runs on the main thread except `post`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/app_context.hpp"
#include "shell/invoke.hpp"
#include "shell/window_host.hpp"

namespace quorin::shell {

struct ShellCallbacks {
  // The command handler: false for a command it does not know.
  std::function<bool(InvokeMessage)> invoke;
  // Called once, on the main thread, before the event loop handles any event.
  std::function<void(WindowHost&)> setup;
  // Opens a page's open request that matched the scope.
  std::function<Result<void, std::string>(std::string_view)> open_url;
};

// SIGTERM and SIGINT end the process with exit code 0 once the main loop runs;
// installed first thing, so that an early stop request is not a crash.
void install_stop_signal_handlers();
// What runs on the main loop's thread between the "stop requested" line and
// the exit (ending the running session); it must not wait for that thread,
// and it bounds its own waits. Set once, before the main loop runs.
void on_stop_request(std::function<void()> before_exit);

// Answers `scheme`'s requests on a WebKitWebContext from the context's asset
// table, each page with its policy header; the scheme counts as secure.
void register_asset_scheme(void* web_context, std::string_view scheme, const AppContext* context);

// gtk_init_check; the error names the display that could not be opened.
Result<void, std::string> init_toolkit();

class DesktopShell final : public WindowHost {
 public:
  DesktopShell(AppContext context, ShellCallbacks callbacks);
  ~DesktopShell() override;
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Registers the scheme, creates window `main`, runs the set-up hook and then
  // the event loop until exit(). The toolkit must be initialised.
  [[noreturn]] void run();
  // Everything of run() before the event loop (tests drive the loop themselves).
  void start();
  // The WebKitWebView of a window, for tests; nullptr when there is none.
  void* web_view_for_tests(std::string_view label) const;

  void post(std::function<void()> fn) override;
  bool has_window(std::string_view label) override;
  bool show_and_focus(std::string_view label) override;
  bool focus(std::string_view label) override;
  bool reveal(std::string_view label) override;
  bool keep_shown(std::string_view label, bool kept) override;
  bool show_on(std::string_view label, std::string_view url) override;
  Result<void, std::string> create_external_window(const WindowDescription& window) override;
  [[noreturn]] void exit(int code) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorin::shell
