// The agent's fixed configuration of the desktop shell: identity, the one
// configured window, the content-security policy and the asset table. Built
// from constants once per run; read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quorin::shell {

inline constexpr std::string_view kProductName = "Quorin Agent";
inline constexpr std::string_view kPackageName = "quorin-agent";
inline constexpr std::string_view kAppIdentifier = "app.quorin.agent";
inline constexpr std::string_view kDescription = "Quorin Agent \u2014 desktop client core";

// The application's own origin: pages of window `main` come only from here.
inline constexpr std::string_view kAppScheme = "quorin";
inline constexpr std::string_view kAppOrigin = "quorin://localhost";
inline constexpr std::string_view kMainPageUrl = "quorin://localhost/index.html";

inline constexpr std::string_view kMainWindowLabel = "main";

struct WindowDescription {
  std::string label;
  std::string title;
  double width = 0;  // inner size, logical pixels
  double height = 0;
  bool resizable = true;
  std::string url;
};

// A page in the asset table: the Brotli-compressed document and the policy
// hashes of its inline scripts.
struct Asset {
  std::span<const std::uint8_t> packed;
  std::vector<std::string_view> script_hashes;
};

struct AppContext {
  std::string product_name;
  std::string version;
  WindowDescription main_window;
  std::string csp;  // before the per-serve hashes and nonces
  std::map<std::string, Asset, std::less<>> assets;
};

// "https://" and the host of the built-in API base URL, no path, no trailing '/'.
std::string builtin_api_origin();
// The five directives of the agent's policy, in their order.
std::string content_security_policy();

AppContext build_app_context();

// What the asset server answers for a request path.
struct ServedAsset {
  std::string body;
  std::string content_type;
  std::optional<std::string> csp;  // pages only
};

// The entry a path names: trailing '/' dropped, percent escapes decoded, then
// the path, path + ".html", path + "/index.html", and at last "/index.html".
const Asset* resolve_asset(const AppContext& context, std::string_view path, std::string* key);

// Resolves, decompresses and, for a page, applies the policy with fresh nonces.
Result<ServedAsset, std::string> serve_asset(const AppContext& context, std::string_view path);

// Brotli decompression of one stored entry.
Result<std::string, std::string> decompress(std::span<const std::uint8_t> packed);

}  // namespace quorin::shell
