// Bodies of the commands that act outside the agent's own window: the
// unattended-access password on the backend, the viewer window's address, and
// the update download and installer launch. Failures are texts for the page.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/records.hpp"
#include "backend/update.hpp"
#include "core/config.hpp"
#include "core/json/read.hpp"
#include "core/runtime.hpp"
#include "platform/key_store.hpp"
#include "session/session_status.hpp"

namespace quorin::shell {

// ---- set_unattended_password
struct SetUnattendedPasswordArgs {
  std::optional<std::string> password;  // absent or null: clear
};
// Sends the text unchanged (an empty text stays ""); any 2xx answers null.
// Refused (nothing sent) while `session` is in progress (access_lock.hpp).
Task<Result<void, std::string>> set_unattended_password(session::SessionStatus session,
                                                        SetUnattendedPasswordArgs args);
Task<Result<void, std::string>> set_unattended_password_with(const ApiConfig& config,
                                                             platform::SecureStore& store,
                                                             SetUnattendedPasswordArgs args);

// ---- open_viewer (the window itself belongs to the shell)
struct OpenViewerArgs {
  std::optional<std::string> quorinId;
};
inline constexpr std::string_view kViewerWindowLabel = "viewer";
inline constexpr std::string_view kViewerWindowTitle = "Quorin — Bağlan";
inline constexpr int kViewerWindowWidth = 1280;
inline constexpr int kViewerWindowHeight = 800;

// `site_url` without its trailing "/"s, "/connect", and "?id={address}" when an
// address is given and not empty (inserted as it is), parsed as a URL: what a
// query cannot hold is percent-encoded (a blank becomes %20) and a "#" starts
// the fragment. Failure: "bad viewer url: {}".
Result<std::string, std::string> viewer_url(std::string_view site_url,
                                            const std::optional<std::string>& quorin_id);

// ---- download_update / install_update
// Opens a file with the system's default handler; the error is its text.
using DefaultHandlerOpener = std::function<Result<void, std::string>(const std::filesystem::path&)>;
// The desktop's default handler for a local file (GIO, as xdg-open does).
Result<void, std::string> open_file_with_default_handler(const std::filesystem::path& file);

// The backend's download_update flow (it records what it staged); null when
// no update is offered. Failures are the error's display text.
Task<Result<std::optional<backend::StagedUpdate>, std::string>> download_update();

struct InstallUpdateArgs {
  std::string path;
};
// Opens `path` only when it is a package that download_update staged in this
// run inside the staging folder, still a regular file whose SHA-256 digest
// matches (the staging folder checked as this user's only); the handler gets a
// fresh link to the file that was checked (platform::checked_staged_package).
// Otherwise, and when opening fails, "could not launch installer: {}".
Task<Result<void, std::string>> install_update(InstallUpdateArgs args);
Task<Result<void, std::string>> install_update_with(InstallUpdateArgs args,
                                                    std::filesystem::path staging_folder,
                                                    const backend::StagedUpdates& staged,
                                                    DefaultHandlerOpener open);

}  // namespace quorin::shell

template <>
struct quorin::json::Record<quorin::shell::SetUnattendedPasswordArgs> {
  static constexpr std::string_view description = "struct SetUnattendedPasswordArgs";
  static constexpr auto fields =
      std::make_tuple(optional("password", &quorin::shell::SetUnattendedPasswordArgs::password));
};
template <>
struct quorin::json::Record<quorin::shell::OpenViewerArgs> {
  static constexpr std::string_view description = "struct OpenViewerArgs";
  static constexpr auto fields =
      std::make_tuple(optional("quorinId", &quorin::shell::OpenViewerArgs::quorinId));
};
template <>
struct quorin::json::Record<quorin::shell::InstallUpdateArgs> {
  static constexpr std::string_view description = "struct InstallUpdateArgs";
  static constexpr auto fields =
      std::make_tuple(required("path", &quorin::shell::InstallUpdateArgs::path));
};
