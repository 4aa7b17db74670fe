#include "shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace quorin::shell {
namespace {

constexpr const char* kIconName = "quorin-tray";

// What one menu item's "activate" handler needs; freed with the item's signal.
struct ItemContext {
  std::string id;
  std::shared_ptr<const TrayCallbacks> callbacks;
};

void on_item_activate(GtkMenuItem* item, gpointer data) {
  // dbusmenu activates an item whatever its state; a greyed entry delivers nothing.
  if (!gtk_widget_is_sensitive(GTK_WIDGET(item))) return;
  const auto* context = static_cast<const ItemContext*>(data);
  on_tray_menu_event(context->id, *context->callbacks);
}

void free_item_context(gpointer data, GClosure*) { delete static_cast<ItemContext*>(data); }

// The icon as a PNG in the user's private runtime (or cache) folder, since the
// indicator takes icons by name from a theme path. The file is replaced at every
// start, atomically, so agents running side by side never see half a picture.
Result<std::filesystem::path, std::string> write_icon(const TrayIconImage& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return fail(std::string("tray icon: bad picture size"));
  }
  const std::filesystem::path folder =
      std::filesystem::path(g_get_user_runtime_dir()) / "quorin-agent";
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    return fail("tray icon: " + std::error_code(errno, std::generic_category()).message());
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
  const auto file = folder / (std::string(kIconName) + ".png");
  const auto partial = folder / (std::string(kIconName) + ".png." + std::to_string(::getpid()));
  GError* error = nullptr;
  const gboolean saved = pixbuf && gdk_pixbuf_save(pixbuf, partial.c_str(), "png", &error, nullptr);
  if (pixbuf) g_object_unref(pixbuf);
  if (!saved || ::rename(partial.c_str(), file.c_str()) != 0) {
    std::string text = "tray icon: ";
    text += error ? error->message : saved ? std::strerror(errno) : "cannot encode picture";
    g_clear_error(&error);
    ::unlink(partial.c_str());
    return fail(std::move(text));
  }
  return folder;
}

}  // namespace

struct InstalledTray::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;               // a reference of our own (sunk)
  std::vector<GtkWidget*> items;           // one per model entry, owned by the menu
  std::filesystem::path icon_folder;       // kept: the icon may serve another running agent
  GDBusConnection* session_bus = nullptr;  // null without a session bus (XEmbed fallback)

  ~Impl() {
    if (indicator) {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    }
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    if (session_bus) g_object_unref(session_bus);
  }
};

InstalledTray::InstalledTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstalledTray::InstalledTray(InstalledTray&&) noexcept = default;
InstalledTray& InstalledTray::operator=(InstalledTray&&) noexcept = default;
InstalledTray::~InstalledTray() = default;

void InstalledTray::update(const TrayModel& model) {
  const auto entries = model.entries();
  for (std::size_t i = 0; i < entries.size() && i < impl_->items.size(); ++i) {
    const TrayMenuEntry& entry = entries[i];
    if (entry.kind == TrayEntryKind::Separator) continue;
    GtkWidget* item = impl_->items[i];
    if (!GTK_IS_MENU_ITEM(item) || GTK_IS_SEPARATOR_MENU_ITEM(item)) continue;
    if (entry.caption != gtk_menu_item_get_label(GTK_MENU_ITEM(item))) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(item), entry.caption.c_str());
    }
    const bool enabled = entry.kind == TrayEntryKind::Item;
    if (gtk_widget_get_sensitive(item) != enabled) gtk_widget_set_sensitive(item, enabled);
  }
  const std::string title(model.has_active_connection ? kTrayViewedTitle : kTrayTooltip);
  app_indicator_set_title(impl_->indicator, title.c_str());
}

Result<InstalledTray, std::string> install_tray(const TrayModel& model, TrayCallbacks callbacks,
                                                std::optional<TrayIconImage> icon) {
  auto shared_callbacks = std::make_shared<const TrayCallbacks>(std::move(callbacks));
  auto tray = std::make_unique<InstalledTray::Impl>();

  tray->menu = gtk_menu_new();
  if (tray->menu == nullptr) return fail(std::string("tray menu: cannot create the menu"));
  g_object_ref_sink(tray->menu);

  for (const TrayMenuEntry& entry : model.entries()) {
    GtkWidget* item = nullptr;
    if (entry.kind == TrayEntryKind::Item || entry.kind == TrayEntryKind::Disabled) {
      item = gtk_menu_item_new_with_label(entry.caption.c_str());
      if (item == nullptr) return fail("tray menu: cannot create item " + entry.caption);
      gtk_widget_set_sensitive(item, entry.kind == TrayEntryKind::Item);
      g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                            new ItemContext{std::string(tray_item_id(entry.key)), shared_callbacks},
                            &free_item_context, GConnectFlags{});
    } else {
      item = gtk_separator_menu_item_new();
      if (item == nullptr) return fail(std::string("tray menu: cannot create a separator"));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), item);
    tray->items.push_back(item);
  }
  gtk_widget_show_all(tray->menu);

  // The indicator connects to the session bus asynchronously and, when that
  // races with its first property changes, never registers its item; with the
  // process's shared connection already open it finds it at once.
  GDBusConnection* session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (session_bus) tray->session_bus = session_bus;

  if (icon) {
    auto folder = write_icon(*icon);
    if (!folder) return fail(std::move(folder).error());
    tray->icon_folder = std::move(*folder);
    tray->indicator = app_indicator_new_with_path(std::string(kTrayId).c_str(), kIconName,
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                  tray->icon_folder.c_str());
  } else {
    tray->indicator = app_indicator_new(std::string(kTrayId).c_str(), "",
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  }
  if (tray->indicator == nullptr)
    return fail(std::string("tray icon: cannot create the indicator"));
  app_indicator_set_title(tray->indicator, std::string(kTrayTooltip).c_str());
  app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return InstalledTray(std::move(tray));
}

}  // namespace quorin::shell
