// The real agent with the real page against the test backend, under a private
// X server, driven through the page's accessibility tree: enrolment shows the
// address in three groups, a pending connection request shows the consent
// card and "İzin Ver" answers it, "Şifreyi Kaydet" with a blank field clears
// the unattended-access password; while a session runs, the controls that
// change who may connect are disabled with the reason; an identity the backend
// no longer takes is replaced, and the page shows the new address and why.
// Screenshots of the window are kept as artifacts ($QUORIN_ARTIFACT_DIR, else
// the build folder's artifacts/).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "core/json/parser.hpp"
#include "support/build_paths.hpp"
#include "support/subprocess.hpp"
#include "support/xvfb.hpp"
#include "test_backend_fixture.hpp"

namespace quorin {
namespace {

using namespace std::chrono_literals;
using testing::Subprocess;

std::filesystem::path artifact_dir() {
  const char* dir = std::getenv("QUORIN_ARTIFACT_DIR");
  std::filesystem::path path =
      dir && *dir ? std::filesystem::path(dir)
                  : std::filesystem::path(quorin::testing::build_path("artifacts"));
  std::filesystem::create_directories(path);
  return path;
}

class PageDriver {
 public:
  explicit PageDriver(Subprocess process) : process_(std::move(process)) {}
  // One command; its answer line ("OK ...", "TIMEOUT").
  std::string ask(const std::string& command, std::chrono::seconds wait) {
    process_.write_stdin(command + "\n");
    // Helpers of the session bus may write to the same output: skip their lines.
    const auto end = std::chrono::steady_clock::now() + wait + 10s;
    while (std::chrono::steady_clock::now() < end) {
      auto line = process_.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!line) break;
      if (line->starts_with("OK") || line->starts_with("TIMEOUT") || line->starts_with("ERROR")) {
        return *line;
      }
    }
    return "NO ANSWER";
  }
  Subprocess& process() { return process_; }

 private:
  Subprocess process_;
};

// The JSON bodies the backend received on `path`.
std::vector<json::Value> bodies(testing::TestBackend& backend, std::string_view path) {
  std::vector<json::Value> out;
  for (const auto& request : backend.requests(path)) {
    const json::Value* body = request.find("body");
    if (body == nullptr || !body->is_string()) continue;
    auto parsed = json::parse(body->as_string());
    if (parsed) out.push_back(std::move(*parsed));
  }
  return out;
}

std::vector<json::Value> await_bodies(testing::TestBackend& backend, std::string_view path,
                                      std::chrono::seconds wait, std::size_t count = 1) {
  const auto end = std::chrono::steady_clock::now() + wait;
  std::vector<json::Value> found;
  while (std::chrono::steady_clock::now() < end) {
    found = bodies(backend, path);
    if (found.size() >= count) return found;
    std::this_thread::sleep_for(100ms);
  }
  return found;
}

// The page's agent under the driver, on a fresh home.
std::optional<Subprocess> start_page_driver(const testing::Xvfb& x,
                                            const std::filesystem::path& home,
                                            std::map<std::string, std::string> extra_env = {}) {
  Subprocess::Options options;
  options.argv = {"dbus-run-session", "--", testing::kPython,
                  quorin::testing::source_path("tests/shell/page_driver.py"),
                  quorin::testing::build_path(QUORIN_AGENT_BINARY)};
  options.env = {{"DISPLAY", x.display()},
                 {"HOME", home.string()},
                 {"XDG_CONFIG_HOME", (home / "config").string()},
                 {"NO_COLOR", "1"},
                 {"QUORIN_LOG", "info"},
                 {"QUORIN_SITE_URL", "https://127.0.0.1:9"},
                 {"GTK_A11Y", "atspi"}};
  options.env.merge(extra_env);
  options.pipe_stdin = true;
  auto started = Subprocess::start(options);
  if (!started) return std::nullopt;
  return std::move(*started);
}

TEST(AgentPage, EnrolsShowsTheAddressAnswersConsentAndClearsThePassword) {
  auto x = testing::Xvfb::start();
  ASSERT_TRUE(x) << testing::Xvfb::last_error();
  auto backend = testing::TestBackend::start();
  ASSERT_TRUE(backend);
  const auto home = testing::make_temp_dir("quorin-page-home");

  Subprocess::Options options;
  options.argv = {"dbus-run-session", "--", testing::kPython,
                  quorin::testing::source_path("tests/shell/page_driver.py"),
                  quorin::testing::build_path(QUORIN_AGENT_BINARY)};
  options.env = {{"DISPLAY", x->display()},
                 {"HOME", home.string()},
                 {"XDG_CONFIG_HOME", (home / "config").string()},
                 {"NO_COLOR", "1"},
                 {"QUORIN_LOG", "info"},
                 {"QUORIN_SITE_URL", "https://127.0.0.1:9"},
                 {"GTK_A11Y", "atspi"}};
  options.pipe_stdin = true;
  auto started = Subprocess::start(options);
  ASSERT_TRUE(started);
  PageDriver page(std::move(*started));

  // Enrolment: the address the backend issued, in three groups of three.
  const std::string shown = page.ask("wait-text 40 ^[0-9]{3} [0-9]{3} [0-9]{3}$", 40s);
  ASSERT_TRUE(shown.starts_with("OK ")) << shown;
  const auto devices = json::parse(backend->control_get("/devices"));
  ASSERT_TRUE(devices.ok());
  const json::Value* all = devices->find("devices");
  ASSERT_TRUE(all && all->is_object() && all->as_object().size() == 1u);
  const std::string issued = all->as_object().front().value.find("quorin_id")->as_string();
  ASSERT_EQ(issued.size(), 9u);
  EXPECT_EQ(shown.substr(3),
            issued.substr(0, 3) + " " + issued.substr(3, 3) + " " + issued.substr(6, 3));
  // No request is pending: the consent card stays hidden.
  EXPECT_EQ(page.ask("absent 1 İzin Ver", 1s), "OK");

  // A pending request shows the card at the next poll; "İzin Ver" allows it.
  backend->configure(
      R"({"pending_consent":[{"sessionId":"sess-41","createdAt":"2026-12-16T10:00:00Z"},
                                            {"sessionId":"sess-42","createdAt":"2026-12-16T10:00:01Z"}]})");
  ASSERT_EQ(page.ask("wait-text 10 ^Birisi bu bilgisayara bağlanmak istiyor", 10s).substr(0, 2),
            "OK");
  std::this_thread::sleep_for(500ms);  // let the card paint
  const auto dir = artifact_dir();
  EXPECT_EQ(x->run_tool({"import", "-window", "root", "-crop", "460x640+0+0",
                         (dir / "shell-page-consent.png").string()}),
            0);
  backend->configure(R"({"pending_consent":[]})");
  ASSERT_EQ(page.ask("press 5 İzin Ver", 5s), "OK");
  const auto consent = await_bodies(*backend, "/api/agent/sessions/consent", 10s);
  ASSERT_EQ(consent.size(), 1u);
  EXPECT_EQ(*consent[0].find("accept"), json::Value(true));
  EXPECT_EQ(*consent[0].find("sessionId"), json::Value("sess-41"));  // the first one offered
  EXPECT_EQ(page.ask("absent 5 İzin Ver", 5s), "OK");                // the card hides

  // A blank password field clears the password: {"password": null}.
  ASSERT_EQ(page.ask("press 5 Şifreyi Kaydet", 5s), "OK");
  const auto cleared = await_bodies(*backend, "/api/agent/devices/unattended-password", 10s);
  ASSERT_EQ(cleared.size(), 1u);
  ASSERT_NE(cleared[0].find("password"), nullptr);
  EXPECT_TRUE(cleared[0].find("password")->is_null());
  EXPECT_EQ(page.ask("wait-text 5 ^Şifre kaldırıldı \\(onaylı mod\\)\\.$", 5s).substr(0, 2), "OK");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(x->run_tool({"import", "-window", "root", "-crop", "460x640+0+0",
                         (dir / "shell-page-final.png").string()}),
            0);

  page.process().write_stdin("quit\n");
  EXPECT_TRUE(page.process().wait(15s).has_value());
}

TEST(AgentPage, ConsentCardAnswersTheRequestItShowsAndShowsAReplacement) {
  auto x = testing::Xvfb::start();
  ASSERT_TRUE(x) << testing::Xvfb::last_error();
  auto backend = testing::TestBackend::start();
  ASSERT_TRUE(backend);
  const auto home = testing::make_temp_dir("quorin-page-consent-home");
  auto started = start_page_driver(*x, home);
  ASSERT_TRUE(started);
  PageDriver page(std::move(*started));
  ASSERT_EQ(page.ask("wait-text 40 ^[0-9]{3} [0-9]{3} [0-9]{3}$", 40s).substr(0, 2), "OK");
  constexpr std::string_view kPoll = "/api/agent/sessions/pending-consent";
  constexpr std::string_view kAnswer = "/api/agent/sessions/consent";

  // The card names the request it shows.
  backend->configure(
      R"({"pending_consent":[{"sessionId":"sess-A","createdAt":"2026-12-16T10:00:00Z"}]})");
  ASSERT_EQ(page.ask("wait-text 10 ^Oturum: sess-A( ·|$)", 10s).substr(0, 2), "OK");

  // A newer request arrives first in the list between two polls: the card
  // keeps the one it shows, and its button answers that one.
  backend->configure(R"({"pending_consent":[
      {"sessionId":"sess-B","createdAt":"2026-12-16T10:00:05Z"},
      {"sessionId":"sess-A","createdAt":"2026-12-16T10:00:00Z"}]})");
  const std::size_t polls = backend->requests(kPoll).size();
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (backend->requests(kPoll).size() < polls + 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(backend->requests(kPoll).size(), polls + 2) << "the page stopped polling";
  ASSERT_EQ(page.ask("wait-text 1 ^Oturum: sess-A( ·|$)", 1s).substr(0, 2), "OK");
  ASSERT_EQ(page.ask("press 5 İzin Ver", 5s), "OK");
  auto answers = await_bodies(*backend, kAnswer, 10s, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(*answers[0].find("sessionId"), json::Value("sess-A"));
  EXPECT_EQ(*answers[0].find("accept"), json::Value(true));

  // The remaining request is shown next; when it is withdrawn and another
  // takes its place, the card says it is a new request.
  backend->configure(
      R"({"pending_consent":[{"sessionId":"sess-B","createdAt":"2026-12-16T10:00:05Z"}]})");
  ASSERT_EQ(page.ask("wait-text 10 ^Oturum: sess-B( ·|$)", 10s).substr(0, 2), "OK");
  backend->configure(
      R"({"pending_consent":[{"sessionId":"sess-C","createdAt":"2026-12-16T10:00:09Z"}]})");
  ASSERT_EQ(page.ask("wait-text 10 ^Yeni istek — Oturum: sess-C( ·|$)", 10s).substr(0, 2), "OK");
  ASSERT_EQ(page.ask("press 5 Reddet", 5s), "OK");
  answers = await_bodies(*backend, kAnswer, 10s, 2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(*answers[1].find("sessionId"), json::Value("sess-C"));
  EXPECT_EQ(*answers[1].find("accept"), json::Value(false));

  page.process().write_stdin("quit\n");
  EXPECT_TRUE(page.process().wait(15s).has_value());
}

// While a session is connecting or live the controls that change who may
// connect (the unattended-access password, the consent card's answers) are
// disabled and say why; the banner's end button stays usable, and once the
// session is over they work again.
TEST(AgentPage, AccessControlsAreDisabledWithTheReasonWhileASessionRuns) {
  auto x = testing::Xvfb::start();
  ASSERT_TRUE(x) << testing::Xvfb::last_error();
  auto backend = testing::TestBackend::start();
  ASSERT_TRUE(backend);
  const auto home = testing::make_temp_dir("quorin-page-lock-home");
  auto started = start_page_driver(*x, home, {{"QUORIN_SESSION_POLL_SECS", "1"}});
  ASSERT_TRUE(started);
  PageDriver page(std::move(*started));
  ASSERT_EQ(page.ask("wait-text 40 ^[0-9]{3} [0-9]{3} [0-9]{3}$", 40s).substr(0, 2), "OK");
  constexpr std::string_view kPassword = "/api/agent/devices/unattended-password";
  constexpr std::string_view kConsent = "/api/agent/sessions/consent";
  const std::string reason =
      "^Bu bilgisayar uzaktan görüntülenirken erişim ayarları değiştirilemez\\.$";
  const auto dir = artifact_dir();

  // Idle: a pending request on the card, every control usable, no reason shown.
  backend->configure(
      R"({"pending_consent":[{"sessionId":"sess-other","createdAt":"2026-12-16T10:00:00Z"}]})");
  ASSERT_EQ(page.ask("wait-text 10 ^Oturum: sess-other( ·|$)", 10s).substr(0, 2), "OK");
  for (std::string_view name : {"İzin Ver", "Reddet", "Şifreyi Kaydet", "@password"}) {
    EXPECT_EQ(page.ask("enabled 5 yes " + std::string(name), 5s), "OK") << name;
  }
  EXPECT_EQ(page.ask("wait-text 1 " + reason, 1s), "TIMEOUT");

  // A session the poll offers: the agent joins its room and waits for the
  // viewer's offer (Connecting), with the banner up.
  ASSERT_FALSE(backend->control_post("/signaling/sessions", "{}").empty());
  ASSERT_EQ(
      page.ask("wait-text 20 ^Bu bilgisayar şu anda uzaktan görüntüleniyor$", 20s).substr(0, 2),
      "OK");
  for (std::string_view name : {"İzin Ver", "Reddet", "Şifreyi Kaydet", "@password"}) {
    EXPECT_EQ(page.ask("enabled 5 no " + std::string(name), 5s), "OK") << name;
  }
  EXPECT_EQ(page.ask("wait-text 5 " + reason, 5s).substr(0, 2), "OK");
  EXPECT_EQ(page.ask("enabled 1 yes Bağlantıyı Sonlandır", 1s), "OK");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(x->run_tool({"import", "-window", "root", "-crop", "460x640+0+0",
                         (dir / "shell-page-session-lock.png").string()}),
            0);
  // A press on a disabled control does nothing.
  EXPECT_EQ(page.ask("press 2 Şifreyi Kaydet", 2s), "TIMEOUT");
  EXPECT_EQ(page.ask("press 2 İzin Ver", 2s), "TIMEOUT");
  EXPECT_TRUE(backend->requests(kPassword).empty());
  EXPECT_TRUE(backend->requests(kConsent).empty());

  // The local user ends the session: the controls work again.
  ASSERT_EQ(page.ask("press 5 Bağlantıyı Sonlandır", 5s), "OK");
  EXPECT_EQ(page.ask("absent 15 Bağlantıyı Sonlandır", 15s), "OK");
  for (std::string_view name : {"İzin Ver", "Reddet", "Şifreyi Kaydet", "@password"}) {
    EXPECT_EQ(page.ask("enabled 5 yes " + std::string(name), 5s), "OK") << name;
  }
  EXPECT_EQ(page.ask("wait-text 1 " + reason, 1s), "TIMEOUT");
  ASSERT_EQ(page.ask("press 5 Şifreyi Kaydet", 5s), "OK");
  EXPECT_EQ(await_bodies(*backend, kPassword, 10s).size(), 1u);
  EXPECT_EQ(page.ask("wait-text 5 ^Şifre kaldırıldı \\(onaylı mod\\)\\.$", 5s).substr(0, 2), "OK");

  page.process().write_stdin("quit\n");
  EXPECT_TRUE(page.process().wait(15s).has_value());
}

// An identity the backend no longer takes is replaced only once the backend
// accepted the fresh one, and the page then shows the new address and says
// why it changed. While the backend refuses every identity (the fresh one it
// is offered too) the computer keeps its identity and the page its address.
TEST(AgentPage, AReplacedIdentityShowsTheNewAddressAndWhyItChanged) {
  auto x = testing::Xvfb::start();
  ASSERT_TRUE(x) << testing::Xvfb::last_error();
  auto backend = testing::TestBackend::start();
  ASSERT_TRUE(backend);
  const auto home = testing::make_temp_dir("quorin-page-identity-home");
  auto started = start_page_driver(*x, home, {{"QUORIN_IDENTITY_REFUSAL_SECS", "3"}});
  ASSERT_TRUE(started);
  PageDriver page(std::move(*started));
  constexpr std::string_view kAddress = "^[0-9]{3} [0-9]{3} [0-9]{3}$";
  const std::string notice =
      "^Bu bilgisayarın adresi değişti: sunucu önceki kaydı artık tanımıyor\\.";
  const std::string first = page.ask("wait-text 40 " + std::string(kAddress), 40s);
  ASSERT_TRUE(first.starts_with("OK ")) << first;
  const std::string old_address = first.substr(3);
  constexpr std::string_view kEnroll = "/api/devices/enroll";
  constexpr std::string_view kConsentPoll = "/api/agent/sessions/pending-consent";
  auto wait_for_requests = [&](std::string_view path, std::chrono::seconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (backend->requests(path).empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100ms);
    }
    return backend->requests(path).size();
  };

  // Every identity refused: one fresh enrolment is tried, and nothing changes.
  backend->control_post("/requests/clear", "{}");
  constexpr std::string_view kRefusal =
      R"({"success":false,"error":{"code":"UNKNOWN_CERT","message":"refusing every identity"}})";
  for (std::string_view path : {std::string_view("/api/agent/sessions/poll"),
                                std::string_view("/api/agent/heartbeat"), kConsentPoll}) {
    backend->override_answer(path, 401, kRefusal);
  }
  ASSERT_EQ(wait_for_requests(kEnroll, 60s), 1u) << "no fresh enrolment was tried";
  std::this_thread::sleep_for(4s);  // its trial, and the page's next look at the address
  EXPECT_EQ(backend->requests(kEnroll).size(), 1u);
  EXPECT_EQ(page.ask("wait-text 1 ^" + old_address + "$", 1s).substr(0, 2), "OK");
  EXPECT_EQ(page.ask("wait-text 4 " + notice, 4s), "TIMEOUT");

  // Accepted again; then the backend forgets the device: the fresh identity it
  // accepts replaces the old one, and the page says so.
  backend->control_post("/overrides/clear", "{}");
  backend->control_post("/requests/clear", "{}");
  ASSERT_GE(wait_for_requests(kConsentPoll, 20s), 1u);
  std::this_thread::sleep_for(500ms);  // its answer reached the agent
  backend->reset();
  const std::string told = page.ask("wait-text 90 " + notice, 90s);
  ASSERT_TRUE(told.starts_with("OK ")) << told;
  const std::string now_shown = page.ask("wait-text 5 " + std::string(kAddress), 5s);
  ASSERT_TRUE(now_shown.starts_with("OK ")) << now_shown;
  const std::string new_address = now_shown.substr(3);
  EXPECT_NE(new_address, old_address);
  const auto devices = json::parse(backend->control_get("/devices"));
  ASSERT_TRUE(devices.ok());
  const json::Value* all = devices->find("devices");
  ASSERT_TRUE(all && all->is_object() && all->as_object().size() == 1u);
  const std::string issued = all->as_object().front().value.find("quorin_id")->as_string();
  ASSERT_EQ(issued.size(), 9u);
  EXPECT_EQ(new_address,
            issued.substr(0, 3) + " " + issued.substr(3, 3) + " " + issued.substr(6, 3));
  EXPECT_EQ(backend->requests(kEnroll).size(), 1u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(x->run_tool({"import", "-window", "root", "-crop", "460x640+0+0",
                         (artifact_dir() / "shell-page-new-address.png").string()}),
            0);

  page.process().write_stdin("quit\n");
  EXPECT_TRUE(page.process().wait(15s).has_value());
}

}  // namespace
}  // namespace quorin
