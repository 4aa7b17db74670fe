/*
 * Reads, replaces and removes small files, by name inside an already opened folder or, for
 * reading, by path. A replacement is written in full to a temporary file and then renamed over the
 * target, so readers see either the old content or the new. A missing file is an ordinary result
 * for reading and removing, not an error.
 */
#include "platform/linux/store_files.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/linux/unique_fd.hpp"

namespace quorin::platform::linux_impl {
namespace {

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  // A write may take fewer bytes than offered: if 20 of 32 are taken, the next round offers the
  // remaining 12 from offset 20.
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(io_errno());
    }
    done += static_cast<std::size_t>(put);
  }
  return {};
}

// Relies on errno from the open that produced the descriptor, so nothing that could change errno
// may run in between. An empty file gives an empty buffer, distinct from the nullopt of a missing
// one.
Result<std::optional<SecureBuffer>> read_all(UniqueFd f) {
  if (!f) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<SecureBuffer>();
    return fail(io_errno());
  }
  SecureBuffer out;
  std::uint8_t chunk[4096];
  while (true) {
    const ssize_t got = ::read(f.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The stack buffer may hold part of a secret, so it is wiped on the error path too.
      secure_zero(chunk, sizeof chunk);
      return fail(io_errno());
    }
    if (got == 0) break;
    out.append(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(got)));
  }
  secure_zero(chunk, sizeof chunk);
  return std::optional<SecureBuffer>(std::move(out));
}

// "{name}.tmp-{12 hex digits}": a name nothing else in the folder has.
std::string temporary_name(std::string_view name) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::uint8_t raw[6] = {};
  (void)RAND_bytes(raw, sizeof raw);  // a clash only makes the exclusive create try again
  std::string out(name);
  out += ".tmp-";
  for (std::uint8_t b : raw) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace

// Must be called right after the failing system call, before another one overwrites errno.
AgentError io_errno() { return AgentError::io(IoError::from_errno(errno)); }

Result<std::optional<SecureBuffer>> read_small_file(const std::filesystem::path& path) {
  return read_all(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
}

Result<std::optional<SecureBuffer>> read_entry(int folder_fd, std::string_view name) {
  const std::string entry(name);
  // With O_NOFOLLOW an entry that is a symbolic link fails with an error and is not reported as
  // missing.
  return read_all(UniqueFd(::openat(folder_fd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)));
}

Result<void> replace_entry(int folder_fd, std::string_view name,
                           std::span<const std::uint8_t> bytes) {
  std::string partial;
  UniqueFd f;
  for (int attempt = 0; !f; ++attempt) {
    partial = temporary_name(name);
    f.reset(::openat(folder_fd, partial.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only a name clash is tried again, up to nine attempts in all (0 to 8).
    if (!f && (errno != EEXIST || attempt == 8)) return fail(io_errno());
  }
  // The error arrives ready-made, so the unlink cannot disturb the errno it came from.
  const auto abandon = [&](AgentError error) {
    ::unlinkat(folder_fd, partial.c_str(), 0);
    return fail(std::move(error));
  };
  // 0600 whatever the umask.
  if (::fchmod(f.get(), 0600) != 0) return abandon(io_errno());
  if (auto w = write_all(f.get(), bytes); !w) return abandon(std::move(w).error());
  // The data must reach the disk before the rename; otherwise a crash could leave the target name
  // on an empty or partial file.
  if (::fsync(f.get()) != 0) return abandon(io_errno());
  if (const int err = f.close(); err != 0) return abandon(AgentError::io(IoError::from_errno(err)));
  const std::string target(name);
  if (::renameat(folder_fd, partial.c_str(), folder_fd, target.c_str()) != 0) {
    return abandon(io_errno());
  }
  // Make the rename itself durable.
  ::fsync(folder_fd);
  return {};
}

Result<void> remove_entry(int folder_fd, std::string_view name) {
  const std::string entry(name);
  // Removing an entry that is not there succeeds, so the call can be repeated.
  if (::unlinkat(folder_fd, entry.c_str(), 0) != 0 && errno != ENOENT) return fail(io_errno());
  return {};
}

}  // namespace quorin::platform::linux_impl
