// The notification-area icon with its menu (libayatana-appindicator3, which
// falls back to an XEmbed icon when no StatusNotifier host runs). Built from
// the initial model; update() redraws it for a new model (a session starting
// or ending), so the person at the computer sees that it is being viewed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/result.hpp"
#include "shell/tray_model.hpp"
#include "shell/tray_runtime.hpp"

namespace quorin::shell {

inline constexpr std::string_view kTrayId = "quorin-tray";
inline constexpr std::string_view kTrayTooltip = "Quorin Agent";
// The icon's title while a session is connecting or live.
inline constexpr std::string_view kTrayViewedTitle =
    "Quorin Agent — Bu bilgisayar şu anda uzaktan görüntüleniyor";

// An icon picture: width × height pixels of 8-bit RGBA, rows without padding.
struct TrayIconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

// The installed tray. Keep it for the whole run: destroying it removes the icon.
class InstalledTray {
 public:
  struct Impl;
  explicit InstalledTray(std::unique_ptr<Impl> impl);
  InstalledTray(InstalledTray&&) noexcept;
  InstalledTray& operator=(InstalledTray&&) noexcept;
  ~InstalledTray();

  // Main thread only. Gives every entry the caption and enabled state of
  // `model` (the entries keep their places; separators stay) and the icon
  // the viewed title while the model has an active connection.
  void update(const TrayModel& model);

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds the menu from `model` and shows the icon (the application's icon when
// given, else none). Call on the GTK main thread after gtk_init_check; menu
// events arrive there and go to on_tray_menu_event. The error is the text the
// caller logs with "tray install failed (continuing without tray)".
Result<InstalledTray, std::string> install_tray(const TrayModel& model, TrayCallbacks callbacks,
                                                std::optional<TrayIconImage> icon = std::nullopt);

}  // namespace quorin::shell
