#include "backend/update.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "backend/api_client.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/linux/private_folder.hpp"
#include "platform/linux/xdg_folders.hpp"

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

// A name no other file in the folder has: "{name}.part-{random}".
std::string partial_name(std::string_view name) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device random;
  std::string out(name);
  out += ".part-";
  for (int i = 0; i < 12; ++i) out += kDigits[random() & 0x0F];
  return out;
}

// The temporary file of one download, inside the checked staging folder (by its
// descriptor): removed unless it was moved into place.
class PartialFile {
 public:
  static Result<PartialFile, int> create(int folder_fd, std::string_view beside) {
    for (int attempt = 0;; ++attempt) {
      std::string name = partial_name(beside);
      const int fd = ::openat(folder_fd, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) return PartialFile(folder_fd, fd, std::move(name));
      if (errno != EEXIST || attempt == 8) return fail(errno);
    }
  }
  PartialFile(PartialFile&& other) noexcept
      : folder_fd_(other.folder_fd_),
        fd_(std::exchange(other.fd_, -1)),
        name_(std::move(other.name_)) {
    other.name_.clear();
  }
  PartialFile& operator=(PartialFile&&) = delete;
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlinkat(folder_fd_, name_.c_str(), 0);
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
  // Flushes and renames over `target` (a name in the same folder); 0 on success, else errno.
  int commit(const std::string& target) {
    if (::fsync(fd_) != 0) return errno;
    if (::fchmod(fd_, 0644) != 0) return errno;
    if (::close(std::exchange(fd_, -1)) != 0) return errno;
    if (::renameat(folder_fd_, name_.c_str(), folder_fd_, target.c_str()) != 0) return errno;
    name_.clear();
    return 0;
  }

 private:
  PartialFile(int folder_fd, int fd, std::string name)
      : folder_fd_(folder_fd), fd_(fd), name_(std::move(name)) {}
  int folder_fd_;  // owned by the caller's PrivateFolder, which outlives this
  int fd_;
  std::string name_;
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

std::filesystem::path staging_folder() {
  // No home at all: a relative path, which the stage refuses.
  return platform::linux_impl::xdg_base_folder("XDG_CACHE_HOME", ".cache").value_or(".cache") /
         "quorin" / "updates";
}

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
    std::optional<platform::linux_impl::PrivateFolder>
        folder;  // outlives `partial`, which lives in it
    std::optional<PartialFile> partial;
    std::optional<AgentError> failure;
    DigestCtx digest;
    std::uint64_t received = 0;
    bool oversize = false;

    const auto on_status = [&](std::uint16_t status) {
      if (status < 200 || status > 299) return SinkVerdict::Stop;
      auto opened =
          platform::linux_impl::PrivateFolder::open(options.staging_folder, /*create=*/true);
      if (!opened) {
        failure = AgentError::internal("create staging dir: " + opened.error());
        return SinkVerdict::Stop;
      }
      folder.emplace(std::move(*opened));
      auto file = PartialFile::create(folder->fd(), file_name);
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
    if (const int err = partial->commit(file_name); err != 0) {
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
  QUORIN_CO_TRY_ASSIGN(auto path, co_await download_and_stage(
                                      download_client, *check.downloadUrl, *check.checksumSha256,
                                      std::move(file_name), std::move(options)));
  co_return std::optional<StagedUpdate>(
      StagedUpdate{std::move(*check.latestVersion), utf8_lossy(path.string()), check.isMandatory});
}

}  // namespace quorin::backend
