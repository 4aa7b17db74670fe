// The asset server and the content-security policy that goes with each page;
// what an outside window may load itself.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "shell/app_context.hpp"
#include "shell/csp.hpp"
#include "shell/navigation_scope.hpp"
#include "shell/opener.hpp"
#include "shell/page_asset.hpp"
#include "support/build_paths.hpp"

namespace quorin::shell {
namespace {

// Reads the page in binary, so the bytes compared with the embedded copy are those on disk. A file
// that cannot be opened gives an empty string, which the stored-page test rules out first.
std::string read_page_source() {
  std::ifstream in(quorin::testing::source_path("web/index.html"), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "<script>" is 8 characters long, so start is the first byte of the script's text. The page must
// hold that bare tag, since the result of find is used unchecked.
std::string inline_script(const std::string& html) {
  const auto start = html.find("<script>") + 8;
  return html.substr(start, html.find("</script>", start) - start);
}

// Picks one directive out of the parsed policy and renders it alone, so a test can compare its
// exact text wherever it stands in the policy. The result is empty when the policy lacks the
// directive.
std::string directive(const std::string& policy, std::string_view name) {
  for (const auto& d : parse_csp(policy)) {
    if (d.name == name) return render_csp({d});
  }
  return {};
}

TEST(AssetServer, EveryPathYieldsThePageWithItsPolicy) {
  const AppContext context = build_app_context();
  // "%69" is an encoded "i". Whether a path is empty, a folder, encoded or unknown, it gets the
  // page and not an error.
  for (std::string_view path : {"", "/", "/index.html", "/index", "/favicon.ico", "/a/b/",
                                "/%69ndex.html", "/nothing%20here"}) {
    auto served = serve_asset(context, path);
    ASSERT_TRUE(served.ok()) << path;
    EXPECT_EQ(served->content_type, "text/html") << path;
    EXPECT_NE(served->body.find("<title>Quorin Agent</title>"), std::string::npos) << path;
    ASSERT_TRUE(served->csp.has_value()) << path;
  }
}

TEST(AssetServer, StoredPageIsTheBuiltSourceCompressed) {
  const std::string source = read_page_source();
  ASSERT_FALSE(source.empty());
  auto page = decompress(kEmbeddedPage.packed);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(*page, source);
  EXPECT_EQ(kEmbeddedPage.size, source.size());
  // A page stored uncompressed would pass the round trip above if its decoder allowed it; this
  // bound shows that packing gains at least half.
  EXPECT_LT(kEmbeddedPage.packed.size(), source.size() / 2);
  // The hash is the build's, over every byte of the one inline script.
  EXPECT_EQ(kEmbeddedPage.script_hash, script_hash_source(inline_script(source)));
  // A SHA-256 digest is 32 bytes, 44 characters in base64; with the 7 of "sha256-" and the two
  // single quotes that makes 53.
  EXPECT_EQ(kEmbeddedPage.script_hash.size(), 53u);
}

TEST(ContentSecurityPolicy, TwoServesDifferInTheirNonceOnly) {
  const AppContext context = build_app_context();
  auto first = serve_asset(context, "/index.html");
  auto second = serve_asset(context, "/index.html");
  ASSERT_TRUE(first.ok() && second.ok());
  const std::string hash(kEmbeddedPage.script_hash);
  const std::string origin = builtin_api_origin();

  // Equal nonces would collapse into one entry, so a final size of 2 shows that the serves differ.
  std::set<std::string> nonces;
  for (const auto* served : {&*first, &*second}) {
    const std::string& csp = *served->csp;
    EXPECT_EQ(directive(csp, "default-src"), "default-src 'self'");
    EXPECT_EQ(directive(csp, "img-src"), "img-src 'self' data:");
    EXPECT_EQ(directive(csp, "connect-src"), "connect-src 'self' " + origin);
    // There is no 'unsafe-inline' here, so the page's inline script runs only because its hash is
    // listed.
    EXPECT_EQ(directive(csp, "script-src"), "script-src 'self' " + hash);
    const std::string style = directive(csp, "style-src");
    const std::string prefix = "style-src 'self' 'unsafe-inline' 'nonce-";
    ASSERT_TRUE(style.starts_with(prefix)) << style;
    // Cuts off the prefix and the closing quote: "... 'nonce-123'" gives "123". The prefix is
    // asserted first because substr throws when the start lies beyond the end.
    const std::string nonce = style.substr(prefix.size(), style.size() - prefix.size() - 1);
    EXPECT_FALSE(nonce.empty());
    // Digits only also means a single nonce: a second one would leave a quote and a space in this
    // string.
    EXPECT_TRUE(
        std::all_of(nonce.begin(), nonce.end(), [](char c) { return c >= '0' && c <= '9'; }));
    // The style element carries the same nonce; no placeholder is left.
    EXPECT_NE(served->body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
    EXPECT_EQ(served->body.find(kStyleNoncePlaceholder), std::string::npos);
    nonces.insert(nonce);
  }
  EXPECT_EQ(nonces.size(), 2u);
}

TEST(ContentSecurityPolicy, ConnectSrcNamesTheBuiltInOriginWhateverTheEnvironment) {
  ::setenv("QUORIN_API_BASE_URL", "https://127.0.0.1:9/", 1);
  // The variable is set around this call alone, so later tests in the process do not see it. The
  // policy built here has no nonce or script hash yet; a served page's policy has both.
  const std::string csp = content_security_policy();
  ::unsetenv("QUORIN_API_BASE_URL");
  EXPECT_EQ(directive(csp, "connect-src"), "connect-src 'self' https://api.quorin.app");
  EXPECT_EQ(csp,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self'; connect-src 'self' https://api.quorin.app; base-uri 'none'; "
            "form-action 'none'; frame-ancestors 'none'");
}

TEST(ContentSecurityPolicy, NoBaseNoFormTargetAndNoFramingOnEveryServe) {
  const AppContext context = build_app_context();
  auto served = serve_asset(context, "/index.html");
  ASSERT_TRUE(served);
  ASSERT_TRUE(served->csp.has_value());
  // These three directives do not fall back to default-src, so each has to be named in the policy
  // to have an effect.
  EXPECT_EQ(directive(*served->csp, "base-uri"), "base-uri 'none'");
  EXPECT_EQ(directive(*served->csp, "form-action"), "form-action 'none'");
  EXPECT_EQ(directive(*served->csp, "frame-ancestors"), "frame-ancestors 'none'");
}

TEST(ContentSecurityPolicy, SourcesAreAddedOnlyWhereGainedWithSelfFirst) {
  const std::array<std::string_view, 1> hashes = {"'sha256-H'"};
  // The generator counts up before it returns, so the two placeholders get 42 and 43 in page
  // order, one nonce each. Both then appear in style-src. The script hash goes to script-src after
  // the source already there, while img-src and frame-src gain nothing and so get no 'self'
  // either.
  std::uint64_t next = 41;
  auto page = prepare_page(
      "<style nonce=\"__QUORIN_STYLE_NONCE__\"></style><b nonce=\"__QUORIN_STYLE_NONCE__\">",
      "img-src data:;  script-src https://x ; style-src ;frame-src 'none'", hashes,
      [&] { return ++next; });
  EXPECT_EQ(page.html, "<style nonce=\"42\"></style><b nonce=\"43\">");
  EXPECT_EQ(page.policy,
            "img-src data:; script-src https://x 'self' 'sha256-H'; "
            "style-src 'self' 'nonce-42' 'nonce-43'; frame-src 'none'");
}

TEST(OpenScope, OnlyWebMailAndPhoneAddressesOpen) {
  struct Case {
    std::string_view text;
    bool allowed;
  };
  const Case cases[] = {
      {"https://quorin.app", true},
      {"http://example.org/x", true},
      {"mailto:help@quorin.app", true},
      {"tel:+905551112233", false},  // '+' is no word char
      {"tel:05551112233", true},
      {"tel:1", false},
      {"file:///etc/passwd", false},
      {"/usr/bin/xterm", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"https://a", false},
      {"ftp://example.org", false},
      {"HTTPS://quorin.app", false},
      {" https://quorin.app", false},
      {"https://ab\n", true},  // one word character, then one more on the line
      {"https://a\nb", false},
      {"tel:1\r2", false},
      {"mailto:a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(open_request_in_scope(c.text), c.allowed) << c.text;
}

TEST(OpenScope, LongTextsAreScannedWithoutRecursionAndCappedInLength) {
  // A regex engine recursed once per character here and overflowed the stack.
  std::string url = "https://quorin.app/";
  // Fills the address to exactly the limit, which is still accepted; the one character added
  // afterwards tips it over.
  url.resize(kMaxOpenRequestLength, 'a');
  EXPECT_TRUE(open_request_in_scope(url));
  url.push_back('a');
  EXPECT_FALSE(open_request_in_scope(url));
  std::string huge = "https://quorin.app/?q=";
  huge.resize(100 * 1024, 'x');
  EXPECT_FALSE(open_request_in_scope(huge));
}

TEST(OpenScope, MailAddressesKeepOnlySubjectAndBody) {
  // Field names are matched without regard to case but keep their spelling, and the kept fields
  // stay in order. Empty pieces between "&" and the fragment are dropped, a name without a value
  // stays, and the "?" goes when no field is left.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"mailto:help@quorin.app", "mailto:help@quorin.app"},
      {"mailto:help@quorin.app?subject=Hi%20there&body=Text",
       "mailto:help@quorin.app?subject=Hi%20there&body=Text"},
      {"mailto:help@quorin.app?cc=a@evil.example&subject=Hi&bcc=b@evil.example&body=B"
       "&attach=/etc/passwd",
       "mailto:help@quorin.app?subject=Hi&body=B"},
      {"mailto:help@quorin.app?to=c@evil.example", "mailto:help@quorin.app"},
      {"mailto:help@quorin.app?Subject=S&BODY=b&attachment=x#frag",
       "mailto:help@quorin.app?Subject=S&BODY=b"},
      {"mailto:help@quorin.app?&&subject", "mailto:help@quorin.app?subject"},
      // Other schemes keep their queries.
      {"https://quorin.app/?cc=1&attach=2", "https://quorin.app/?cc=1&attach=2"},
      {"tel:0555?x=1", "tel:0555?x=1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(without_extra_mailto_fields(in), out) << in;
}

TEST(NavigationScope, OriginsCompareSchemeHostAndPort) {
  // Scheme and host are lower-cased and the scheme's default port is dropped, 443 for https and 80
  // for http. A blob address takes the origin of the web address inside it, one level deep only; a
  // quorin address has an origin itself but gives none inside a blob. Addresses without an origin
  // yield nullopt.
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases = {
      {"https://quorin.app/connect?id=1", "https://quorin.app"},
      {"HTTPS://Quorin.APP:443/x", "https://quorin.app"},
      {"https://quorin.app:8443/", "https://quorin.app:8443"},
      {"http://127.0.0.1:80/a", "http://127.0.0.1"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"blob:https://quorin.app/2a4c-11", "https://quorin.app"},
      {"quorin://localhost/index.html", "quorin://localhost"},
      {"data:text/html,<b>x</b>", std::nullopt},
      {"about:blank", std::nullopt},
      {"file:///home/u/x.html", std::nullopt},
      {"blob:null/2a4c", std::nullopt},
      {"blob:blob:https://quorin.app/1", std::nullopt},
      {"blob:quorin://localhost/1", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(url_origin(url), origin) << url;
}

TEST(NavigationScope, AWindowLoadsItsAddressItsOriginAndEmptyFramesOnly) {
  const std::string_view site = "https://quorin.app/connect?id=123456789";
  struct Case {
    std::string_view address;
    std::string_view target;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {site, site, true},
      {site, "https://quorin.app/", true},
      {site, "https://QUORIN.app:443/session/9", true},
      {site, "about:blank", true},
      {site, "about:srcdoc", true},
      {site, "blob:https://quorin.app/77", true},
      {site, "https://quorin.app.evil.example/", false},
      {site, "http://quorin.app/", false},
      {site, "https://quorin.app:8443/", false},
      {site, "https://api.quorin.app/", false},
      {site, "data:text/html,x", false},
      {site, "file:///etc/passwd", false},
      {site, "mailto:help@quorin.app", false},
      {site, "", false},
      {"data:text/html,<title>a</title>", "data:text/html,<title>a</title>", true},
      {"data:text/html,<title>a</title>", "data:text/html,<title>b</title>", false},
      {"", "https://quorin.app/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(navigation_in_scope(c.address, c.target), c.allowed)
        << c.address << " -> " << c.target;
  }
}

}  // namespace
}  // namespace quorin::shell
