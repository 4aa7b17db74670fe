/*
 * Turns a page and the configured policy into a matching pair of HTML and header text.
 * prepare_page puts nonces into the markup, parses the policy into directives, adds the same
 * nonces and the script hashes, and renders the directives back to text. Markup and policy must be
 * served together, because a nonce from another call would not match.
 */
#include "shell/csp.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

#include "core/runtime.hpp"

namespace quorin::shell {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    // Trailing blanks leave `i` equal to `start` at the end of the text, and no empty word is
    // added.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// Replaces each occurrence of `token` with its own fresh nonce; the nonces used.
std::vector<std::string> replace_nonces(std::string& html, std::string_view token,
                                        const NonceSource& nonce) {
  std::vector<std::string> used;
  std::size_t at = 0;
  while ((at = html.find(token, at)) != std::string::npos) {
    std::string value = std::to_string(nonce());
    html.replace(at, token.size(), value);
    // The search goes on after the inserted value, so replaced text is not scanned again.
    at += value.size();
    used.push_back("'nonce-" + value + "'");
  }
  return used;
}

}  // namespace

std::vector<CspDirective> parse_csp(std::string_view policy) {
  std::vector<CspDirective> directives;
  std::size_t start = 0;
  // With "a b;c" (size 5) the pieces start at 0 and 4, then `start` becomes 6 and the loop ends. A
  // start equal to the size gives one empty piece, which is dropped.
  while (start <= policy.size()) {
    const std::size_t end = std::min(policy.find(';', start), policy.size());
    auto words = split_words(policy.substr(start, end - start));
    if (!words.empty()) {
      CspDirective d{std::move(words.front()), {}};
      d.sources.assign(std::make_move_iterator(words.begin() + 1),
                       std::make_move_iterator(words.end()));
      directives.push_back(std::move(d));
    }
    start = end + 1;
  }
  return directives;
}

std::string render_csp(const std::vector<CspDirective>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

void add_sources(std::vector<CspDirective>& directives, std::string_view name,
                 const std::vector<std::string>& extra) {
  // With nothing to add, the directive is neither changed nor created; a new one would override
  // default-src for its kind of content.
  if (extra.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(),
                         [&](const CspDirective& d) { return d.name == name; });
  if (it == directives.end()) {
    directives.push_back(CspDirective{std::string(name), {}});
    it = directives.end() - 1;
  }
  // A missing script-src that gains nonce 7 becomes "script-src 'self' 'nonce-7'".
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
    it->sources.emplace_back("'self'");
  }
  it->sources.insert(it->sources.end(), extra.begin(), extra.end());
}

std::uint64_t system_nonce() {
  std::uint64_t value = 0;
  // RAND_bytes reports success only as 1. On any other result `value` may still be 0, so it must
  // not become a nonce.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    fatal("random source failed", "RAND_bytes");
  }
  return value;
}

// Style placeholders draw their nonces before script ones, wherever they stand in the page: a
// source that counts from 1 gives one of each the values 1 and 2.
PreparedPage prepare_page(std::string html, std::string_view policy,
                          std::span<const std::string_view> script_hashes,
                          const NonceSource& nonce) {
  const auto style_nonces = replace_nonces(html, kStyleNoncePlaceholder, nonce);
  auto script_sources = replace_nonces(html, kScriptNoncePlaceholder, nonce);
  for (auto h : script_hashes) script_sources.emplace_back(h);
  auto directives = parse_csp(policy);
  add_sources(directives, "script-src", script_sources);
  add_sources(directives, "style-src", style_nonces);
  return PreparedPage{std::move(html), render_csp(directives)};
}

std::string script_hash_source(std::string_view script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  // The 32 digest bytes encode to 44 characters plus a closing NUL, which `n` does not count.
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

}  // namespace quorin::shell
