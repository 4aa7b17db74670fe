// Update check and download: asks the backend whether a newer agent exists for
// this platform and channel, streams the package into the staging folder while
// hashing it, and moves it into place only once its SHA-256 digest matched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/http_client.hpp"
#include "backend/records.hpp"
#include "core/config.hpp"
#include "core/runtime.hpp"
#include "core/sha256.hpp"

namespace quorin::backend {

inline constexpr std::uint64_t kMaxInstallerBytes = 314'572'800;  // 300 MiB
inline constexpr std::string_view kUpdateChannelDefault = "stable";
inline constexpr std::string_view kDefaultUpdateFileName = "quorin-update.bin";
#if defined(_WIN32)
inline constexpr std::string_view kUpdatePlatform = "windows";
#else
inline constexpr std::string_view kUpdatePlatform = "linux";
#endif

// QUORIN_UPDATE_CHANNEL when set and valid UTF-8 (empty stays empty), else "stable".
std::string update_channel();

// The last segment of `url` after '/' or '\'; "quorin-update.bin" when that is
// empty or would be read as a path of its own ("." , "..", a drive prefix).
std::string update_file_name(std::string_view url);

// The platform's staging folder (platform/update_stage.hpp): a folder of this
// user only, checked at every use.
std::filesystem::path staging_folder();
std::filesystem::path staged_update_path(const std::filesystem::path& folder,
                                         std::string_view file_name);

// The packages download_update staged and verified in this run, with their
// SHA-256 digests: install_update opens nothing else.
class StagedUpdates {
 public:
  void remember(const std::filesystem::path& canonical_path, std::string sha256_lower_hex);
  // The digest recorded for `canonical_path`, if it was staged.
  std::optional<std::string> digest_of(const std::filesystem::path& canonical_path) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::filesystem::path, std::string>> entries_;
};
StagedUpdates& staged_updates();  // the process's record

Task<Result<UpdateCheckResponse>> check_update(const ApiConfig& config, const HttpClient& client);

struct DownloadOptions {
  std::filesystem::path staging_folder;
  StreamOptions stream;
};

// Streams `url` into a temporary file beside the staged path, stops once more
// than kMaxInstallerBytes arrived, and renames the file into place only after
// the digest matched: the staged path never holds a partial package.
Task<Result<std::filesystem::path>> download_and_stage(const HttpClient& client, std::string url,
                                                       std::string expected, std::string file_name,
                                                       DownloadOptions options);

// The download_update flow: null (nullopt) when there is nothing to install.
// What it staged goes into `staged` with the digest the backend gave.
Task<Result<std::optional<StagedUpdate>>> download_update_with(const ApiConfig& config,
                                                               DownloadOptions options,
                                                               StagedUpdates& staged);

}  // namespace quorin::backend
