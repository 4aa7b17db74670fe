#include "shell/opener.hpp"

#include <gio/gio.h>

#include <array>
#include <memory>

namespace quorin::shell {

namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};

// ECMAScript's \w in the C locale.
bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// What ECMAScript's `.` does not match.
bool is_line_end(char c) { return c == '\n' || c == '\r'; }

bool same_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool open_request_in_scope(std::string_view text) {
  // The scope's expression, scanned by hand: a regex engine recurses per
  // character and overflows the main thread's stack on long texts.
  if (text.size() > kMaxOpenRequestLength) return false;
  static constexpr std::array<std::string_view, 4> kPrefixes = {"mailto:", "tel:", "http://",
                                                                "https://"};
  for (std::string_view prefix : kPrefixes) {
    if (!text.starts_with(prefix)) continue;
    const std::size_t at = prefix.size();
    // One word character, then at least one further character on the line.
    if (text.size() >= at + 2 && is_word(text[at]) && !is_line_end(text[at + 1])) return true;
  }
  return false;
}

std::string without_extra_mailto_fields(std::string_view target) {
  if (target.size() < 7 || !same_ascii_nocase(target.substr(0, 7), "mailto:")) {
    return std::string(target);
  }
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::string(target);
  // A fragment is no part of a mailto address; it goes with the dropped fields.
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  std::string out(target.substr(0, question));
  char separator = '?';
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::string_view name = field.substr(0, field.find('='));
    if (same_ascii_nocase(name, "subject") || same_ascii_nocase(name, "body")) {
      out += separator;
      out += field;
      separator = '&';
    }
  }
  return out;
}

Result<void, std::string> open_url_with_default_handler(std::string_view target) {
  const std::string text(target);
  std::unique_ptr<char, GFree> uri;
  if (g_uri_peek_scheme(text.c_str()) != nullptr) {
    // A one-letter scheme is a drive letter on other systems; here it is a URL.
    uri.reset(g_strdup(text.c_str()));
  } else {
    std::unique_ptr<GFile, GObjectUnref> file(g_file_new_for_path(text.c_str()));
    if (!g_file_query_exists(file.get(), nullptr)) {
      return fail("No such file or directory: " + text);
    }
    uri.reset(g_file_get_uri(file.get()));
  }
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &raw)) {
    std::unique_ptr<GError, GErrorFree> error(raw);
    return fail(std::string(error ? error->message : "no handler"));
  }
  return {};
}

}  // namespace quorin::shell
