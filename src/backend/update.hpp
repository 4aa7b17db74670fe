// Update check and download: asks the backend whether a newer agent exists for
// this platform and channel, streams the package into the staging folder while
// hashing it, and moves it into place only once its SHA-256 digest matched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/http_client.hpp"
#include "backend/records.hpp"
#include "core/config.hpp"
#include "core/runtime.hpp"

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

// "$XDG_CACHE_HOME/quorin/updates" (an absolute XDG_CACHE_HOME; else ~/.cache): a folder
// of this user only, checked at every use (see PrivateFolder).
std::filesystem::path staging_folder();
std::filesystem::path staged_update_path(const std::filesystem::path& folder,
                                         std::string_view file_name);

// The digest check: `expected` must be exactly 64 characters equal to the lower-case
// hex digest ignoring ASCII case. The error text is
// "sha256 mismatch (expected {}, got {})".
Result<void, std::string> verify_sha256_hex(std::string_view expected,
                                            std::string_view actual_lower_hex);
Result<void, std::string> verify_sha256(std::span<const std::uint8_t> bytes,
                                        std::string_view expected);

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
Task<Result<std::optional<StagedUpdate>>> download_update_with(const ApiConfig& config,
                                                               DownloadOptions options);

}  // namespace quorin::backend
