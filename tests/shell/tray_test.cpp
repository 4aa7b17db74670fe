// The tray menu: the model's entries, captions and actions, what a chosen entry
// does, and the real tray read over D-Bus by a StatusNotifierWatcher stand-in.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "core/json/parser.hpp"
#include "shell/tray_model.hpp"
#include "shell/tray_runtime.hpp"
#include "support/build_paths.hpp"
#include "support/log_capture.hpp"
#include "support/subprocess.hpp"
#include "support/xvfb.hpp"

namespace quorin::shell {
namespace {

using Kind = TrayEntryKind;

// The expected menu is written out by hand rather than taken from the model. The number in each
// row is the item key, not the position: key 10 sits at index 2, for example. The next test
// addresses rows by index, so adding or moving a row here shifts the indices it uses.
std::vector<TrayMenuEntry> initial_menu() {
  return {
      {"Service ile bağlantı yok", Kind::Disabled, 0},
      {"", Kind::Separator, 0},
      {"Plan: —", Kind::Disabled, 10},
      {"", Kind::Separator, 0},
      {"Hızlı Destek Kodu", Kind::Item, 1},
      {"Bağlantı İstekleri", Kind::Item, 2},
      {"İzinler", Kind::Item, 3},
      {"", Kind::Separator, 0},
      {"Aktif Bağlantı", Kind::Disabled, 4},
      {"Katılımcılar", Kind::Disabled, 5},
      {"Ekran Paylaşımı", Kind::Item, 6},
      {"Bağlantıyı bildir", Kind::Disabled, 11},
      {"", Kind::Separator, 0},
      {"Ayarlar", Kind::Item, 7},
      {"Güvenlik Bildirimleri", Kind::Item, 8},
      {"", Kind::Separator, 0},
      {"Çıkış", Kind::Item, 9},
  };
}

TEST(TrayModel, InitialModelGivesTheFixedMenu) {
  EXPECT_EQ(TrayModel::initial().entries(), initial_menu());
}

TEST(TrayModel, ModelChangesOnlyTheirOwnEntries) {
  struct Case {
    TrayModel model;
    std::vector<std::pair<std::size_t, TrayMenuEntry>> changed;  // index in the menu
  };
  // Each model is given by position: plan, number of waiting requests, active connection, screen
  // sharing. A count of 3 puts "(3)" after the caption, while 0 leaves it bare. The flag inside
  // the plan adds "(önbellek)". An active connection changes no caption but enables three entries
  // at once.
  const std::vector<Case> cases = {
      {{std::nullopt, 3, false, false}, {{5, {"Bağlantı İstekleri (3)", Kind::Item, 2}}}},
      {{TrayPlan{backend::PlanTier::Plus, false}, 0, false, false},
       {{2, {"Plan: Artı", Kind::Disabled, 10}}}},
      {{TrayPlan{backend::PlanTier::Plus, true}, 0, false, false},
       {{2, {"Plan: Artı (önbellek)", Kind::Disabled, 10}}}},
      {{TrayPlan{backend::PlanTier::Basic, false}, 0, false, false},
       {{2, {"Plan: Temel", Kind::Disabled, 10}}}},
      {{TrayPlan{backend::PlanTier::Team, true}, 0, false, false},
       {{2, {"Plan: Ekip (önbellek)", Kind::Disabled, 10}}}},
      {{std::nullopt, 0, true, false},
       {{8, {"Aktif Bağlantı", Kind::Item, 4}},
        {9, {"Katılımcılar", Kind::Item, 5}},
        {11, {"Bağlantıyı bildir", Kind::Item, 11}}}},
      {{std::nullopt, 0, false, true}, {{10, {"✓ Ekran Paylaşımı", Kind::Item, 6}}}},
  };
  for (const auto& c : cases) {
    // Comparing the whole menu also catches an unwanted change. With a count of 3 only index 5 is
    // replaced, so the other 16 entries must still equal the initial ones.
    auto expected = initial_menu();
    for (const auto& [index, entry] : c.changed) expected[index] = entry;
    EXPECT_EQ(c.model.entries(), expected);
  }
}

TEST(TrayModel, IdsCaptionsAndActions) {
  // Each row ties a key to its id, its caption and the action that the id leads to. The menu shows
  // captions, but events carry ids.
  const std::vector<std::tuple<TrayItemKey, std::string_view, std::string_view, TrayAction>> rows =
      {
          {0, "device_status", "Cihaz Durumu", TrayAction::Noop},
          {1, "quick_support", "Hızlı Destek Kodu", TrayAction::OpenQuickSupportWindow},
          {2, "pairing_requests", "Bağlantı İstekleri", TrayAction::OpenPairingRequestsWindow},
          {3, "permissions", "İzinler", TrayAction::OpenPermissionsWindow},
          {4, "active_connection", "Aktif Bağlantı", TrayAction::OpenActiveConnectionBar},
          {5, "participants", "Katılımcılar", TrayAction::OpenParticipantsWindow},
          {6, "screen_share", "Ekran Paylaşımı", TrayAction::ToggleScreenShare},
          {7, "settings", "Ayarlar", TrayAction::OpenSettingsWindow},
          {8, "security_log", "Güvenlik Bildirimleri", TrayAction::OpenSecurityLogWindow},
          {9, "quit", "Çıkış", TrayAction::QuitApp},
          {10, "plan_tier", "plan_tier", TrayAction::Noop},  // no caption in any language
          {11, "report_connection", "Bağlantıyı bildir", TrayAction::ReportConnection},
      };
  for (const auto& [key, id, caption, action] : rows) {
    EXPECT_EQ(tray_item_id(key), id);
    // A label has kind Item even for keys 4, 5 and 11, which the initial menu shows greyed, so the
    // enabled state has to come from entries(). Key 10 has no caption and falls back to its id.
    EXPECT_EQ(tray_label(key), (TrayMenuEntry{std::string(caption), Kind::Item, key}));
    EXPECT_EQ(tray_action_for_id(id), action) << id;
  }
  EXPECT_EQ(tray_labels().at("en").at(9), "Quit");
  // Absence is tested with count, because at() would throw for a missing key.
  EXPECT_EQ(tray_labels().at("en").count(10), 0u);
  // Actions are looked up by id, not by caption: "quit" ends the application, but the English
  // caption "Quit" does nothing.
  EXPECT_EQ(tray_action_for_id("Quit"), TrayAction::Noop);
  EXPECT_EQ(tray_action_for_id(""), TrayAction::Noop);
  EXPECT_EQ(tray_action_name(TrayAction::OpenSettingsWindow), "OpenSettingsWindow");
}

TEST(TrayMenuEvents, EachEntryDoesItsOneThing) {
  quorin::testing::LogCapture logs;
  int shown = 0, quits = 0;
  const TrayCallbacks callbacks{[&] { ++shown; }, [&] { ++quits; }};

  // The first two ids are known but have no action and the last two are unknown. "QUIT" shows that
  // case matters. None of them may reach a callback or log a routing message.
  for (std::string_view id : {"device_status", "plan_tier", "no_such_entry", "QUIT"}) {
    on_tray_menu_event(id, callbacks);
  }
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(logs.count({"tray menu action routed to main window"}), 0u);

  on_tray_menu_event("settings", callbacks);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(logs.count({"DEBUG", "quorin_agent::tray_runtime",
                        "tray menu action routed to main window", "other=OpenSettingsWindow"}),
            1u);
  // These eight actions also just bring up the main window, even the screen share toggle and the
  // connection report. With the one call for "settings" the counter reaches 1 + 8 = 9.
  for (std::string_view id :
       {"quick_support", "pairing_requests", "permissions", "active_connection", "participants",
        "screen_share", "security_log", "report_connection"}) {
    on_tray_menu_event(id, callbacks);
  }
  EXPECT_EQ(shown, 9);
  EXPECT_EQ(quits, 0);

  // Quitting uses only its own callback, so the show counter stays at 9.
  on_tray_menu_event("quit", callbacks);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(shown, 9);
}

// ---- the real tray on a private session bus

struct WatcherReport {
  json::Value report;
  // This is a wait status, to be decoded with WIFEXITED and WEXITSTATUS. Check that it holds a
  // value before decoding it.
  std::optional<int> status;  // the watcher's own exit status
};

// Runs `command` on a private session bus beside the StatusNotifierWatcher
// stand-in, which clicks `clicks` in order; its report.
std::optional<WatcherReport> run_under_watcher(const std::string& display,
                                               const std::vector<std::string>& clicks,
                                               const std::vector<std::string>& command,
                                               std::map<std::string, std::string> env = {}) {
  // The first "--" ends the options of dbus-run-session, and the one added after the clicks
  // separates the watcher's options from the command. Clicks "Ayarlar" and "Çıkış" give: --click
  // Ayarlar --click Çıkış -- command.
  std::vector<std::string> argv = {"/usr/bin/dbus-run-session", "--", quorin::testing::kPython,
                                   quorin::testing::source_path("tools/test_shell/sni_watcher.py")};
  for (const auto& click : clicks) {
    argv.push_back("--click");
    argv.push_back(click);
  }
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  // These four settings replace any the caller passed under the same names. They send the tray to
  // the given X display, even on a Wayland desktop, and keep GTK from looking for an accessibility
  // bus.
  env["DISPLAY"] = display;
  env["NO_AT_BRIDGE"] = "1";
  env["GDK_BACKEND"] = "x11";
  env["GTK_A11Y"] = "none";
  auto run = quorin::testing::Subprocess::start({.argv = argv, .env = env});
  if (!run) return std::nullopt;
  std::optional<std::string> line;
  // Skips other output until a line starts with "{"; the report must therefore fit on one line.
  // The 60 seconds apply to each read, not to the whole loop.
  while ((line = run->read_line(std::chrono::seconds(60))) && line->rfind("{", 0) != 0) {
  }
  if (!line) return std::nullopt;
  auto report = json::parse(*line);
  if (!report) return std::nullopt;
  return WatcherReport{std::move(*report), run->wait(std::chrono::seconds(10))};
}

// Gives an empty string when there is no error text. Tests assert this before they look at the
// menu, because expect_menu dereferences the report's fields without checking that they exist.
std::string report_error(const json::Value& report) {
  const json::Value* error = report.find("error");
  return error && error->is_string() ? error->as_string() : std::string();
}

void expect_menu(const json::Value& report, const TrayModel& model, std::string_view title) {
  const json::Value& item = *report.find("item");
  EXPECT_EQ(item.find("Id")->as_string(), "quorin-tray");
  EXPECT_EQ(item.find("Title")->as_string(), title);
  EXPECT_EQ(item.find("Status")->as_string(), "Active");
  EXPECT_EQ(item.find("IconName")->as_string(), "quorin-tray");

  const auto& menu = report.find("menu")->as_array();
  const auto expected = model.entries();
  // The sizes must match before the loop indexes both lists. A failure here returns only from this
  // helper, and the calling test goes on.
  ASSERT_EQ(menu.size(), expected.size());
  for (std::size_t i = 0; i < menu.size(); ++i) {
    const bool separator = expected[i].kind == Kind::Separator;
    EXPECT_EQ(menu[i].find("type")->as_string(), separator ? "separator" : "standard") << i;
    // A separator is checked by its type alone, since it has no caption or enabled state to
    // compare.
    if (separator) continue;
    EXPECT_EQ(menu[i].find("label")->as_string(), expected[i].caption) << i;
    EXPECT_EQ(menu[i].find("enabled")->as_bool(), expected[i].kind == Kind::Item) << i;
  }
}

void expect_initial_menu(const json::Value& report) {
  expect_menu(report, TrayModel::initial(), "Quorin Agent");
}

// A missing, non-numeric or otherwise stored code gives no value, so comparing the result with 0
// fails instead of passing by default.
std::optional<std::uint64_t> exit_code(const json::Value& report) {
  const json::Value* code = report.find("exit_code");
  if (!code || !code->is_number() || code->as_number().kind() != json::Number::Kind::Unsigned) {
    return std::nullopt;
  }
  return code->as_number().as_u64();
}

class TrayOnTheSessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here, like a failed assertion below, keeps the test body from running, so the tests
    // can use x_ without checking it.
    if (::access("/usr/bin/dbus-run-session", X_OK) != 0) GTEST_SKIP() << "no dbus-run-session";
    x_ = quorin::testing::Xvfb::start();
    ASSERT_TRUE(x_) << quorin::testing::Xvfb::last_error();
  }
  std::unique_ptr<quorin::testing::Xvfb> x_;
};

TEST_F(TrayOnTheSessionBus, MenuReadsAsBuiltAndQuitEndsTheProcessWithZero) {
  // "Çıkış" has to be the last click because it ends the process that serves the menu.
  auto run = run_under_watcher(x_->display(), {"Aktif Bağlantı", "Ayarlar", "Çıkış"},
                               {quorin::testing::build_path(QUORIN_TRAY_PROBE)});
  ASSERT_TRUE(run) << "no report from the watcher stand-in";
  ASSERT_EQ(report_error(run->report), "");
  expect_initial_menu(run->report);
  // The greyed entry delivered nothing; "Ayarlar" brought the window up once.
  std::vector<std::string> lines;
  for (const auto& l : run->report.find("output")->as_array()) lines.push_back(l.as_string());
  // Three clicks yield a single "show_main": the greyed entry and "Çıkış" print nothing.
  EXPECT_EQ(lines, (std::vector<std::string>{"installed", "show_main"}));
  EXPECT_EQ(exit_code(run->report), 0u);
  ASSERT_TRUE(run->status);
  // Two exits are checked: the probe's own code, taken from the report, and that of the process
  // started here.
  EXPECT_TRUE(WIFEXITED(*run->status) && WEXITSTATUS(*run->status) == 0);
}

TEST_F(TrayOnTheSessionBus, AnActiveConnectionRedrawsTheMenuAndTheTitle) {
  auto run = run_under_watcher(x_->display(), {"Aktif Bağlantı", "Çıkış"},
                               {quorin::testing::build_path(QUORIN_TRAY_PROBE), "--active"});
  ASSERT_TRUE(run) << "no report from the watcher stand-in";
  ASSERT_EQ(report_error(run->report), "");
  auto active = TrayModel::initial();
  // Only this field differs from the initial model, so the bus must show indices 8, 9 and 11
  // enabled and everything else unchanged.
  active.has_active_connection = true;
  expect_menu(run->report, active, "Quorin Agent — Bu bilgisayar şu anda uzaktan görüntüleniyor");
  // "Aktif Bağlantı" is enabled now and brings the window up.
  std::vector<std::string> lines;
  for (const auto& l : run->report.find("output")->as_array()) lines.push_back(l.as_string());
  EXPECT_EQ(lines, (std::vector<std::string>{"installed", "show_main"}));
  EXPECT_EQ(exit_code(run->report), 0u);
}

// The real agent: its tray shows the same menu, an entry brings the main
// window back, and "Çıkış" ends it with exit code 0. No backend is reachable.
TEST_F(TrayOnTheSessionBus, TheAgentQuitsFromItsTrayWithZero) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/quorin-tray-agent-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path root(tmpl);
  const int closed_port = quorin::testing::free_tcp_port();
  // The home, configuration, cache, data and temporary folders all point below the new root, which
  // keeps the agent away from the real user's files. Both service addresses use the port that was
  // just found free.
  auto run = run_under_watcher(
      x_->display(), {"Ayarlar", "Çıkış"},
      {quorin::testing::build_path(QUORIN_AGENT_BINARY), "--autostart"},
      {{"HOME", (root / "home").string()},
       {"LOCALAPPDATA", (root / "local").string()},
       {"XDG_CONFIG_HOME", (root / "config").string()},
       {"XDG_CACHE_HOME", (root / "cache").string()},
       {"XDG_DATA_HOME", (root / "data").string()},
       {"TMPDIR", (root / "tmp").string()},
       {"QUORIN_API_BASE_URL", "https://127.0.0.1:" + std::to_string(closed_port)},
       {"QUORIN_SITE_URL", "https://127.0.0.1:" + std::to_string(closed_port)},
       {"QUORIN_LOG", "warn"}});
  std::error_code ec;
  // The file has to be looked for before the folder is removed. The removal in turn comes before
  // the assertions, so that a failing run leaves no folder behind.
  const bool autostart_written =
      std::filesystem::exists(root / "config" / "autostart" / "quorin-agent.desktop");
  std::filesystem::remove_all(root, ec);
  ASSERT_TRUE(run) << "no report from the watcher stand-in";
  ASSERT_EQ(report_error(run->report), "");
  expect_initial_menu(run->report);
  EXPECT_EQ(exit_code(run->report), 0u);
  EXPECT_TRUE(autostart_written);
}

}  // namespace
}  // namespace quorin::shell
