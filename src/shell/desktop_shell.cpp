/*
 * Shows the agent's windows with GTK and WebKitGTK and links the application page to the program's
 * commands. Window `main` loads its page through a custom scheme; the page's messages reach
 * on_invoke, which checks the caller, parses the text and passes the command to the shell's
 * callbacks. Answers may come from other threads and return to the main loop through a
 * ReplyChannel. Outside windows get a view without that bridge and a navigation policy of their
 * own. init_toolkit must succeed before start or run, and the window methods belong on the main
 * thread, which other threads reach through post.
 */
#include "shell/desktop_shell.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/json/parser.hpp"
#include "core/json/write.hpp"
#include "core/log.hpp"
#include "core/secure_buffer.hpp"
#include "shell/app_icon.hpp"
#include "shell/bridge_scripts.hpp"
#include "shell/navigation_scope.hpp"
#include "shell/opener.hpp"

namespace quorin::shell {

namespace {

constexpr std::string_view kTarget = "quorin_agent::shell";

// The slash ends the origin: without it, an address whose host merely begins with the same text
// would pass. The bare origin is accepted as well.
bool is_app_page(std::string_view uri) {
  const std::string prefix = std::string(kAppOrigin) + "/";
  return uri == kAppOrigin || uri.starts_with(prefix);
}

// A success text goes in as it is and must already be JSON, while a failure text is quoted here.
// The value "null" gives [true,null] and the failure "no" gives [false,"no"].
std::string reply_envelope(const InvokeAnswer& answer) {
  if (answer.ok) return "[true," + answer.text + "]";
  return "[false," + json::to_string(answer.text) + "]";
}

// G_SOURCE_REMOVE makes the source run once; GLib then calls delete_posted, which frees the
// function.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Can be called from any thread, since GLib attaches the source to the default main context. The
// function is moved to the heap and belongs to that source. Default priority keeps it from waiting
// behind redraws, as it would at the usual idle priority.
void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  delete_posted);
}

// One pending reply of the bridge. Answered exactly once, on the main thread; a
// command that drops its reply channel unanswered still settles the promise.
class ReplyChannel {
 public:
  // Takes its own references, because the reply is often given long after the signal handler that
  // received it has returned.
  ReplyChannel(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(static_cast<JSCContext*>(g_object_ref(context))) {}
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;
  // The last owner may let go on a worker thread, so the references are not dropped here directly.
  // Unanswered, they pass to deliver along with a failure; answered, they are released by a posted
  // function. That function captures the two pointers and not `this`, which is gone by the time it
  // runs.
  ~ReplyChannel() {
    if (!used_.exchange(true)) {
      deliver(reply_, context_, InvokeAnswer::failure("command ended without an answer"));
    } else {
      WebKitScriptMessageReply* reply = reply_;
      JSCContext* context = context_;
      post_to_main([reply, context] {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    }
  }

  void answer(InvokeAnswer answer) {
    // The exchange lets exactly one caller through, so the first answer wins and later ones are
    // ignored.
    if (used_.exchange(true)) return;
    // deliver uses up one reference of each object. These extra ones leave the members' own
    // references for the destructor to release.
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
    JSCContext* context = static_cast<JSCContext*>(g_object_ref(context_));
    deliver(reply, context, std::move(answer));
  }

 private:
  // Takes over one reference of each.
  static void deliver(WebKitScriptMessageReply* reply, JSCContext* context, InvokeAnswer answer) {
    // The JavaScript value is made inside the posted function, because the context belongs to the
    // main thread while the command may answer from another.
    post_to_main([reply, context, answer = std::move(answer)] {
      const std::string text = reply_envelope(answer);
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  // Set by whichever comes first, an answer or the destructor. Atomic because the two can happen
  // on different threads.
  std::atomic<bool> used_{false};
};

// For calls settled while on_invoke is still running on the main thread: reply and context outlive
// the call, so no references are taken and nothing is posted.
void answer_now(WebKitScriptMessageReply* reply, JSCContext* context, const InvokeAnswer& answer) {
  const std::string text = reply_envelope(answer);
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// A response that WebKit would save instead of show: sent as an attachment, or
// of a type no view shows.
bool is_download_response(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  char* disposition = nullptr;
  // A response without headers or without a Content-Disposition counts as one to show.
  // `disposition` is allocated only when the lookup succeeds, so this return has nothing to free.
  if (headers == nullptr ||
      !soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) {
    return false;
  }
  const bool attachment = g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  return attachment;
}

gboolean refuse_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;  // handled: no destination, so the default handler writes nothing
}

// No window of the agent saves files: a page must not write into the user's
// folders (the operator-site window's pages are not ours).
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  QLOG_WARN(kTarget, "download cancelled", log::field("url", uri ? uri : ""));
  // Connected before the cancel, so a destination request that still arrives is refused too.
  g_signal_connect(download, "decide-destination", G_CALLBACK(refuse_destination), nullptr);
  webkit_download_cancel(download);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* context = static_cast<const AppContext*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(*context, path ? path : "/");
  if (!served) {
    // The "%s" keeps the error text as data: a percent sign in it is not read as a format.
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gint64>(served->body.size());
  // g_bytes_new copies the body, so WebKit can read the stream after `served` is gone. Bytes,
  // stream and response each hold a reference to what they wrap, which is why the local ones are
  // dropped right away.
  GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // HTML gets an explicit encoding, so that its decoding does not depend on the engine's default.
  const std::string content_type =
      served->content_type == "text/html" ? "text/html; charset=utf-8" : served->content_type;
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (served->csp) {
    soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  }
  // Nonces are fresh on every serve; a cached copy would bring old ones back.
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

// `context` is stored as a bare pointer without a destroy function, so it must outlive every
// request for the scheme. The const_cast only satisfies the C signature: on_scheme_request reads
// it as const. Registering the scheme as secure lets WebKit treat the page like one served over
// HTTPS.
void register_asset_scheme(void* web_context, std::string_view scheme, const AppContext* context) {
  auto* web = WEBKIT_WEB_CONTEXT(web_context);
  const std::string name(scheme);
  webkit_web_context_register_uri_scheme(web, name.c_str(), on_scheme_request,
                                         const_cast<AppContext*>(context), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web), name.c_str());
}

// The shell's state, used on the main thread without locks. Signal handlers and the asset scheme
// keep raw pointers into it, so it has to stay at one address for as long as windows and views can
// raise events; the owner's unique_ptr keeps that address fixed.
struct DesktopShell::Impl {
  DesktopShell* owner = nullptr;
  AppContext context;
  ShellCallbacks callbacks;
  // Filled by make_window. Entries stay, since closing a window hides it and does not destroy it.
  // The transparent comparison allows lookups by string_view.
  std::map<std::string, GtkWidget*, std::less<>> windows;         // label → GtkWindow
  // Holds what the shell asked for, not where the view has gone since: following links inside the
  // site changes nothing here.
  std::map<std::string, std::string, std::less<>> external_urls;  // label → address last given
  std::set<GtkWidget*> kept_shown;                                // windows a close leaves up
  WebKitWebView* main_view = nullptr;
  WebKitUserContentManager* main_content = nullptr;

  // Both paths return TRUE, which stops GTK's default handler. That handler would destroy the
  // window and leave dangling pointers in `windows` and `kept_shown`.
  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->kept_shown.count(window) != 0) {
      QLOG_INFO_LIMITED(kTarget, "window close ignored while a session runs: its banner stays up");
      return TRUE;
    }
    // A close only hides: the window keeps its page; the tray brings it back.
    gtk_widget_hide(window);
    return TRUE;
  }

  // TRUE means the decision has been made here, FALSE leaves it to WebKit's default. New windows
  // are refused whatever their address, and response decisions are not judged here.
  static gboolean on_main_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && is_app_page(uri)) return FALSE;
    // Window `main` holds the bridge: it never leaves the application's own page.
    QLOG_WARN(kTarget, "navigation away from the application page blocked",
              log::field("url", uri ? uri : ""));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The operator-site window keeps to the origin of the address the shell gave
  // it and saves nothing. Another site's page opens in the user's browser when
  // the user asked for it (a click); what a page's script asks for opens nothing.
  static gboolean on_external_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Responses come first because they are a different decision class: the navigation cast
    // further down holds just for the two remaining types, navigation and new window.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!is_download_response(response)) return FALSE;
      WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      QLOG_WARN(kTarget, "download refused in an outside window",
                log::field("url", uri ? uri : ""));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = raw ? raw : "";
    // The scope comes from the address the shell gave, not from the page now shown, so a chain of
    // links cannot move it step by step to another site.
    const std::string address = self->address_of(view);
    const bool in_scope = navigation_in_scope(address, target);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && in_scope) return FALSE;
    // From here on nothing loads in this window. A request in scope that gets this far wanted a
    // new window; one out of scope can at most go to the browser.
    webkit_policy_decision_ignore(decision);
    if (in_scope) return TRUE;  // a new window of the site: none, as before
    if (!webkit_navigation_action_is_user_gesture(action) || !open_request_in_scope(target)) {
      QLOG_WARN(kTarget, "navigation away from the operator's site blocked",
                log::field("url", target));
      return TRUE;
    }
    QLOG_INFO_LIMITED(kTarget, "link to another site opened in the browser",
                      log::field("url", target));
    if (auto opened = self->callbacks.open_url(without_extra_mailto_fields(target)); !opened) {
      QLOG_WARN(kTarget, "could not open a link", log::field("url", target),
                log::field("reason", opened.error()));
    }
    return TRUE;
  }

  // The address last given to the outside window that shows `view`.
  std::string address_of(WebKitWebView* view) const {
    // A view is recognised as the single child that make_window put into its window. A view with
    // no recorded address, such as the one in `main`, yields an empty text.
    for (const auto& [label, window] : windows) {
      if (gtk_bin_get_child(GTK_BIN(window)) != GTK_WIDGET(view)) continue;
      auto given = external_urls.find(label);
      if (given != external_urls.end()) return given->second;
    }
    return {};
  }

  // Handles one message of the page, such as {"cmd":"x","args":{}}. Refused, malformed and
  // open-link calls are settled at once with answer_now; other commands get a ReplyChannel and may
  // be answered later. Each path returns TRUE, which tells WebKit that the reply is taken care of.
  static gboolean on_invoke(WebKitUserContentManager* manager, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    JSCContext* context = jsc_value_get_context(value);
    // Only the application's own page in window `main` may call: the handler is
    // registered on that window's content manager alone, and the page it shows
    // now must still be ours.
    const char* current = self->main_view ? webkit_web_view_get_uri(self->main_view) : nullptr;
    if (manager != self->main_content || current == nullptr || !is_app_page(current)) {
      QLOG_WARN(kTarget, "command refused: caller is not the application page",
                log::field("url", current ? current : ""));
      answer_now(reply, context, InvokeAnswer::failure("command not allowed for this page"));
      return TRUE;
    }
    // JavaScriptCore would convert any value to text, an object to "[object Object]" for example,
    // so the type is tested first and a non-string becomes a parse error.
    char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    auto parsed =
        raw ? json::parse(raw)
            : json::JsonResult<json::Value>(fail(json::JsonError("message is not a string")));
    // The message may carry a password: no copy of it outlives the parse.
    if (raw) secure_zero(raw, std::strlen(raw));
    g_free(raw);
    const json::Value* cmd = parsed ? parsed->find("cmd") : nullptr;
    const json::Value* args = parsed ? parsed->find("args") : nullptr;
    if (!parsed || !parsed->is_object() || cmd == nullptr || !cmd->is_string() || args == nullptr) {
      // A message of the wrong shape can still hold a password, so it is wiped as well. A failed
      // parse has no value to wipe.
      if (parsed) parsed->wipe();
      answer_now(reply, context, InvokeAnswer::failure("malformed invoke message"));
      return TRUE;
    }
    // `cmd` and `args` point into `parsed`, so both must be copied out before it is wiped.
    const std::string command = cmd->as_string();
    // `args` has to be present, but one that is not an object, such as null, counts as no
    // arguments.
    json::Value arguments = args->is_object() ? json::normalized(*args) : json::Value::object();
    parsed->wipe();  // `arguments` is the one copy from here on

    // Opening a link is handled right here and does not reach the invoke callback. A missing or
    // non-string url becomes an empty text and goes through the same scope check as any other.
    if (command == kOpenCommand) {
      const json::Value* url = arguments.find("url");
      const std::string target = url && url->is_string() ? url->as_string() : std::string();
      if (!open_request_in_scope(target)) {
        answer_now(reply, context,
                   InvokeAnswer::failure(
                       fmt::format("url not allowed on the configured scope: {}", target)));
        return TRUE;
      }
      auto opened = self->callbacks.open_url(without_extra_mailto_fields(target));
      answer_now(reply, context,
                 opened ? InvokeAnswer::value("null") : InvokeAnswer::failure(opened.error()));
      return TRUE;
    }

    // Shared because std::function needs a copyable target and a ReplyChannel cannot be copied.
    // When the command drops its last copy of the closure without answering, the destructor sends
    // the failure.
    auto channel = std::make_shared<ReplyChannel>(reply, context);
    InvokeMessage message{command, std::move(arguments),
                          [channel](InvokeAnswer answer) { channel->answer(std::move(answer)); }};
    // False means that no command has this name. The name was copied into the message rather than
    // moved, so it is still available for the text.
    if (!self->callbacks.invoke(std::move(message))) {
      channel->answer(InvokeAnswer::failure(fmt::format("command {} not found", command)));
    }
    return TRUE;
  }

  // Builds the frame for both kinds of window and leaves it hidden; callers show it once the load
  // has been started. An existing entry under the same label would be overwritten, so the label
  // must be new.
  GtkWidget* make_window(const WindowDescription& description, GtkWidget* view) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), description.title.c_str());
    const int width = static_cast<int>(description.width);
    const int height = static_cast<int>(description.height);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    if (!description.resizable) {
      // A fixed-size window takes its child's requested size.
      gtk_widget_set_size_request(view, width, height);
      gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    windows[description.label] = window;
    return window;
  }

  // The order matters: the scheme must be registered, and the content manager must have its
  // scripts and handler, before the view loads the page, or the first load would find no assets or
  // no bridge.
  void create_main_window() {
    register_asset_scheme(webkit_web_context_get_default(), kAppScheme, &context);
    // Every view of the agent uses the default context.
    g_signal_connect(webkit_web_context_get_default(), "download-started",
                     G_CALLBACK(on_download_started), nullptr);

    main_content = webkit_user_content_manager_new();
    // Injected at document start, so the bridge is there before the page's own scripts run, and in
    // the top frame alone, so an embedded frame does not get it.
    for (std::string_view source : {kBridgeScript, kOpenerScript}) {
      WebKitUserScript* script =
          webkit_user_script_new(std::string(source).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(main_content, script);
      webkit_user_script_unref(script);
    }
    const std::string signal =
        fmt::format("script-message-with-reply-received::{}", kBridgeHandlerName);
    // Connected before the handler is registered, so no message can arrive while nobody listens.
    g_signal_connect(main_content, signal.c_str(), G_CALLBACK(on_invoke), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        main_content, std::string(kBridgeHandlerName).c_str(), nullptr);

    // The content manager can be set only while the view is being constructed, hence g_object_new
    // with the property.
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", main_content, nullptr));
    main_view = view;
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_main_policy), this);
    GtkWidget* window = make_window(context.main_window, GTK_WIDGET(view));
    webkit_web_view_load_uri(view, context.main_window.url.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
  }
};

namespace {

// Kept outside any shell object because the signal callback receives just the signal number. Being
// a function-local static, it exists from its first use and is empty until a hook is set.
std::function<void()>& before_stop_exit() {
  static std::function<void()> hook;
  return hook;
}

// GLib calls this from the main loop and not from inside the real signal handler, so logging and
// running the hook are allowed. _exit skips destructors, atexit handlers and stdio flushing, which
// is why both streams are flushed by hand.
gboolean on_stop_signal(gpointer signal) {
  QLOG_INFO("quorin_agent", "stop requested", log::field("signal", GPOINTER_TO_INT(signal)));
  if (before_stop_exit()) before_stop_exit()();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace

// There is one hook: a second call replaces the first, and an empty function removes it.
void on_stop_request(std::function<void()> before_exit) {
  before_stop_exit() = std::move(before_exit);
}

// Once installed, a signal is acted on when the main loop runs; one that arrives earlier waits
// until then.
void install_stop_signal_handlers() {
  g_unix_signal_add(SIGTERM, on_stop_signal, GINT_TO_POINTER(SIGTERM));
  g_unix_signal_add(SIGINT, on_stop_signal, GINT_TO_POINTER(SIGINT));
}

Result<void, std::string> init_toolkit() {
  // Unlike gtk_init, this form returns false instead of ending the process, so the caller gets a
  // text. An unset and an empty DISPLAY give the same hint.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fail(fmt::format("cannot open display: {}",
                            display && *display ? display : "(DISPLAY is not set)"));
  }
  return {};
}

DesktopShell::DesktopShell(AppContext context, ShellCallbacks callbacks)
    : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->context = std::move(context);
  impl_->callbacks = std::move(callbacks);
  // Filling the gap here lets the handlers call open_url without testing it. `invoke` has no such
  // default and must be supplied; `setup` may stay empty.
  if (!impl_->callbacks.open_url) impl_->callbacks.open_url = open_url_with_default_handler;
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header's
// readers do not see.
DesktopShell::~DesktopShell() = default;

// Does not return: when the main loop ends, the member exit ends the process with code 0.
void DesktopShell::run() {
  start();
  gtk_main();
  exit(0);
}

void* DesktopShell::web_view_for_tests(std::string_view label) const {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return nullptr;
  return gtk_bin_get_child(GTK_BIN(it->second));
}

// The default icon is set before the window is created so that the window picks it up. `setup`
// comes last, when `main` exists and the shell's window methods can find it.
void DesktopShell::start() {
  const auto icon = default_icon_rgba();
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(kIconSize),
      static_cast<int>(kIconSize), static_cast<int>(kIconSize * 4), nullptr, nullptr);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
  impl_->create_main_window();
  if (impl_->callbacks.setup) impl_->callbacks.setup(*this);
}

// Even when called on the main thread, `fn` runs later from the main loop and not inside this
// call.
void DesktopShell::post(std::function<void()> fn) { post_to_main(std::move(fn)); }

bool DesktopShell::has_window(std::string_view label) {
  return impl_->windows.find(label) != impl_->windows.end();
}

// Also brings back a window that a close has hidden. False means that the label is unknown.
bool DesktopShell::show_and_focus(std::string_view label) {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return false;
  gtk_widget_show(it->second);
  gtk_window_present(GTK_WINDOW(it->second));
  return true;
}

bool DesktopShell::focus(std::string_view label) {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return false;
  // A hidden window stays hidden, and the result is still true because the window exists.
  if (gtk_widget_get_visible(it->second)) gtk_window_present(GTK_WINDOW(it->second));
  return true;
}

bool DesktopShell::reveal(std::string_view label) {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return false;
  GtkWindow* window = GTK_WINDOW(it->second);
  // Mapped without the focus (a viewer may be typing into another window), then
  // raised; later shows through the tray take the focus again.
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_window_deiconify(window);
  gtk_widget_show(it->second);
  // The GdkWindow exists only once the widget is realized, so a null one is skipped.
  if (GdkWindow* gdk = gtk_widget_get_window(it->second)) gdk_window_raise(gdk);
  gtk_window_set_focus_on_map(window, TRUE);
  return true;
}

// Changes what a close does and does not show the window itself. Calls are not counted: after two
// with true, a single false lets the window be hidden again.
bool DesktopShell::keep_shown(std::string_view label, bool kept) {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return false;
  if (kept) {
    impl_->kept_shown.insert(it->second);
  } else {
    impl_->kept_shown.erase(it->second);
  }
  return true;
}

bool DesktopShell::show_on(std::string_view label, std::string_view url) {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return false;
  auto given = impl_->external_urls.find(label);
  // Compared with the address last given, not with the current page: repeating it leaves the page
  // as the user left it, even after they followed links, and just brings the window forward.
  const bool same = given != impl_->external_urls.end() && given->second == url;
  if (!same) {
    auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(it->second)));
    const std::string address(url);
    // Recorded first: the view's policy lets it load the address it was given.
    impl_->external_urls.insert_or_assign(std::string(label), address);
    webkit_web_view_load_uri(view, address.c_str());
  }
  gtk_widget_show(it->second);
  gtk_window_present(GTK_WINDOW(it->second));
  return true;
}

Result<void, std::string> DesktopShell::create_external_window(const WindowDescription& window) {
  if (has_window(window.label)) {
    return fail(fmt::format("a window with label `{}` already exists", window.label));
  }
  // A plain view: its own content manager holds no bridge handler. Ephemeral:
  // what the site stores (a login in its localStorage, cookies, its cache)
  // stays in memory, not on disk for whoever uses this desktop next. It keeps
  // the default context, and with it the agent's refusal of downloads.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "is-ephemeral", TRUE, nullptr));
  // The policy handler, the window's entry and its recorded address must all be in place before
  // the load, because on_external_policy finds the allowed site through address_of and would
  // otherwise get an empty text.
  g_signal_connect(view, "decide-policy", G_CALLBACK(Impl::on_external_policy), impl_.get());
  GtkWidget* widget = impl_->make_window(window, GTK_WIDGET(view));
  impl_->external_urls[window.label] = window.url;
  webkit_web_view_load_uri(view, window.url.c_str());
  gtk_widget_show_all(widget);
  gtk_window_present(GTK_WINDOW(widget));
  return {};
}

// Ends the process without destructors or atexit handlers, so buffered output is flushed first.
// The hook given to on_stop_request belongs to stop signals and is not run here.
void DesktopShell::exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace quorin::shell
