// The update stage on Linux: a PrivateFolder, and every file operation
// relative to its descriptor (openat, renameat, linkat, unlinkat).
#include "platform/update_stage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>
#include <vector>

#include "core/error.hpp"
#include "core/sha256.hpp"
#include "platform/linux/private_folder.hpp"
#include "platform/linux/unique_fd.hpp"
#include "platform/linux/xdg_folders.hpp"

namespace quorin::platform {

using linux_impl::PrivateFolder;
using linux_impl::UniqueFd;
namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return IoError::from_errno(err).display(); }

// "{prefix}{12 hex digits}".
std::string random_name(std::string_view prefix) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device random;
  std::string out(prefix);
  for (int i = 0; i < 12; ++i) out += kDigits[random() & 0x0F];
  return out;
}

}  // namespace

fs::path update_staging_folder() {
  // No home at all: a relative path, which the stage refuses.
  return linux_impl::xdg_base_folder("XDG_CACHE_HOME", ".cache").value_or(".cache") / "quorin" /
         "updates";
}

// ---- the download's file

struct StagingFile::State {
  explicit State(PrivateFolder checked) : folder(std::move(checked)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  PrivateFolder folder;  // outlives `file`, which lives in it
  UniqueFd file;
  std::string partial;  // its temporary name; empty once moved into place
  std::string target;

  ~State() {
    file.reset();
    if (!partial.empty()) ::unlinkat(folder.fd(), partial.c_str(), 0);
  }
};

StagingFile::StagingFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
StagingFile::StagingFile(StagingFile&&) noexcept = default;
StagingFile::~StagingFile() = default;

Result<StagingFile, StagingFile::Failure> StagingFile::create(const fs::path& folder,
                                                              std::string_view file_name) {
  auto opened = PrivateFolder::open(folder, /*create=*/true);
  if (!opened) return fail(Failure{Failure::Step::Folder, std::move(opened).error()});
  auto state = std::make_unique<State>(std::move(*opened));
  state->target = std::string(file_name);
  for (int attempt = 0;; ++attempt) {
    std::string name = random_name(state->target + ".part-");
    state->file.reset(::openat(state->folder.fd(), name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (state->file) {
      state->partial = std::move(name);
      return StagingFile(std::move(state));
    }
    if (errno != EEXIST || attempt == 8) {
      return fail(Failure{Failure::Step::File, os_error(errno)});
    }
  }
}

Result<void, std::string> StagingFile::write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(state_->file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, std::string> StagingFile::commit() {
  State& s = *state_;
  if (::fsync(s.file.get()) != 0) return fail(os_error(errno));
  if (::fchmod(s.file.get(), 0644) != 0) return fail(os_error(errno));
  if (const int err = s.file.close(); err != 0) return fail(os_error(err));
  if (::renameat(s.folder.fd(), s.partial.c_str(), s.folder.fd(), s.target.c_str()) != 0) {
    return fail(os_error(errno));
  }
  s.partial.clear();
  return {};
}

// ---- the check before the installer

namespace {

// SHA-256 of an open file, as lower-case hex.
Result<std::string, std::string> sha256_of_fd(int fd) {
  Sha256 digest;
  if (!digest.ok()) return fail(std::string("sha256 unavailable"));
  std::array<std::uint8_t, 64 * 1024> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    digest.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
  }
  return digest.final_hex();
}

constexpr std::string_view kLaunchPrefix = "launch-";

// The names in the folder open as `folder_fd` that `keep` selects.
std::vector<std::string> names_in(int folder_fd, bool (*keep)(std::string_view)) {
  std::vector<std::string> names;
  UniqueFd copy(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return names;
  DIR* dir = ::fdopendir(copy.get());
  if (dir == nullptr) return names;
  copy.release();  // the stream owns it now
  while (const dirent* entry = ::readdir(dir)) {
    if (keep(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

// Removes the launch folders of earlier installs (their handlers have long
// opened their file) from the stage.
void remove_launch_folders(int folder_fd) {
  const auto launch = [](std::string_view n) { return n.starts_with(kLaunchPrefix); };
  const auto file = [](std::string_view n) { return n != "." && n != ".."; };
  for (const auto& name : names_in(folder_fd, launch)) {
    UniqueFd sub(
        ::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) continue;
    for (const auto& f : names_in(sub.get(), file)) ::unlinkat(sub.get(), f.c_str(), 0);
    ::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR);
  }
}

// A new name for the very file open as `fd`: a link in a fresh folder of the
// stage that nothing else names, so the handler opens the file that was checked
// even if the staged name is replaced after the check.
Result<fs::path, std::string> launch_link(const PrivateFolder& folder, int fd,
                                          const std::string& name) {
  remove_launch_folders(folder.fd());
  std::string sub;
  for (int attempt = 0;; ++attempt) {
    sub = random_name(kLaunchPrefix);
    if (::mkdirat(folder.fd(), sub.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 8) return fail(os_error(errno));
  }
  UniqueFd sub_fd(
      ::openat(folder.fd(), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub_fd) return fail(os_error(errno));
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int linked = ::linkat(AT_FDCWD, self.c_str(), sub_fd.get(), name.c_str(), AT_SYMLINK_FOLLOW);
  // Without /proc: the descriptor itself (needs CAP_DAC_READ_SEARCH).
  if (linked != 0) linked = ::linkat(fd, "", sub_fd.get(), name.c_str(), AT_EMPTY_PATH);
  if (linked != 0) return fail(os_error(errno));
  return folder.path() / sub / name;
}

}  // namespace

Result<fs::path, std::string> checked_staged_package(const std::string& path_text,
                                                     const fs::path& folder_path,
                                                     const StagedDigest& digest_of) {
  const std::string shown = "not a staged update: " + path_text;
  if (path_text.empty() || !fs::path(path_text).is_absolute()) return fail(shown);
  auto folder = PrivateFolder::open(folder_path, /*create=*/false);
  if (!folder) return fail(std::move(folder).error());
  std::error_code ec;
  const fs::path package = fs::canonical(fs::path(path_text), ec);
  if (ec) return fail(os_error(ec.value()));
  if (package.parent_path() != folder->path()) return fail(shown);
  const auto expected = digest_of(package);
  if (!expected) return fail(shown);

  const std::string name = package.filename().string();
  UniqueFd fd(::openat(folder->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(os_error(errno));
  struct stat info {};
  const bool usable = ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
                      info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (!usable) return fail(shown);
  QUORIN_TRY_ASSIGN(auto actual, sha256_of_fd(fd.get()));
  QUORIN_TRY_VOID(verify_sha256_hex(*expected, actual));
  return launch_link(*folder, fd.get(), name);
}

}  // namespace quorin::platform
