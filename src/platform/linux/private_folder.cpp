/*
 * Opens a folder by walking its real path from the root, one descriptor at a time, and checks
 * owner and mode of each folder on the way. Each step opens the next folder relative to the one
 * just checked, so renaming a path in between cannot redirect the walk. The last descriptor goes
 * into the returned PrivateFolder, and callers work through it.
 */
#include "platform/linux/private_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "core/error.hpp"

namespace quorin::platform::linux_impl {
namespace {

std::string os_text(int err) { return IoError::from_errno(err).display(); }

// Like create_directories, but what it makes is 0700 (an existing folder stays).
int make_folders(const std::filesystem::path& path) {
  std::filesystem::path so_far;
  for (const auto& part : path) {
    so_far /= part;
    // An existing name passes here even if it is a plain file; realpath or the O_DIRECTORY open
    // settles that later.
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

}  // namespace

Result<PrivateFolder, std::string> PrivateFolder::open(const std::filesystem::path& path,
                                                       bool create, const FolderRules& rules) {
  if (path.empty() || !path.is_absolute()) {
    return fail(fmt::format("{} {} is not an absolute path", rules.what, path.string()));
  }
  if (create) {
    if (const int err = make_folders(path); err != 0) return fail(os_text(err));
  }
  char resolved[PATH_MAX];
  // Links are resolved once, up front. The walk then uses O_NOFOLLOW, so a link put in place
  // afterwards makes it fail.
  if (::realpath(path.c_str(), resolved) == nullptr) return fail(os_text(errno));
  const std::filesystem::path real(resolved);

  // Walk down from "/" without following links, checking each folder through
  // the descriptor that the next step opens from.
  const uid_t me = ::geteuid();
  UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return fail(os_text(errno));
  std::filesystem::path walked("/");
  // Starts after the "/" element, which is already open. For /home/u, the rounds check "/", then
  // /home, and the third, with the iterator at the end, checks /home/u by the stricter rules.
  for (auto it = std::next(real.begin());; ++it) {
    struct stat st {};
    if (::fstat(current.get(), &st) != 0) return fail(os_text(errno));
    const bool last = it == real.end();
    if (last) {
      // Unlike the folders above it, the folder itself may not belong to root unless this process
      // runs as root.
      if (st.st_uid != me) {
        return fail(fmt::format("{} {} belongs to another user (uid {})", rules.what,
                                walked.string(), st.st_uid));
      }
      if ((st.st_mode & rules.forbidden) != 0) {
        return fail(fmt::format("{} {} is open to other users (mode {:04o})", rules.what,
                                walked.string(), st.st_mode & 07777));
      }
      return PrivateFolder(std::move(current), real);
    }
    const bool foreign_owner = st.st_uid != me && st.st_uid != 0;
    // Mode 0775 is refused, 1777 passes: in a sticky folder, other users cannot rename or remove
    // entries they do not own.
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(st.st_mode & S_ISVTX);
    if (foreign_owner || others_write) {
      return fail(fmt::format("{} {}: {} can be changed by another user", rules.what, real.string(),
                              walked.string()));
    }
    UniqueFd next(
        ::openat(current.get(), it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(os_text(errno));
    current = std::move(next);
    walked /= *it;
  }
}

}  // namespace quorin::platform::linux_impl
