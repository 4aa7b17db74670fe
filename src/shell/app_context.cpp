/*
 * Turns compiled-in constants into the shell's configuration and answers page requests from it. A
 * request path is decoded and matched against the asset table, the entry found is decompressed on
 * each request, and an HTML page then gets its policy from the context's base policy and the
 * entry's script hashes. The context is passed as const throughout, so serving changes no shared
 * state. Failures travel as plain text in the result.
 */
#include "shell/app_context.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "core/config.hpp"
#include "shell/csp.hpp"
#include "shell/page_asset.hpp"

namespace quorin::shell {

namespace {

// Decodes in one pass, so "%2541" gives "%41" and stops there. A '%' without two hex digits after
// it stays as literal text, and '+' is not turned into a space.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string builtin_api_origin() {
  const std::string_view base = default_api_base_url();
  auto url = boost::urls::parse_uri(base);
  if (!url || url->encoded_host().empty()) return std::string(trim_trailing_slashes(base));
  std::string origin = "https://" + std::string(url->encoded_host());
  if (url->has_port()) origin += ":" + std::string(url->port());
  return origin;
}

std::string content_security_policy() {
  return fmt::format(
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
      "script-src 'self'; connect-src 'self' {}; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'",
      builtin_api_origin());
}

AppContext build_app_context() {
  AppContext context;
  context.product_name = std::string(kProductName);
  context.version = std::string(kAgentVersion);
  context.main_window = WindowDescription{.label = std::string(kMainWindowLabel),
                                          .title = "Quorin Agent",
                                          .width = 460,
                                          .height = 640,
                                          .resizable = false,
                                          .url = std::string(kMainPageUrl)};
  context.csp = content_security_policy();
  // Keys need a leading '/' and no trailing one, the form resolve_asset looks up. This key is also
  // its last fallback, so with this table each path finds an entry.
  context.assets.emplace("/index.html", Asset{kEmbeddedPage.packed, {kEmbeddedPage.script_hash}});
  return context;
}

const Asset* resolve_asset(const AppContext& context, std::string_view path, std::string* key) {
  // Decoding comes before trimming, so an escaped trailing slash ("%2F") is dropped as well.
  std::string p = percent_decode(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) p = "/index.html";
  if (p.front() != '/') p.insert(p.begin(), '/');
  // The first hit wins: "/help/" tries "/help", "/help.html", "/help/index.html", then
  // "/index.html". The returned pointer refers into the context's map and is valid only while that
  // entry lives.
  for (const std::string& candidate :
       {p, p + ".html", p + "/index.html", std::string("/index.html")}) {
    if (auto it = context.assets.find(candidate); it != context.assets.end()) {
      if (key) *key = candidate;
      return &it->second;
    }
  }
  return nullptr;
}

Result<std::string, std::string> decompress(std::span<const std::uint8_t> packed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail(std::string("brotli decoder unavailable"));
  std::string out;
  const std::uint8_t* next_in = packed.data();
  std::size_t avail_in = packed.size();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buffer[16384];
  // Each pass refills the same buffer and appends only the part written: 40,000 bytes arrive as
  // 16,384, 16,384 and 7,232.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  // All input was offered at once, so a decoder asking for more means a truncated entry and fails
  // like a damaged one.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return fail(std::string("corrupt asset"));
  return out;
}

Result<ServedAsset, std::string> serve_asset(const AppContext& context, std::string_view path) {
  std::string key;
  const Asset* asset = resolve_asset(context, path, &key);
  if (asset == nullptr) return fail(fmt::format("asset not found: {}", path));
  auto body = decompress(asset->packed);
  if (!body) return fail(body.error());
  ServedAsset served;
  // The matched key decides the type, not the request: "/" has no extension but resolves to
  // "/index.html" and is served as a page.
  if (key.ends_with(".html")) {
    auto page = prepare_page(std::move(*body), context.csp, asset->script_hashes);
    served.body = std::move(page.html);
    served.content_type = "text/html";
    served.csp = std::move(page.policy);
  } else {
    served.body = std::move(*body);
    served.content_type = "application/octet-stream";
  }
  return served;
}

}  // namespace quorin::shell
