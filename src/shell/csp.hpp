// The content-security policy that goes with every serve of a page: the
// configured policy, the page's build-time script hashes and a fresh nonce for
// each nonce placeholder the page carries.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::shell {

// The tokens a page writes where a fresh nonce belongs (its style element's
// nonce attribute); replaced on every serve.
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUORIN_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__QUORIN_SCRIPT_NONCE__";

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

// Splits at ';', trims, first word the name, the others the sources; empty
// directives are dropped.
std::vector<CspDirective> parse_csp(std::string_view policy);
// Directives joined by "; ", name and sources by single blanks.
std::string render_csp(const std::vector<CspDirective>& directives);

// Appends `extra` to the directive `name` (made when missing). A directive that
// gains a source and lacks 'self' gets it first.
void add_sources(std::vector<CspDirective>& directives, std::string_view name,
                 const std::vector<std::string>& extra);

// 64 random bits from the system's random source.
using NonceSource = std::function<std::uint64_t()>;
std::uint64_t system_nonce();

struct PreparedPage {
  std::string html;
  std::string policy;
};

// Replaces every nonce placeholder with a fresh decimal nonce (one per
// occurrence) and builds the policy: script-src gains the script nonces, then
// the hashes; style-src the style nonces.
PreparedPage prepare_page(std::string html, std::string_view policy,
                          std::span<const std::string_view> script_hashes,
                          const NonceSource& nonce = system_nonce);

// "'sha256-<base64>'" of `script` (what the build computes for the page).
std::string script_hash_source(std::string_view script);

}  // namespace quorin::shell
