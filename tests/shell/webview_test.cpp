// The shell in a real WebKitGTK under a private X server: the policy that the
// asset server sends is the one WebKit enforces, the bridge answers only the
// application's page in window `main`, that window never leaves its page, and
// the link opener keeps to its scope; the viewer window saves no file and
// keeps to the operator's origin, other origins going to the opener.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <thread>

#include "core/json/write.hpp"
#include "shell/app_context.hpp"
#include "shell/csp.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/navigation_scope.hpp"
#include "support/build_paths.hpp"
#include "support/load_timeout.hpp"
#include "support/log_capture.hpp"
#include "support/subprocess.hpp"
#include "support/xvfb.hpp"
#include "xtest_click.hpp"

namespace quorin::shell {
namespace {

using namespace std::chrono_literals;

testing::Xvfb* g_x = nullptr;
std::filesystem::path g_home;  // the user's home for this run, with its download folder

class GtkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A home of the run's own, set before GLib first reads it: whatever a page
    // makes WebKit save lands where the test looks.
    char pattern[] = "/tmp/quorin-webview-home-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    g_home = pattern;
    std::filesystem::create_directories(g_home / ".config");
    std::filesystem::create_directories(g_home / "Downloads");
    std::ofstream(g_home / ".config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    ::setenv("HOME", g_home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (g_home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (g_home / ".local" / "share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (g_home / ".cache").c_str(), 1);
    ::setenv("XDG_DOWNLOAD_DIR", (g_home / "Downloads").c_str(), 1);
    g_x = testing::Xvfb::start().release();
    ASSERT_NE(g_x, nullptr) << testing::Xvfb::last_error();
    g_x->export_display();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    ASSERT_TRUE(init_toolkit().ok());
  }
  void TearDown() override {
    std::error_code ec;
    if (!g_home.empty()) std::filesystem::remove_all(g_home, ec);
  }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

// Runs the main loop until `done` or the time is up (longer on a loaded machine).
template <class Pred>
bool spin_until(Pred done, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + testing::load_scaled(timeout);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}
void spin_for(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
}

struct JsOutcome {
  bool done = false;
  bool ok = false;
  std::string text;
};

void on_js_done(GObject* object, GAsyncResult* result, gpointer data) {
  auto* out = static_cast<JsOutcome*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object),
                                                                          result, &error);
  if (value == nullptr) {
    out->text = error ? error->message : "error";
    if (error) g_error_free(error);
  } else {
    char* text = jsc_value_to_string(value);
    out->text = text ? text : "";
    g_free(text);
    g_object_unref(value);
    out->ok = true;
  }
  out->done = true;
}

// The body of an async function run in the page; its value as text.
std::string run_js(void* view, const std::string& body) {
  JsOutcome out;
  webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), body.c_str(), -1, nullptr,
                                                 nullptr, nullptr, nullptr, on_js_done, &out);
  if (!spin_until([&] { return out.done; })) return "TIMEOUT";
  return out.ok ? out.text : "JS ERROR: " + out.text;
}

bool wait_loaded(void* view) {
  return spin_until([&] {
    return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view)) &&
           run_js(view, "return document.readyState") == "complete";
  });
}

std::vector<std::uint8_t> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// ---- the policy as WebKit enforces it

struct PolicyCase {
  std::string served_script;
  bool runs;
};

TEST(PagePolicy, OnlyTheHashedInlineScriptRunsAndTheNoncedStyleApplies) {
  const std::string hashed = "document.title = 'ran';";
  const std::string one_byte_off = "document.title = 'rab';";
  const std::vector<PolicyCase> cases = {{hashed, true}, {one_byte_off, false}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string html =
        "<!doctype html><html><head><title>before</title>"
        "<style nonce=\"" +
        std::string(kStyleNoncePlaceholder) +
        "\">body { color: rgb(1, 2, 3); }</style></head><body>x<script>" + c.served_script +
        "</script></body></html>";
    const auto packed = brotli(html);
    AppContext context = build_app_context();
    const std::string hash = script_hash_source(hashed);  // fixed at "build" time
    context.assets.clear();
    context.assets.emplace("/index.html", Asset{packed, {hash}});

    WebKitWebContext* web = webkit_web_context_new();
    const std::string scheme = "qpolicy" + std::to_string(n++);
    register_asset_scheme(web, scheme, &context);
    GtkWidget* window = gtk_offscreen_window_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, (scheme + "://localhost/index.html").c_str());
    ASSERT_TRUE(wait_loaded(view));
    EXPECT_EQ(run_js(view, "return document.title"), c.runs ? "ran" : "before") << c.served_script;
    EXPECT_EQ(run_js(view, "return getComputedStyle(document.body).color"), "rgb(1, 2, 3)");
    gtk_widget_destroy(window);
    g_object_unref(web);
  }
}

// ---- the shell's window `main`, its bridge and its opener

struct Calls {
  std::mutex mutex;
  std::vector<std::string> commands;
  std::vector<std::string> opened;
};

class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    calls_ = new Calls;
    ShellCallbacks callbacks;
    callbacks.invoke = [](InvokeMessage m) {
      {
        std::lock_guard lock(calls_->mutex);
        calls_->commands.push_back(m.command);
      }
      if (m.command == "echo") {
        // Answered later from another thread, as task commands are.
        std::thread([m = std::move(m)]() mutable {
          std::this_thread::sleep_for(20ms);
          m.reply(InvokeAnswer::value(json::to_string(m.args)));
        }).detach();
        return true;
      }
      if (m.command == "ensure_enrolled" || m.command == "fail") {
        m.reply(InvokeAnswer::failure("offline \"here\""));
        return true;
      }
      return false;
    };
    callbacks.open_url = [](std::string_view url) -> Result<void, std::string> {
      std::lock_guard lock(calls_->mutex);
      calls_->opened.emplace_back(url);
      return {};
    };
    shell_ = new DesktopShell(build_app_context(), std::move(callbacks));
    shell_->start();
    ASSERT_TRUE(wait_loaded(main_view()));
  }
  static void* main_view() { return shell_->web_view_for_tests(kMainWindowLabel); }
  static std::vector<std::string> opened() {
    std::lock_guard lock(calls_->mutex);
    return calls_->opened;
  }

  static DesktopShell* shell_;
  static Calls* calls_;
};
DesktopShell* ShellTest::shell_ = nullptr;
Calls* ShellTest::calls_ = nullptr;

TEST_F(ShellTest, MainWindowShowsTheEmbeddedPageAtItsFixedSize) {
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(main_view()));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Quorin Agent");
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(window)));
  spin_until([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(main_view())) == 460; });
  EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(main_view())), 460);
  EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(main_view())), 640);
  EXPECT_EQ(run_js(main_view(), "return location.href"), "quorin://localhost/index.html");
  EXPECT_EQ(run_js(main_view(), "return document.title"), "Quorin Agent");
  // The application's scheme is a secure context: the copy buttons' clipboard exists.
  EXPECT_EQ(run_js(main_view(),
                   "return String(window.isSecureContext) + ' ' +"
                   " typeof (navigator.clipboard && navigator.clipboard.writeText)"),
            "true function");
  // The page booted inside the agent and showed the failed enrolment.
  EXPECT_TRUE(spin_until([&] {
    return run_js(main_view(), "return document.getElementById('idStatus').textContent") ==
           "Hata: offline \"here\"";
  }));
}

TEST_F(ShellTest, CloseRequestOnlyHides) {
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(main_view()));
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  gtk_main_do_event(event);
  gdk_event_free(event);
  spin_for(100ms);
  EXPECT_TRUE(shell_->has_window(kMainWindowLabel));
  EXPECT_FALSE(gtk_widget_get_visible(window));
  EXPECT_TRUE(shell_->show_and_focus(kMainWindowLabel));
  EXPECT_TRUE(gtk_widget_get_visible(window));
  EXPECT_EQ(run_js(main_view(), "return document.title"), "Quorin Agent");  // page kept
}

// While a session runs the window is kept shown: a close leaves it up; it
// hides again once it is no longer kept, and reveal brings it back.
TEST_F(ShellTest, AKeptWindowStaysUpOnACloseAndRevealBringsAHiddenOneBack) {
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(main_view()));
  const auto close = [&] {
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    gtk_main_do_event(event);
    gdk_event_free(event);
    spin_for(100ms);
  };
  ASSERT_TRUE(shell_->keep_shown(kMainWindowLabel, true));
  close();
  EXPECT_TRUE(gtk_widget_get_visible(window)) << "kept shown";
  ASSERT_TRUE(shell_->keep_shown(kMainWindowLabel, false));
  close();
  EXPECT_FALSE(gtk_widget_get_visible(window));
  EXPECT_TRUE(shell_->reveal(kMainWindowLabel));
  spin_for(100ms);
  EXPECT_TRUE(gtk_widget_get_visible(window));
  EXPECT_TRUE(gtk_window_get_focus_on_map(GTK_WINDOW(window))) << "later shows take the focus";
  EXPECT_FALSE(shell_->reveal("nowhere"));
  EXPECT_FALSE(shell_->keep_shown("nowhere", true));
}

TEST_F(ShellTest, BridgeResolvesAnswersAndRejectsWithTheFailureText) {
  EXPECT_EQ(
      run_js(
          main_view(),
          "return JSON.stringify(await window.__QUORIN__.invoke('echo', {b: [1, null], a: 'x'}))"),
      R"({"a":"x","b":[1,null]})");
  EXPECT_EQ(run_js(main_view(),
                   "try { await window.__QUORIN__.invoke('fail', {}); return 'resolved'; }"
                   " catch (e) { return typeof e + ':' + e; }"),
            "string:offline \"here\"");
  EXPECT_EQ(run_js(main_view(),
                   "try { await window.__QUORIN__.invoke('Echo'); return 'resolved'; }"
                   " catch (e) { return String(e); }"),
            "command Echo not found");
}

TEST_F(ShellTest, ViewerWindowGetsNoBridgeEvenOnTheApplicationPage) {
  WindowDescription viewer{.label = "viewer",
                           .title = "Quorin — Bağlan",
                           .width = 1280,
                           .height = 800,
                           .resizable = true,
                           .url = std::string(kMainPageUrl)};
  ASSERT_TRUE(shell_->create_external_window(viewer).ok());
  EXPECT_FALSE(shell_->create_external_window(viewer).ok());  // one window per label
  void* view = shell_->web_view_for_tests("viewer");
  ASSERT_TRUE(wait_loaded(view));
  EXPECT_EQ(run_js(view, "return document.title"), "Quorin Agent");
  EXPECT_EQ(run_js(view, "return typeof window.__QUORIN__"), "undefined");
  EXPECT_EQ(run_js(view,
                   "return typeof (window.webkit && window.webkit.messageHandlers &&"
                   " window.webkit.messageHandlers.quorin)"),
            "undefined");
  std::lock_guard lock(calls_->mutex);
  EXPECT_EQ(std::count(calls_->commands.begin(), calls_->commands.end(), "ensure_enrolled"), 1);
}

TEST_F(ShellTest, ClosedExternalWindowShowsAgainOnTheNewAddress) {
  WindowDescription window{.label = "viewer-again",
                           .title = "Quorin — Bağlan",
                           .width = 640,
                           .height = 480,
                           .resizable = true,
                           .url = "data:text/html,<title>first</title>"};
  ASSERT_TRUE(shell_->create_external_window(window).ok());
  void* view = shell_->web_view_for_tests(window.label);
  ASSERT_TRUE(wait_loaded(view));
  EXPECT_EQ(run_js(view, "return document.title"), "first");
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));

  // Closed by its user: only hidden.
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(toplevel)));
  gtk_main_do_event(event);
  gdk_event_free(event);
  ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_visible(toplevel); }));

  // The same address shows the page it kept, without a reload.
  run_js(view, "window.kept = 'yes'; return 1");
  EXPECT_TRUE(shell_->show_on(window.label, window.url));
  EXPECT_TRUE(gtk_widget_get_visible(toplevel));
  spin_for(200ms);
  EXPECT_EQ(run_js(view, "return String(window.kept)"), "yes");

  // Closed again, then asked for another address: shown on that one.
  event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(toplevel)));
  gtk_main_do_event(event);
  gdk_event_free(event);
  ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_visible(toplevel); }));
  EXPECT_TRUE(shell_->show_on(window.label, "data:text/html,<title>second</title>"));
  EXPECT_TRUE(gtk_widget_get_visible(toplevel));
  // The view's own title: no script round trip that could use up the wait by itself.
  EXPECT_TRUE(spin_until([&] {
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
    return title != nullptr && std::string_view(title) == "second";
  }));
  EXPECT_FALSE(shell_->show_on("no-such-window", "data:text/html,x"));
}

TEST_F(ShellTest, MainWindowNeverLeavesTheApplicationPage) {
  for (std::string_view target :
       {"https://127.0.0.1:9/", "about:blank", "data:text/html,<b>x</b>"}) {
    run_js(main_view(), "location.href = " + json::to_string(std::string(target)) + "; return 1");
    spin_for(300ms);
    EXPECT_EQ(run_js(main_view(), "return location.href"), "quorin://localhost/index.html")
        << target;
  }
  // window.open makes no window either.
  run_js(main_view(), "window.open('https://127.0.0.1:9/x'); return 1");
  spin_for(200ms);
  EXPECT_FALSE(shell_->has_window("x"));
}

TEST_F(ShellTest, LinksOpenInTheDefaultHandlerOnlyWithinTheScope) {
  const auto before = opened().size();
  // The page's own outbound link opens outside.
  run_js(main_view(), "document.querySelector('#proLink a').click(); return 1");
  ASSERT_TRUE(spin_until([&] { return opened().size() == before + 1; }));
  EXPECT_EQ(opened().back(), "https://quorin.app/");
  // A request outside the scope is refused and opens nothing.
  for (std::string_view url : {"file:///etc/passwd", "tel:1", "/usr/bin/xterm", "smb://host/x"}) {
    const std::string answer = run_js(
        main_view(),
        "try { const r = await window.webkit.messageHandlers.quorin.postMessage(JSON.stringify("
        "{cmd: 'plugin:opener|open_url', args: {url: " +
            json::to_string(std::string(url)) +
            "}})); return r; } catch (e) { return String(e); }");
    EXPECT_EQ(answer,
              "[false," +
                  json::to_string("url not allowed on the configured scope: " + std::string(url)) +
                  "]");
  }
  EXPECT_EQ(opened().size(), before + 1);
}

TEST_F(ShellTest, OpenRequestsDropExtraMailFieldsAndRefuseHugeAddresses) {
  const auto ask = [](const std::string& url) {
    return run_js(main_view(),
                  "try { const r = await window.webkit.messageHandlers.quorin.postMessage("
                  "JSON.stringify({cmd: 'plugin:opener|open_url', args: {url: " +
                      json::to_string(url) + "}})); return r; } catch (e) { return String(e); }");
  };
  const auto before = opened().size();
  EXPECT_EQ(ask("mailto:help@quorin.app?subject=Hi&cc=x@evil.example&body=B&attach=/etc/passwd"),
            "[true,null]");
  ASSERT_EQ(opened().size(), before + 1);
  EXPECT_EQ(opened().back(), "mailto:help@quorin.app?subject=Hi&body=B");
  // 100 KB: refused, and the shell is still there to answer.
  std::string huge = "https://quorin.app/?q=";
  huge.resize(100 * 1024, 'x');
  EXPECT_EQ(ask(huge).rfind("[false,\"url not allowed on the configured scope: https://", 0), 0u);
  EXPECT_EQ(opened().size(), before + 1);
  EXPECT_EQ(run_js(main_view(), "return document.title"), "Quorin Agent");
}

// ---- the viewer window: the operator's site, no downloads, no other origin

// The hostile stand-in for the operator's site (operator_site.py): the site and
// a foreign origin on loopback, and every path each was asked for.
class OperatorSite {
 public:
  static std::unique_ptr<OperatorSite> start() {
    testing::Subprocess::Options options;
    options.argv = {testing::kPython, quorin::testing::source_path("tests/shell/operator_site.py")};
    options.pipe_stdin = true;
    auto process = testing::Subprocess::start(options);
    if (!process) return nullptr;
    auto ready = process->read_line(testing::load_scaled(10s));
    int site = 0;
    int foreign = 0;
    if (!ready || std::sscanf(ready->c_str(), "READY site=%d foreign=%d", &site, &foreign) != 2) {
      return nullptr;
    }
    return std::unique_ptr<OperatorSite>(new OperatorSite(std::move(*process), site, foreign));
  }
  std::string site() const { return "http://127.0.0.1:" + std::to_string(site_port_); }
  std::string foreign() const { return "http://127.0.0.1:" + std::to_string(foreign_port_); }
  // Whether `side` ("site", "foreign") was asked for `path`.
  bool requested(std::string_view side, std::string_view path) {
    pending_ += process_.drain_stdout();
    return pending_.find("REQUEST " + std::string(side) + " " + std::string(path) + "\n") !=
           std::string::npos;
  }
  bool foreign_requested() {
    pending_ += process_.drain_stdout();
    return pending_.find("REQUEST foreign ") != std::string::npos;
  }

 private:
  OperatorSite(testing::Subprocess process, int site, int foreign)
      : process_(std::move(process)), site_port_(site), foreign_port_(foreign) {}
  testing::Subprocess process_;
  int site_port_;
  int foreign_port_;
  std::string pending_;
};

// Files a page made WebKit write for the user: anything in the download folder,
// and the site's two files anywhere in the home (WebKit's own caches aside).
std::vector<std::string> saved_files() {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(g_home, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    const std::string name = path.filename().string();
    const bool in_downloads = path.parent_path() == g_home / "Downloads";
    if (in_downloads || name.find("invoice") != std::string::npos ||
        name.find("evil") != std::string::npos) {
      found.push_back(path.string());
    }
  }
  return found;
}

// A real click (XTest) at a point of `widget`, as the user makes one.
bool click_widget(GtkWidget* widget, int x, int y) {
  GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
  gdk_window_raise(window);
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(window, &origin_x, &origin_y);
  int at_x = 0;
  int at_y = 0;
  gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), x, y, &at_x, &at_y);
  return testing::xtest_click(g_x->display().c_str(), origin_x + at_x, origin_y + at_y);
}

TEST_F(ShellTest, ViewerWindowSavesNothingAndKeepsToTheOperatorsOrigin) {
  testing::LogCapture logs;
  auto site = OperatorSite::start();
  ASSERT_TRUE(site) << "the test site did not start";
  const std::string connect = site->site() + "/connect";
  WindowDescription window{.label = "viewer-site",
                           .title = "Quorin — Bağlan",
                           .width = 800,
                           .height = 600,
                           .resizable = true,
                           .url = connect};
  ASSERT_TRUE(shell_->create_external_window(window).ok());
  void* view = shell_->web_view_for_tests(window.label);
  ASSERT_TRUE(wait_loaded(view));
  ASSERT_EQ(run_js(view, "return document.title"), "site");
  const auto uri = [&] { return std::string(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view))); };
  const auto opened_before = opened().size();

  // The site's own pages load as before.
  run_js(view, "location.href = '/second'; return 1");
  EXPECT_TRUE(spin_until([&] { return uri() == site->site() + "/second"; }));
  EXPECT_TRUE(wait_loaded(view));
  EXPECT_EQ(run_js(view, "return document.title"), "second");
  run_js(view, "location.href = '/connect'; return 1");
  ASSERT_TRUE(spin_until([&] { return uri() == connect; }));
  ASSERT_TRUE(wait_loaded(view));

  // What a page's own script does as it loads (no user asked for it): two
  // downloads (an attachment, a clicked <a download>), a navigation to another
  // origin, a redirect there from the site, a new window there. Nothing is
  // saved, nothing of the other origin loads, nothing opens elsewhere, and the
  // view stays on the site. Each case is done once the site was asked for its
  // last step (a download cancelled early asks nothing) or a file appeared, the
  // shell logged its refusal (WebKit's network process may take seconds on a
  // loaded machine), and a moment more.
  struct Case {
    std::string name;
    std::string last_site_path;
    std::string logged;  // the WARN of the shell's refusal, if it sees the case
  };
  const std::vector<Case> cases = {
      {"attachment", "/invoice.pdf", "download refused in an outside window"},
      {"download", "/evil.desktop", "download cancelled"},
      {"navigate", "/auto/navigate", "navigation away from the operator's site blocked"},
      {"bounce", "/bounce", "navigation away from the operator's site blocked"},
      {"popup", "/auto/popup", ""},  // WebKit's own pop-up blocker stops it first
  };
  for (const auto& c : cases) {
    run_js(view, "location.href = '/auto/" + c.name + "'; return 1");
    spin_until([&] { return !saved_files().empty() || site->requested("site", c.last_site_path); },
               5s);
    const auto refusals = [&] {
      if (c.logged.starts_with("download"))
        return logs.count({"WARN", "download refused in an outside window"}) +
               logs.count({"WARN", "download cancelled"});
      return c.logged.empty() ? std::size_t{0} : logs.count({"WARN", c.logged});
    };
    if (!c.logged.empty()) spin_until([&] { return refusals() > 0; }, 10s);
    spin_for(1500ms);
    EXPECT_EQ(saved_files(), std::vector<std::string>{}) << c.name;
    EXPECT_FALSE(site->foreign_requested()) << c.name;
    EXPECT_EQ(opened().size(), opened_before) << c.name;
    EXPECT_EQ(url_origin(uri()), url_origin(connect)) << c.name << ": " << uri();
    // A download WebKit starts without asking the response policy first (it may,
    // under load) is cancelled instead: one refusal either way.
    if (!c.logged.empty()) EXPECT_EQ(refusals(), 1u) << c.name;
    logs.clear();
  }
  EXPECT_TRUE(site->requested("site", "/bounce"));

  // The user's click on a link to another origin: not loaded here, opened in
  // the user's browser.
  run_js(view, "location.href = '/connect'; return 1");
  ASSERT_TRUE(spin_until([&] { return uri() == connect; }));
  ASSERT_TRUE(wait_loaded(view));
  ASSERT_TRUE(click_widget(GTK_WIDGET(view), 200, 200));
  EXPECT_TRUE(spin_until([&] { return opened().size() > opened_before; }, 5s));
  spin_for(500ms);
  ASSERT_EQ(opened().size(), opened_before + 1);
  EXPECT_EQ(opened().back(), site->foreign() + "/landing");
  EXPECT_EQ(uri(), connect);
  EXPECT_FALSE(site->foreign_requested());

  // The same for a link that opens a new window.
  const std::string blank = site->site() + "/connect-blank";
  run_js(view, "location.href = '/connect-blank'; return 1");
  ASSERT_TRUE(spin_until([&] { return uri() == blank; }));
  ASSERT_TRUE(wait_loaded(view));
  ASSERT_TRUE(click_widget(GTK_WIDGET(view), 200, 200));
  EXPECT_TRUE(spin_until([&] { return opened().size() > opened_before + 1; }, 5s));
  spin_for(500ms);
  ASSERT_EQ(opened().size(), opened_before + 2);
  EXPECT_EQ(opened().back(), site->foreign() + "/landing");
  EXPECT_EQ(uri(), blank);
  EXPECT_FALSE(site->foreign_requested());
  EXPECT_EQ(saved_files(), std::vector<std::string>{});
}

// Files anywhere in the home that hold `marker`, as UTF-8 or as UTF-16 (how
// WebKit's storage may keep values).
std::vector<std::string> files_holding(std::string_view marker) {
  std::string wide;
  for (char c : marker) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(g_home, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (content.find(marker) != std::string::npos || content.find(wide) != std::string::npos) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// What the operator's site keeps in the viewer window (a login in its
// localStorage, a cookie) stays in memory: nothing of it reaches the agent's
// data folder or anywhere else on disk, however long the window lives. The
// agent's own page keeps its storage as before.
TEST_F(ShellTest, ViewerWindowKeepsNoSiteDataOnDisk) {
  auto site = OperatorSite::start();
  ASSERT_TRUE(site) << "the test site did not start";
  WindowDescription window{.label = "viewer-storage",
                           .title = "Quorin — Bağlan",
                           .width = 800,
                           .height = 600,
                           .resizable = true,
                           .url = site->site() + "/second"};
  ASSERT_TRUE(shell_->create_external_window(window).ok());
  void* view = shell_->web_view_for_tests(window.label);
  ASSERT_TRUE(wait_loaded(view));
  const std::string marker = "site-login-" + std::to_string(::getpid());
  ASSERT_EQ(run_js(view, "localStorage.setItem('login', '" + marker +
                             "'); document.cookie = 'session=" + marker +
                             "; max-age=86400'; return localStorage.getItem('login')"),
            marker);
  // The page's own storage still answers (in memory).
  ASSERT_EQ(run_js(view, "return document.cookie"), "session=" + marker);
  const std::string own = "agent-page-" + std::to_string(::getpid());
  ASSERT_EQ(run_js(main_view(), "localStorage.setItem('own', '" + own +
                                    "'); return localStorage.getItem('own')"),
            own);
  // WebKit writes persistent storage within a second or so: the agent's own
  // page shows that it would have been written by now.
  EXPECT_TRUE(spin_until([&] { return !files_holding(own).empty(); }, 20s))
      << "the agent's page storage never reached the disk";
  spin_for(1s);
  EXPECT_EQ(files_holding(marker), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorin::shell
