// The tray menu as data: the entry keys with their ids and captions, the model
// the menu is built from, and the action behind each entry id. Nothing here
// touches the desktop; tray.hpp draws the menu, tray_runtime.hpp acts on it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/records.hpp"

namespace quorin::shell {

// Key of a menu entry (0 to 11): indexes the id table and the caption table.
using TrayItemKey = std::uint8_t;

namespace tray_key {
inline constexpr TrayItemKey kDeviceStatus = 0;
inline constexpr TrayItemKey kQuickSupport = 1;
inline constexpr TrayItemKey kPairingRequests = 2;
inline constexpr TrayItemKey kPermissions = 3;
inline constexpr TrayItemKey kActiveConnection = 4;
inline constexpr TrayItemKey kParticipants = 5;
inline constexpr TrayItemKey kScreenShare = 6;
inline constexpr TrayItemKey kSettings = 7;
inline constexpr TrayItemKey kSecurityLog = 8;
inline constexpr TrayItemKey kQuit = 9;
inline constexpr TrayItemKey kPlanTier = 10;
inline constexpr TrayItemKey kReportConnection = 11;
inline constexpr TrayItemKey kCount = 12;
}  // namespace tray_key

enum class TrayEntryKind : std::uint8_t { Item = 0, Disabled = 1, Separator = 2 };

struct TrayMenuEntry {
  std::string caption;  // empty for separators
  TrayEntryKind kind = TrayEntryKind::Item;
  TrayItemKey key = 0;  // 0 for separators
  friend bool operator==(const TrayMenuEntry&, const TrayMenuEntry&) = default;
};

enum class TrayAction : std::uint8_t {
  OpenQuickSupportWindow,
  OpenPairingRequestsWindow,
  OpenPermissionsWindow,
  OpenActiveConnectionBar,
  OpenParticipantsWindow,
  ToggleScreenShare,
  OpenSettingsWindow,
  OpenSecurityLogWindow,
  QuitApp,
  ReportConnection,
  Noop,
};

// The action's debug text: its name ("OpenSettingsWindow").
std::string_view tray_action_name(TrayAction action);

struct TrayPlan {
  backend::PlanTier tier = backend::PlanTier::Basic;
  bool stale = false;  // the tier comes from an earlier heartbeat's cache
};

struct TrayModel {
  std::optional<TrayPlan> plan;
  std::uint32_t pending_pairing_count = 0;
  bool has_active_connection = false;
  bool is_screen_sharing = false;

  // No plan, no pending request, no connection, no screen sharing.
  static TrayModel initial() { return {}; }
  // The seventeen entries of the menu, in order.
  std::vector<TrayMenuEntry> entries() const;
};

inline constexpr std::string_view kTrayStatusLine = "Service ile bağlantı yok";

// Language code ("tr", "en") to key to caption; key 10 has no caption.
using TrayLabels = std::map<std::string, std::map<TrayItemKey, std::string>, std::less<>>;
// The caption table, built once on first use and read-only afterwards.
const TrayLabels& tray_labels();

// The key's id text ("quick_support"); empty for a key outside 0 to 11.
std::string_view tray_item_id(TrayItemKey key);
// An `Item` entry for the key, captioned in Turkish, else English, else its id.
TrayMenuEntry tray_label(TrayItemKey key);
// The action behind an entry id; "device_status", "plan_tier" and unknown ids give Noop.
TrayAction tray_action_for_id(std::string_view id);
// "Temel", "Artı", "Ekip".
std::string_view plan_tier_caption(backend::PlanTier tier);

}  // namespace quorin::shell
