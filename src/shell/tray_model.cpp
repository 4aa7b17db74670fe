/*
 * Turns a TrayModel into menu entries and an entry's id back into an action, both from one
 * constant table indexed by key. Captions pass from that table into a per-language map built on
 * first use, and tray_label picks from it with fallbacks. entries() then adjusts those labels by
 * the model's count and flags. Nothing is kept between calls except the caption map, so equal
 * models give equal entries.
 */
#include "shell/tray_model.hpp"

#include <array>

namespace quorin::shell {
namespace {

struct KeyRow {
  std::string_view id;
  std::string_view tr;  // empty: no caption
  std::string_view en;
  TrayAction action;
};

// Rows must stand in the order of the tray_key constants, because captions and ids are fetched by
// index. Two swapped rows would still compile, but each key would then show the other's caption
// and trigger the other's action.
constexpr std::array<KeyRow, tray_key::kCount> kKeys{{
    {"device_status", "Cihaz Durumu", "Device Status", TrayAction::Noop},
    {"quick_support", "Hızlı Destek Kodu", "Quick Support Code",
     TrayAction::OpenQuickSupportWindow},
    {"pairing_requests", "Bağlantı İstekleri", "Pairing Requests",
     TrayAction::OpenPairingRequestsWindow},
    {"permissions", "İzinler", "Permissions", TrayAction::OpenPermissionsWindow},
    {"active_connection", "Aktif Bağlantı", "Active Connection",
     TrayAction::OpenActiveConnectionBar},
    {"participants", "Katılımcılar", "Participants", TrayAction::OpenParticipantsWindow},
    {"screen_share", "Ekran Paylaşımı", "Screen Sharing", TrayAction::ToggleScreenShare},
    {"settings", "Ayarlar", "Settings", TrayAction::OpenSettingsWindow},
    {"security_log", "Güvenlik Bildirimleri", "Security Notifications",
     TrayAction::OpenSecurityLogWindow},
    {"quit", "Çıkış", "Quit", TrayAction::QuitApp},
    {"plan_tier", "", "", TrayAction::Noop},
    {"report_connection", "Bağlantıyı bildir", "Report Connection", TrayAction::ReportConnection},
}};

// The returned view points into `labels`, which must outlive it; the static table from
// tray_labels() does. A missing language, an empty language table and a missing key all give
// nullopt, so the caller needs one test to move on to its next fallback.
std::optional<std::string_view> caption_in(const TrayLabels& labels, std::string_view language,
                                           TrayItemKey key) {
  const auto table = labels.find(language);
  if (table == labels.end() || table->second.empty()) return std::nullopt;
  const auto caption = table->second.find(key);
  if (caption == table->second.end()) return std::nullopt;
  return caption->second;
}

TrayMenuEntry separator() { return TrayMenuEntry{"", TrayEntryKind::Separator, 0}; }

TrayMenuEntry with_kind(TrayMenuEntry entry, TrayEntryKind kind) {
  entry.kind = kind;
  return entry;
}

// No plan gives "Plan: —", a fresh Team plan "Plan: Ekip", and a stale one "Plan: Ekip
// (önbellek)".
std::string plan_line(const std::optional<TrayPlan>& plan) {
  constexpr std::string_view kWord = "Plan";
  std::string line(kWord);
  line += ": ";
  if (!plan) return line + "—";
  line += plan_tier_caption(plan->tier);
  if (plan->stale) line += " (önbellek)";
  return line;
}

}  // namespace

std::string_view tray_action_name(TrayAction action) {
  switch (action) {
    case TrayAction::OpenQuickSupportWindow:
      return "OpenQuickSupportWindow";
    case TrayAction::OpenPairingRequestsWindow:
      return "OpenPairingRequestsWindow";
    case TrayAction::OpenPermissionsWindow:
      return "OpenPermissionsWindow";
    case TrayAction::OpenActiveConnectionBar:
      return "OpenActiveConnectionBar";
    case TrayAction::OpenParticipantsWindow:
      return "OpenParticipantsWindow";
    case TrayAction::ToggleScreenShare:
      return "ToggleScreenShare";
    case TrayAction::OpenSettingsWindow:
      return "OpenSettingsWindow";
    case TrayAction::OpenSecurityLogWindow:
      return "OpenSecurityLogWindow";
    case TrayAction::QuitApp:
      return "QuitApp";
    case TrayAction::ReportConnection:
      return "ReportConnection";
    case TrayAction::Noop:
      return "Noop";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new action lacks its name.
  return "Noop";
}

const TrayLabels& tray_labels() {
  // A function-local static: filled once under the compiler's initialisation guard.
  static const TrayLabels labels = [] {
    TrayLabels built;
    auto& tr = built["tr"];
    auto& en = built["en"];
    for (TrayItemKey key = 0; key < tray_key::kCount; ++key) {
      // Empty captions are left out rather than stored, since a stored empty string would count as
      // found and stop the fallback in tray_label.
      if (!kKeys[key].tr.empty()) tr.emplace(key, std::string(kKeys[key].tr));
      if (!kKeys[key].en.empty()) en.emplace(key, std::string(kKeys[key].en));
    }
    return built;
  }();
  return labels;
}

std::string_view tray_item_id(TrayItemKey key) {
  // The bound is checked before indexing, as a key can hold up to 255 while the table has 12 rows.
  // The view refers to a string literal and stays valid for the whole run.
  return key < tray_key::kCount ? kKeys[key].id : std::string_view();
}

TrayMenuEntry tray_label(TrayItemKey key) {
  const TrayLabels& labels = tray_labels();
  // For kPlanTier both lookups miss and the caption becomes "plan_tier"; a key of 12 or more ends
  // with an empty caption.
  auto caption = caption_in(labels, "tr", key);
  if (!caption) caption = caption_in(labels, "en", key);
  if (!caption) caption = tray_item_id(key);
  return TrayMenuEntry{std::string(*caption), TrayEntryKind::Item, key};
}

// An exact, case-sensitive match against the ids that tray_item_id hands out. An empty id matches
// no row and so gives Noop.
TrayAction tray_action_for_id(std::string_view id) {
  for (const auto& row : kKeys) {
    if (row.id == id) return row.action;
  }
  return TrayAction::Noop;
}

std::string_view plan_tier_caption(backend::PlanTier tier) {
  switch (tier) {
    case backend::PlanTier::Basic:
      return "Temel";
    case backend::PlanTier::Plus:
      return "Artı";
    case backend::PlanTier::Team:
      return "Ekip";
  }
  return "Temel";
}

// The number, order and kinds of place must not depend on the model: InstalledTray::update pairs
// these entries by position with the widgets made at install. An entry added or dropped by
// condition would shift every later caption onto the wrong item, so unavailable entries are
// disabled instead of removed.
std::vector<TrayMenuEntry> TrayModel::entries() const {
  using namespace tray_key;
  const TrayEntryKind when_connected =
      has_active_connection ? TrayEntryKind::Item : TrayEntryKind::Disabled;

  TrayMenuEntry pairing = tray_label(kPairingRequests);
  // A count of 3 gives "Bağlantı İstekleri (3)"; zero leaves the caption bare.
  if (pending_pairing_count != 0) {
    pairing.caption += " (" + std::to_string(pending_pairing_count) + ")";
  }
  TrayMenuEntry screen_share = tray_label(kScreenShare);
  // The tick is part of the caption text, as the entry kinds have no checked state.
  if (is_screen_sharing) screen_share.caption = "✓ " + screen_share.caption;

  // The status and plan lines bypass tray_label and take their text from kTrayStatusLine and
  // plan_line, but still carry their keys, from which install_tray derives the item ids.
  return {
      TrayMenuEntry{std::string(kTrayStatusLine), TrayEntryKind::Disabled, kDeviceStatus},
      separator(),
      TrayMenuEntry{plan_line(plan), TrayEntryKind::Disabled, kPlanTier},
      separator(),
      tray_label(kQuickSupport),
      std::move(pairing),
      tray_label(kPermissions),
      separator(),
      with_kind(tray_label(kActiveConnection), when_connected),
      with_kind(tray_label(kParticipants), when_connected),
      std::move(screen_share),
      with_kind(tray_label(kReportConnection), when_connected),
      separator(),
      tray_label(kSettings),
      tray_label(kSecurityLog),
      separator(),
      tray_label(kQuit),
  };
}

}  // namespace quorin::shell
