/*
 * Finds, downloads and records an update package. The flow asks the backend for the current
 * channel's release, derives a local file name from its URL, and streams the body to a staging
 * file while hashing it. A matching digest lets the file be committed, and only then is its path
 * entered in the caller's record, which is guarded by a mutex. A failure at any step before that
 * leaves the record untouched.
 */
#include "backend/update.hpp"

#include "backend/api_client.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/update_stage.hpp"

namespace quorin::backend {
namespace {

constexpr std::string_view kTarget = "quorin_agent::updater::download";

// Changes A to Z only, whatever the locale, so a digest sent as "AB12" is recorded as "ab12".
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::string update_channel() {
  return env_text("QUORIN_UPDATE_CHANNEL").value_or(std::string(kUpdateChannelDefault));
}

// Both separators count on every platform: "a/b\\c.bin" gives "c.bin", and a URL ending in "/"
// gives the default name. A name such as "C:x.bin" also falls back, since Windows would resolve it
// against that drive instead of the staging folder. An embedded NUL is refused because system
// calls would end the name there.
std::string update_file_name(std::string_view url) {
  const auto cut = url.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? url : url.substr(cut + 1);
  const bool drive_prefix =
      name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (name.empty() || name == "." || name == ".." || drive_prefix ||
      name.find('\0') != std::string_view::npos) {
    return std::string(kDefaultUpdateFileName);
  }
  return std::string(name);
}

std::filesystem::path staging_folder() { return platform::update_staging_folder(); }

std::filesystem::path staged_update_path(const std::filesystem::path& folder,
                                         std::string_view file_name) {
  return folder / std::filesystem::path(std::string(file_name));
}

// Staging the same path again replaces its digest, so a path has at most one entry. Paths are
// compared as text, not looked up on disk, so callers must use the same canonical form here and in
// digest_of.
void StagedUpdates::remember(const std::filesystem::path& canonical_path,
                             std::string sha256_lower_hex) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    if (entry.first == canonical_path) {
      entry.second = std::move(sha256_lower_hex);
      return;
    }
  }
  entries_.emplace_back(canonical_path, std::move(sha256_lower_hex));
}

// Returns a copy made under the lock, so a later remember cannot change or move what the caller
// holds.
std::optional<std::string> StagedUpdates::digest_of(
    const std::filesystem::path& canonical_path) const {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) {
    if (entry.first == canonical_path) return entry.second;
  }
  return std::nullopt;
}

StagedUpdates& staged_updates() {
  static StagedUpdates record;
  return record;
}

Task<Result<UpdateCheckResponse>> check_update(const ApiConfig& config, const HttpClient& client) {
  const std::string channel = update_channel();
  co_return co_await get_update_check(client, config, kUpdatePlatform, channel);
}

Task<Result<std::filesystem::path>> download_and_stage(const HttpClient& client, std::string url,
                                                       std::string expected, std::string file_name,
                                                       DownloadOptions options) {
  // The lambda captures by reference: the parameters live in this coroutine's frame, which stays
  // suspended until the blocking work ends. The client is itself a reference, so the caller must
  // keep it alive that long.
  co_return co_await run_blocking([&]() -> Result<std::filesystem::path> {
    const auto target = staged_update_path(options.staging_folder, file_name);
    std::optional<platform::StagingFile> partial;
    std::optional<AgentError> failure;
    Sha256 digest;
    std::uint64_t received = 0;
    bool oversize = false;

    // The staging file is created only after a 2xx status, so an error reply writes nothing to
    // disk. Returning Continue also means that partial is set, which on_data relies on.
    const auto on_status = [&](std::uint16_t status) {
      if (status < 200 || status > 299) return SinkVerdict::Stop;
      auto file = platform::StagingFile::create(options.staging_folder, file_name);
      if (!file) {
        const bool folder = file.error().step == platform::StagingFile::Failure::Step::Folder;
        failure = AgentError::internal(
            (folder ? "create staging dir: " : "write staged installer: ") + file.error().text);
        return SinkVerdict::Stop;
      }
      partial.emplace(std::move(*file));
      if (!digest.ok()) {
        failure = AgentError::internal("sha256 unavailable");
        return SinkVerdict::Stop;
      }
      return SinkVerdict::Continue;
    };
    const auto on_data = [&](std::span<const std::uint8_t> chunk) {
      // Counted before hashing and writing, so the chunk that crosses the limit is not written. A
      // package of exactly 314572800 bytes still passes; one byte more stops the stream.
      received += chunk.size();
      if (received > kMaxInstallerBytes) {
        oversize = true;
        return SinkVerdict::Stop;
      }
      digest.update(chunk);
      if (auto written = partial->write(chunk); !written) {
        failure = AgentError::internal("write staged installer: " + written.error());
        return SinkVerdict::Stop;
      }
      return SinkVerdict::Continue;
    };

    HttpRequest request = api_request("GET", url);
    QUORIN_TRY_ASSIGN(auto outcome,
                      client.perform_streaming(request, options.stream, on_status, on_data));
    // A stream stopped by on_status for its status sets neither flag nor failure, so the status
    // must be tested here, before the digest of an empty body would be reported as a mismatch.
    if (outcome.status < 200 || outcome.status > 299) {
      return fail(AgentError::backend(outcome.status, "update download failed: " + url));
    }
    if (oversize) {
      return fail(
          AgentError::internal("installer too large (" + std::to_string(received) + " bytes)"));
    }
    if (failure) return fail(std::move(*failure));
    // Must come before commit, which puts the file at its final path.
    if (auto ok = verify_sha256_hex(expected, digest.final_hex()); !ok) {
      return fail(AgentError::internal("installer sha256 mismatch: " + ok.error()));
    }
    if (auto committed = partial->commit(); !committed) {
      return fail(AgentError::internal("write staged installer: " + committed.error()));
    }
    QLOG_INFO(kTarget, "update installer staged + sha256-verified",
              log::display("path", utf8_lossy(target.string())));
    return target;
  });
}

Task<Result<std::optional<StagedUpdate>>> download_update_with(const ApiConfig& config,
                                                               DownloadOptions options,
                                                               StagedUpdates& staged) {
  QUORIN_CO_TRY_ASSIGN(auto check_client, HttpClient::plain());
  QUORIN_CO_TRY_ASSIGN(auto check, co_await check_update(config, check_client));
  // A release lacking its version, URL or checksum counts as no update, not as an error; without a
  // checksum nothing could be verified.
  if (!check.hasUpdate || !check.latestVersion || !check.downloadUrl || !check.checksumSha256) {
    co_return std::optional<StagedUpdate>();
  }
  std::string file_name = update_file_name(*check.downloadUrl);
  QUORIN_CO_TRY_ASSIGN(auto download_client, HttpClient::plain());
  QUORIN_CO_TRY_ASSIGN(auto path, co_await download_and_stage(
                                      download_client, *check.downloadUrl, *check.checksumSha256,
                                      std::move(file_name), std::move(options)));
  // The error_code overload keeps a failed lookup from throwing after the package is already in
  // place; the path as staged is then recorded instead.
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  // The package was verified on its way in: its digest is the one the backend gave.
  staged.remember(ec ? path : canonical, lower_ascii(*check.checksumSha256));
  co_return std::optional<StagedUpdate>(
      StagedUpdate{std::move(*check.latestVersion), utf8_lossy(path.string()), check.isMandatory});
}

}  // namespace quorin::backend
