#include "shell/opener.hpp"

#include <gio/gio.h>

#include <memory>
#include <regex>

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

}  // namespace

bool open_request_in_scope(std::string_view text) {
  static const std::regex scope(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)",
                                std::regex::ECMAScript);
  return std::regex_search(text.begin(), text.end(), scope);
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
