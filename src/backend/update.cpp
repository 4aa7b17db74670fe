#include "backend/update.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "backend/api_client.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/system_info.hpp"

namespace quorin::backend {
namespace {

constexpr std::string_view kTarget = "quorin_agent::updater::download";

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string os_error_text(int err) { return IoError::from_errno(err).display(); }

// The temporary file of one download: removed unless it was moved into place.
class PartialFile {
 public:
  static Result<PartialFile, int> create(const std::filesystem::path& beside) {
    std::string tmpl = beside.string() + ".part-XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return fail(errno);
    return PartialFile(fd, std::move(tmpl));
  }
  PartialFile(PartialFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
    other.path_.clear();
  }
  PartialFile& operator=(PartialFile&&) = delete;
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // 0 on success, else errno.
  int write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += static_cast<std::size_t>(n);
    }
    return 0;
  }
  // Flushes and renames over `target`; 0 on success, else errno.
  int commit(const std::filesystem::path& target) {
    if (::fsync(fd_) != 0) return errno;
    if (::fchmod(fd_, 0644) != 0) return errno;
    if (::close(std::exchange(fd_, -1)) != 0) return errno;
    if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
    path_.clear();
    return 0;
  }

 private:
  PartialFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

struct DigestCtx {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  bool init() { return ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1; }
  void update(std::span<const std::uint8_t> b) { EVP_DigestUpdate(ctx.get(), b.data(), b.size()); }
  std::string final_hex() {
    std::uint8_t md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return to_hex(std::span<const std::uint8_t>(md, len));
  }
};

}  // namespace

std::string update_channel() {
  return env_text("QUORIN_UPDATE_CHANNEL").value_or(std::string(kUpdateChannelDefault));
}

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

std::filesystem::path staging_folder() { return platform::temp_folder() / "quorin-updates"; }

std::filesystem::path staged_update_path(const std::filesystem::path& folder,
                                         std::string_view file_name) {
  return folder / std::filesystem::path(std::string(file_name));
}

Result<void, std::string> verify_sha256_hex(std::string_view expected,
                                            std::string_view actual_lower_hex) {
  bool same = expected.size() == 64 && actual_lower_hex.size() == 64;
  for (std::size_t i = 0; same && i < 64; ++i) {
    char c = expected[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    same = c == actual_lower_hex[i];
  }
  if (same) return {};
  return fail("sha256 mismatch (expected " + std::string(expected) + ", got " +
              std::string(actual_lower_hex) + ")");
}

Result<void, std::string> verify_sha256(std::span<const std::uint8_t> bytes,
                                        std::string_view expected) {
  DigestCtx digest;
  if (!digest.init()) return fail(std::string("sha256 unavailable"));
  digest.update(bytes);
  return verify_sha256_hex(expected, digest.final_hex());
}

Task<Result<UpdateCheckResponse>> check_update(const ApiConfig& config, const HttpClient& client) {
  const std::string channel = update_channel();
  co_return co_await get_update_check(client, config, kUpdatePlatform, channel);
}

Task<Result<std::filesystem::path>> download_and_stage(const HttpClient& client, std::string url,
                                                       std::string expected, std::string file_name,
                                                       DownloadOptions options) {
  co_return co_await run_blocking([&]() -> Result<std::filesystem::path> {
    const auto target = staged_update_path(options.staging_folder, file_name);
    std::optional<PartialFile> partial;
    std::optional<AgentError> failure;
    DigestCtx digest;
    std::uint64_t received = 0;
    bool oversize = false;

    const auto on_status = [&](std::uint16_t status) {
      if (status < 200 || status > 299) return SinkVerdict::Stop;
      std::error_code ec;
      std::filesystem::create_directories(options.staging_folder, ec);
      if (ec) {
        failure = AgentError::internal("create staging dir: " + os_error_text(ec.value()));
        return SinkVerdict::Stop;
      }
      auto file = PartialFile::create(target);
      if (!file) {
        failure = AgentError::internal("write staged installer: " + os_error_text(file.error()));
        return SinkVerdict::Stop;
      }
      partial.emplace(std::move(*file));
      if (!digest.init()) {
        failure = AgentError::internal("sha256 unavailable");
        return SinkVerdict::Stop;
      }
      return SinkVerdict::Continue;
    };
    const auto on_data = [&](std::span<const std::uint8_t> chunk) {
      received += chunk.size();
      if (received > kMaxInstallerBytes) {
        oversize = true;
        return SinkVerdict::Stop;
      }
      digest.update(chunk);
      if (const int err = partial->write(chunk); err != 0) {
        failure = AgentError::internal("write staged installer: " + os_error_text(err));
        return SinkVerdict::Stop;
      }
      return SinkVerdict::Continue;
    };

    HttpRequest request = api_request("GET", url);
    QUORIN_TRY_ASSIGN(auto outcome,
                      client.perform_streaming(request, options.stream, on_status, on_data));
    if (outcome.status < 200 || outcome.status > 299) {
      return fail(AgentError::backend(outcome.status, "update download failed: " + url));
    }
    if (oversize) {
      return fail(
          AgentError::internal("installer too large (" + std::to_string(received) + " bytes)"));
    }
    if (failure) return fail(std::move(*failure));
    if (auto ok = verify_sha256_hex(expected, digest.final_hex()); !ok) {
      return fail(AgentError::internal("installer sha256 mismatch: " + ok.error()));
    }
    if (const int err = partial->commit(target); err != 0) {
      return fail(AgentError::internal("write staged installer: " + os_error_text(err)));
    }
    QLOG_INFO(kTarget, "update installer staged + sha256-verified",
              log::display("path", utf8_lossy(target.string())));
    return target;
  });
}

Task<Result<std::optional<StagedUpdate>>> download_update_with(const ApiConfig& config,
                                                               DownloadOptions options) {
  QUORIN_CO_TRY_ASSIGN(auto check_client, HttpClient::plain());
  QUORIN_CO_TRY_ASSIGN(auto check, co_await check_update(config, check_client));
  if (!check.hasUpdate || !check.latestVersion || !check.downloadUrl || !check.checksumSha256) {
    co_return std::optional<StagedUpdate>();
  }
  std::string file_name = update_file_name(*check.downloadUrl);
  QUORIN_CO_TRY_ASSIGN(auto download_client, HttpClient::plain());
  auto downloading = download_and_stage(download_client, *check.downloadUrl, *check.checksumSha256,
                                        std::move(file_name), std::move(options));
  QUORIN_CO_TRY_ASSIGN(auto path, co_await std::move(downloading));
  co_return std::optional<StagedUpdate>(
      StagedUpdate{std::move(*check.latestVersion), utf8_lossy(path.string()), check.isMandatory});
}

}  // namespace quorin::backend
