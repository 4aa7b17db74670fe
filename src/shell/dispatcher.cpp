/*
 * Turns each named call from the page into one answer on that call's reply channel. invoke_handler
 * compares the name with the inline bodies first, which run to their end on the caller's thread,
 * and then with a table of coroutine bodies, one of which it spawns on the state's executor. A
 * coroutine body reads its arguments, answers with a failure at the first one that does not parse,
 * and otherwise awaits the backend, session or recording code and turns the result into JSON text
 * or a failure text. run_task_command sits around these bodies: it keeps message and state alive,
 * wipes the arguments and sends the reply.
 */
#include "shell/dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "backend/commands.hpp"
#include "core/json/read.hpp"
#include "core/json/write.hpp"
#include "core/log.hpp"
#include "core/secure_buffer.hpp"
#include "platform/key_store.hpp"
#include "platform/monitors.hpp"
#include "recording/consent_tracker.hpp"
#include "recording/recording_commands.hpp"
#include "session/session_commands.hpp"
#include "session/session_params.hpp"
#include "shell/commands/consent_commands.hpp"
#include "shell/commands/device_commands.hpp"
#include "shell/commands/support_code_commands.hpp"

namespace quorin::shell {

namespace {

// Lets read_arg decide at compile time whether an absent argument is an error.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

using ArgResult = Result<void, std::string>;

// Reads one argument by key. Optional kinds accept a missing key or null.
template <class T, class Reader>
Result<T, std::string> read_arg(const InvokeMessage& m, std::string_view key, Reader reader) {
  const json::Value* value = m.args.find(key);
  if constexpr (is_optional<T>::value) {
    if (value == nullptr || value->is_null()) return T{};
  } else {
    // Only an absent key counts as missing: an explicit null for a required argument goes on to
    // the reader, which decides about it.
    if (value == nullptr) return fail(missing_argument_error(m.command, key));
  }
  auto read = reader(*value);
  if (!read) return fail(invalid_argument_error(m.command, key, read.error().display()));
  return T(std::move(*read));
}

// For types that json::from_value reads by itself; the overload above takes a reader for the
// others, such as the session and recording parameters.
template <class T>
Result<T, std::string> read_arg(const InvokeMessage& m, std::string_view key) {
  return read_arg<T>(m, key, [](const json::Value& v) { return json::from_value<T>(v); });
}

// The success string must already be JSON text, since it goes into the answer without being
// encoded again.
InvokeAnswer from_json_result(Result<std::string, std::string> r) {
  return r ? InvokeAnswer::value(std::move(*r)) : InvokeAnswer::failure(std::move(r).error());
}

// Success carries no data here, so the page receives a JSON null.
InvokeAnswer null_or_failure(const Result<void, std::string>& r) {
  return r ? InvokeAnswer::value("null") : InvokeAnswer::failure(r.error());
}

// Expands to several statements with a co_return, so it fits only the body of a coroutine that
// yields InvokeAnswer, not a braceless if. ARG_OR_ANSWER(email, ...) declares email_read, the
// Result, and email, the value moved out of it; both stay in scope, which the password bodies use
// to wipe the first one too.
#define ARG_OR_ANSWER(decl, expr)                                                    \
  auto decl##_read = (expr);                                                         \
  if (!decl##_read) co_return InvokeAnswer::failure(std::move(decl##_read).error()); \
  auto decl = std::move(*decl##_read)

// Fetches the handle under the manager's lock and gives it back by value, so that the recording
// call that follows does not hold up others waiting for that lock.
Task<recording::RecordingHandle> recording_handle(const session::SessionManager& manager) {
  auto guard = co_await manager.lock();
  co_return manager.handles().recording;  // the manager's lock ends here
}

// ---- inline bodies

InvokeAnswer get_quorin_id() {
  auto store = platform::open_key_store();
  auto id = store->get_string(platform::KeyId::QuorinId);
  // Two levels: an outer failure means the store could not be read, an empty inner optional means
  // that no id is stored. The first is answered as a failure, the second as null.
  if (!id) return InvokeAnswer::failure(id.error().display());
  return InvokeAnswer::value(*id ? json::to_string(**id) : "null");
}

InvokeAnswer forget_session(const ManagedState& state) {
  return null_or_failure(forget_saved_login(state.manager.status()));
}

// A store that cannot be read is answered like one without a saved e-mail, with false, so this
// command has no failure answer.
InvokeAnswer has_saved_session() {
  auto store = platform::open_key_store();
  auto email = store->get_string(platform::KeyId::SavedEmail);
  return InvokeAnswer::value(email && email->has_value() ? "true" : "false");
}

InvokeAnswer list_monitors() {
  auto monitors = platform::enumerate_monitors();
  if (!monitors) {
    // The page sees the one failure text of the enumeration; the cause is logged.
    QLOG_WARN("quorin_agent::commands", "monitor enumeration failed", log::error(monitors.error()));
    return InvokeAnswer::failure(
        AgentError::internal("EnumDisplayMonitors returned FALSE").display());
  }
  return InvokeAnswer::value(json::to_string(*monitors));
}

// ---- task bodies

using TaskBody = Task<InvokeAnswer> (*)(const ManagedState&, const InvokeMessage&);

Task<InvokeAnswer> cmd_ensure_enrolled(const ManagedState&, const InvokeMessage&) {
  auto info = co_await backend::ensure_enrolled();
  if (!info) co_return InvokeAnswer::failure(info.error().display());
  co_return InvokeAnswer::value(json::to_string(*info));
}

// The bodies that change who may connect read the session's status as the
// call arrives: while a session is in progress they refuse (access_lock). The
// support-code commands pair the computer into an account; the others set the
// unattended-access password, answer a connection request, forget the login.
Task<InvokeAnswer> cmd_get_support_code(const ManagedState& state, const InvokeMessage& m) {
  ARG_OR_ANSWER(email, read_arg<std::string>(m, "email"));
  ARG_OR_ANSWER(password, read_arg<std::string>(m, "password"));
  ARG_OR_ANSWER(remember, read_arg<std::optional<bool>>(m, "remember"));
  GetSupportCodeArgs args{std::move(email), std::move(password), remember};
  // The password passes through password_read and password before args holds it. Both locals live
  // in the coroutine frame until the body ends, so they are wiped before the co_await can suspend
  // it, but not before args has taken the text.
  secure_wipe(password);  // what the moves left in short strings' buffers
  secure_wipe(*password_read);
  auto code = co_await get_support_code(state.manager.status(), std::move(args));
  if (!code) co_return InvokeAnswer::failure(std::move(code).error());
  co_return InvokeAnswer::value(json::to_string(*code));
}

Task<InvokeAnswer> cmd_auto_support_code(const ManagedState& state, const InvokeMessage&) {
  auto code = co_await auto_support_code(state.manager.status());
  if (!code) co_return InvokeAnswer::failure(std::move(code).error());
  co_return InvokeAnswer::value(json::to_string(*code));
}

Task<InvokeAnswer> cmd_open_viewer(const ManagedState& state, const InvokeMessage& m) {
  ARG_OR_ANSWER(quorin_id, read_arg<std::optional<std::string>>(m, "quorinId"));
  const ApiConfig config = load_api_config();
  auto url = viewer_url(config.site_url, quorin_id);
  if (!url) co_return InvokeAnswer::failure(std::move(url).error());
  if (state.windows == nullptr) co_return InvokeAnswer::failure("could not open viewer: no shell");
  // The lambda below runs on another thread, so it gets copies of the pointer and the description
  // instead of references into this frame.
  WindowHost* host = state.windows;
  WindowDescription window{.label = std::string(kViewerWindowLabel),
                           .title = std::string(kViewerWindowTitle),
                           .width = kViewerWindowWidth,
                           .height = kViewerWindowHeight,
                           .resizable = true,
                           .url = std::move(*url)};
  // Apart from post, the window host belongs to the main thread, while this body runs on the
  // executor. Look-up and creation travel there as one function, so no other call can create the
  // same label between has_window and create_external_window.
  auto opened = co_await on_main_thread(*host, [host, window]() -> Result<void, std::string> {
    // A later call shows the window again (a close only hid it), on the new
    // address when it names another computer.
    if (host->has_window(window.label)) {
      host->show_on(window.label, window.url);
      return {};
    }
    return host->create_external_window(window);
  });
  if (!opened)
    co_return InvokeAnswer::failure(fmt::format("could not open viewer: {}", opened.error()));
  co_return InvokeAnswer::value("null");
}

Task<InvokeAnswer> cmd_set_unattended_password(const ManagedState& state, const InvokeMessage& m) {
  ARG_OR_ANSWER(password, read_arg<std::optional<std::string>>(m, "password"));
  SetUnattendedPasswordArgs args{std::move(password)};
  // Moving from an optional leaves it engaged around a moved-from string. Both tests are therefore
  // true exactly when the page sent a password; for null or a missing key there is no string to
  // wipe.
  if (password) secure_wipe(*password);  // what the moves left in short strings' buffers
  if (*password_read) secure_wipe(**password_read);
  co_return null_or_failure(
      co_await set_unattended_password(state.manager.status(), std::move(args)));
}

Task<InvokeAnswer> cmd_poll_pending_consent(const ManagedState& state, const InvokeMessage&) {
  auto pending = co_await poll_pending_consent();
  if (!pending) co_return InvokeAnswer::failure(std::move(pending).error());
  // A request that arrives while the window is hidden must be seen: the page
  // that polls shows its card, the window comes up with it.
  if (state.windows != nullptr && state.consent_reveal->take_new(*pending)) {
    // Each poll works on its own copy of the state, but the copies share one ConsentReveal through
    // its pointer, so all polls ask the same object.
    WindowHost* host = state.windows;
    // Posted and not awaited: the answer does not depend on the window. The lambda captures the
    // host pointer alone, because the state copy may be gone with the task when it runs.
    host->post([host] { host->reveal(kMainWindowLabel); });
  }
  co_return InvokeAnswer::value(json::to_string(*pending));
}

Task<InvokeAnswer> cmd_respond_consent(const ManagedState& state, const InvokeMessage& m) {
  ARG_OR_ANSWER(session_id, read_arg<std::string>(m, "sessionId"));
  // Required, so a call without it gets the missing-key error and is taken neither as consent nor
  // as refusal.
  ARG_OR_ANSWER(accept, read_arg<bool>(m, "accept"));
  co_return null_or_failure(
      co_await respond_consent(state.manager.status(), RespondConsentArgs{session_id, accept}));
}

Task<InvokeAnswer> cmd_start_session(const ManagedState& state, const InvokeMessage& m) {
  ARG_OR_ANSWER(params,
                read_arg<session::SessionParams>(m, "params", session::read_session_params));
  co_return from_json_result(co_await session::start_session(state.manager, std::move(params)));
}

// The session code yields the JSON text itself and has no failure to pass on, so this answer is an
// ok one, as in get_session_status below.
Task<InvokeAnswer> cmd_stop_session(const ManagedState& state, const InvokeMessage&) {
  co_return InvokeAnswer::value(co_await session::stop_session(state.manager));
}

Task<InvokeAnswer> cmd_get_session_status(const ManagedState& state, const InvokeMessage&) {
  co_return InvokeAnswer::value(co_await session::get_session_status(state.manager));
}

Task<InvokeAnswer> cmd_start_recording(const ManagedState& state, const InvokeMessage& m) {
  ARG_OR_ANSWER(params,
                read_arg<recording::StartParams>(m, "params", recording::read_start_params));
  // Taken after the arguments are read, so a malformed call is rejected without waiting for the
  // manager's lock.
  auto handle = co_await recording_handle(state.manager);
  // A plain call, not an awaited one: it occupies the executor's thread until it returns.
  co_return from_json_result(recording::start_recording(handle, std::move(params)));
}

Task<InvokeAnswer> cmd_stop_recording(const ManagedState& state, const InvokeMessage& m) {
  ARG_OR_ANSWER(id, read_arg<Uuid>(m, "recordingId", recording::read_recording_id));
  auto handle = co_await recording_handle(state.manager);
  co_return from_json_result(recording::stop_recording(handle, id));
}

Task<InvokeAnswer> cmd_record_consent(const ManagedState& state, const InvokeMessage& m) {
  ARG_OR_ANSWER(response, read_arg<recording::ConsentResponse>(m, "response",
                                                               recording::read_consent_response));
  auto handle = co_await recording_handle(state.manager);
  co_return InvokeAnswer::value(recording::record_consent(handle, std::move(response)));
}

Task<InvokeAnswer> cmd_get_recording_state(const ManagedState& state, const InvokeMessage&) {
  auto handle = co_await recording_handle(state.manager);
  co_return InvokeAnswer::value(recording::get_recording_state(handle));
}

Task<InvokeAnswer> cmd_download_update(const ManagedState&, const InvokeMessage&) {
  auto staged = co_await download_update();
  if (!staged) co_return InvokeAnswer::failure(std::move(staged).error());
  // Success with an empty optional is no error: the page gets null in place of an object.
  co_return InvokeAnswer::value(*staged ? json::to_string(**staged) : "null");
}

Task<InvokeAnswer> cmd_install_update(const ManagedState&, const InvokeMessage& m) {
  ARG_OR_ANSWER(path, read_arg<std::string>(m, "path"));
  co_return null_or_failure(co_await install_update(InstallUpdateArgs{std::move(path)}));
}

#undef ARG_OR_ANSWER

struct TaskCommand {
  std::string_view name;
  TaskBody body;
};

// These names and the four compared in invoke_handler make up the 20 of kCommandNames (16 + 4), so
// a new command belongs in both lists. The array size must match the entries: a larger one would
// add an entry with an empty name and a null body, which a call with an empty name would then
// select.
constexpr std::array<TaskCommand, 16> kTaskCommands = {{
    {"ensure_enrolled", cmd_ensure_enrolled},
    {"get_support_code", cmd_get_support_code},
    {"auto_support_code", cmd_auto_support_code},
    {"open_viewer", cmd_open_viewer},
    {"set_unattended_password", cmd_set_unattended_password},
    {"poll_pending_consent", cmd_poll_pending_consent},
    {"respond_consent", cmd_respond_consent},
    {"start_session", cmd_start_session},
    {"stop_session", cmd_stop_session},
    {"get_session_status", cmd_get_session_status},
    {"start_recording", cmd_start_recording},
    {"stop_recording", cmd_stop_recording},
    {"record_consent", cmd_record_consent},
    {"get_recording_state", cmd_get_recording_state},
    {"download_update", cmd_download_update},
    {"install_update", cmd_install_update},
}};

// The task owns the message (and with it the reply channel) and a copy of the
// managed state for as long as the body runs.
Task<void> run_task_command(TaskBody body, ManagedState state, InvokeMessage message) {
  // The body takes both by reference. They are parameters of this coroutine and live in its frame,
  // so the references hold across every suspension of the body.
  InvokeAnswer answer = co_await body(state, message);
  // Follows the body, which still reads the arguments, and precedes the reply. A body that gave up
  // on a bad argument passes through here as well.
  message.args.wipe();  // arguments may carry a password
  message.reply(std::move(answer));
}

}  // namespace

// For respond_consent without accept the text is: invalid args `accept` for command
// `respond_consent`: command respond_consent missing required key accept.
std::string missing_argument_error(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                     command, command, key);
}

// The text names the key before the command, the reverse of the parameter order; both are string
// views, so swapped arguments would still compile.
std::string invalid_argument_error(std::string_view command, std::string_view key,
                                   std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

bool invoke_handler(const ManagedState& state, InvokeMessage message) {
  // A view into message.command, valid only until the message is moved away, so the look-up has to
  // be finished before spawn.
  const std::string_view name = message.command;
  if (name == "get_quorin_id") return message.reply(get_quorin_id()), true;
  if (name == "forget_session") return message.reply(forget_session(state)), true;
  if (name == "has_saved_session") return message.reply(has_saved_session()), true;
  if (name == "list_monitors") return message.reply(list_monitors()), true;
  const auto it = std::find_if(kTaskCommands.begin(), kTaskCommands.end(),
                               [&](const TaskCommand& c) { return c.name == name; });
  if (it == kTaskCommands.end()) {
    // No reply is sent from here; the false tells the caller that the name is unknown. The
    // arguments are wiped all the same, since they may hold anything the page sent.
    message.args.wipe();
    return false;
  }
  // The task gets its own copy of the state and the message itself, because both parameters may
  // end before it does. The true that follows means started, not succeeded.
  spawn(state.executor, run_task_command(it->body, state, std::move(message)));
  return true;
}

}  // namespace quorin::shell
