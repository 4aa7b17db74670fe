/*
 * Carries out the device commands: set the unattended password, build the viewer's address,
 * download an update and open a staged installer. The password path asks the access lock first,
 * then sends, and overwrites its password buffer once the outcome is known. The viewer address is
 * assembled as text and passed through a small browser-like parser that ends in a strict one.
 * Installation checks the requested path against the staged downloads before the desktop's default
 * handler gets it, with both steps run as blocking work off the coroutine.
 */
#include "shell/commands/device_commands.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <boost/url/parse.hpp>

#include "backend/api_client.hpp"
#include "backend/commands.hpp"
#include "core/log.hpp"
#include "core/secure_buffer.hpp"
#include "platform/update_stage.hpp"
#include "shell/commands/access_lock.hpp"

namespace quorin::shell {
namespace fs = std::filesystem;

// ---- set_unattended_password

Task<Result<void, std::string>> set_unattended_password_with(const ApiConfig& config,
                                                             platform::SecureStore& store,
                                                             SetUnattendedPasswordArgs args) {
  auto sent = co_await backend::send_unattended_password(config, store, args.password);
  // Placed before the result check so that a failed send wipes the password too. `args` is this
  // coroutine's own copy, and the backend call is finished with it by now.
  if (args.password) secure_zero(args.password->data(), args.password->size());
  if (!sent) co_return fail(sent.error().display());
  co_return Result<void, std::string>();
}

Task<Result<void, std::string>> set_unattended_password(session::SessionStatus session,
                                                        SetUnattendedPasswordArgs args) {
  if (auto allowed = check_access_change("set_unattended_password", session); !allowed) {
    // A refused command never reaches the wipe in set_unattended_password_with, so this exit does
    // its own.
    if (args.password) secure_zero(args.password->data(), args.password->size());
    co_return allowed;
  }
  const ApiConfig config = load_api_config();
  auto store = platform::open_key_store();
  co_return co_await set_unattended_password_with(config, *store, std::move(args));
}

// ---- open_viewer

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

enum class UrlPart { Path, Query, Fragment };

// The characters a browser percent-encodes in each part of a URL (C0 controls,
// blanks and non-ASCII bytes everywhere, plus a few per part); a "%" that starts
// no escape is encoded too, so the result always parses.
bool needs_encoding(unsigned char c, UrlPart part) {
  // 0x20 and below covers controls and the space; 0x7f and above covers DEL and each byte of a
  // multi-byte UTF-8 character.
  if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>') return true;
  switch (part) {
    case UrlPart::Path:
      return c == '`' || c == '{' || c == '}';
    case UrlPart::Query:
      return c == '\'';
    case UrlPart::Fragment:
      // The first '#' has already been taken as the separator, so one seen here is a later one:
      // "#a#b" becomes "#a%23b".
      return c == '`' || c == '#';
  }
  return false;
}

// Complete escapes pass through unchanged, which avoids double encoding: "%20" stays, while "100%"
// becomes "100%25" and "%zz" becomes "%25zz".
void append_encoded(std::string& out, std::string_view text, UrlPart part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool stray_percent =
        c == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]));
    if (needs_encoding(c, part) || stray_percent) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Parses `raw` the way a browser's address parser does for an absolute URL,
// giving its serialisation or the parser's description of the error.
Result<std::string, std::string> parse_absolute_url(std::string_view raw) {
  // Leading and trailing controls and blanks go; tabs and line breaks anywhere go.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  std::copy_if(raw.begin(), raw.end(), std::back_inserter(text),
               [](char c) { return c != '\t' && c != '\n' && c != '\r'; });

  // Scans the scheme: a letter, then letters, digits, '+', '-' or '.', up to the ':'. Text that
  // breaks this pattern, "/connect" for one, counts as relative and fails.
  std::size_t colon = 0;
  if (text.empty() || !is_alpha(text[0])) return fail(std::string("relative URL without a base"));
  while (colon < text.size() &&
         (is_alpha(text[colon]) || (text[colon] >= '0' && text[colon] <= '9') ||
          text[colon] == '+' || text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon >= text.size() || text[colon] != ':') {
    return fail(std::string("relative URL without a base"));
  }
  std::string scheme = text.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  std::string_view rest = std::string_view(text).substr(colon + 1);

  std::string out = scheme + ":";
  if (rest.starts_with("//")) {
    // The search starts at 2 to skip the leading slashes, which stay part of `authority`; a size
    // of 2 or less therefore means no host. The authority is copied unencoded, so a bad character
    // in it is left for the final parse to reject.
    const std::size_t end = rest.find_first_of("/?#", 2);
    const std::string_view authority = rest.substr(0, end);
    const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
    if (special && authority.size() <= 2) return fail(std::string("empty host"));
    out += authority;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // The fragment is split off before the query because a '?' after '#' belongs to the fragment:
  // "/a#b?c" has path "/a", fragment "b?c" and no query.
  const std::size_t hash = rest.find('#');
  const std::string_view before_fragment = rest.substr(0, hash);
  const std::size_t question = before_fragment.find('?');
  append_encoded(out, before_fragment.substr(0, question), UrlPart::Path);
  if (question != std::string_view::npos) {
    out += '?';
    append_encoded(out, before_fragment.substr(question + 1), UrlPart::Query);
  }
  if (hash != std::string_view::npos) {
    out += '#';
    append_encoded(out, rest.substr(hash + 1), UrlPart::Fragment);
  }

  // The strict parser has the last word on what the steps above let through, such as a malformed
  // port. The result is copied into a string because the parsed view points into `out`.
  auto parsed = boost::urls::parse_uri(out);
  if (!parsed) return fail(parsed.error().message());
  return std::string(parsed->buffer());
}

}  // namespace

Result<std::string, std::string> viewer_url(std::string_view site_url,
                                            const std::optional<std::string>& quorin_id) {
  while (!site_url.empty() && site_url.back() == '/') site_url.remove_suffix(1);
  std::string raw(site_url);
  raw += "/connect";
  if (quorin_id && !quorin_id->empty()) {
    raw += "?id=";
    raw += *quorin_id;
  }
  auto parsed = parse_absolute_url(raw);
  if (!parsed) return fail("bad viewer url: " + parsed.error());
  return std::move(*parsed);
}

// ---- download_update / install_update

namespace {
constexpr std::string_view kLaunchFailure = "could not launch installer: ";
}  // namespace

// Blocking, so install_update_with calls it through run_blocking. GLib needs an absolute path to
// form the URI; if that fails, the launch is skipped and the conversion error is reported.
Result<void, std::string> open_file_with_default_handler(const fs::path& file) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
  if (uri != nullptr) {
    const gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (launched) return {};
  }
  // The message belongs to the GError, so it is copied before the error is freed. g_clear_error
  // accepts an error that was never set.
  std::string text = error != nullptr ? error->message : "no default handler";
  g_clear_error(&error);
  return fail(std::move(text));
}

Task<Result<std::optional<backend::StagedUpdate>, std::string>> download_update() {
  auto staged = co_await backend::download_update();
  if (!staged) co_return fail(staged.error().display());
  // An empty optional is passed on as a success, distinct from a failed download.
  co_return std::move(*staged);
}

Task<Result<void, std::string>> install_update_with(InstallUpdateArgs args, fs::path staging_folder,
                                                    const backend::StagedUpdates& staged,
                                                    DefaultHandlerOpener open) {
  // Capturing by reference works because this coroutine stays suspended, with its frame alive,
  // until the blocking call is done. `staged` is itself a reference and must outlive the whole
  // task.
  auto package = co_await run_blocking([&] {
    return platform::checked_staged_package(
        args.path, staging_folder, [&staged](const fs::path& p) { return staged.digest_of(p); });
  });
  if (!package) {
    QLOG_WARN("quorin_agent::commands", "installer refused", log::field("path", args.path),
              log::display("reason", package.error()));
    co_return fail(std::string(kLaunchFailure) + package.error());
  }
  // Opens the path the check returned, not the text in args.path, so the handler gets exactly what
  // was approved. This step must stay after the check; its failure carries the same prefix but is
  // not logged here.
  auto opened = co_await run_blocking([&] { return open(*package); });
  if (!opened) co_return fail(std::string(kLaunchFailure) + opened.error());
  co_return Result<void, std::string>();
}

Task<Result<void, std::string>> install_update(InstallUpdateArgs args) {
  co_return co_await install_update_with(std::move(args), backend::staging_folder(),
                                         backend::staged_updates(),
                                         &open_file_with_default_handler);
}

}  // namespace quorin::shell
