#include "platform/linux/store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quorin::platform::linux_impl {
namespace {

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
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

}  // namespace

AgentError io_errno() { return AgentError::io(IoError::from_errno(errno)); }

Result<void> make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(AgentError::io(IoError::from_errno(ec.value())));
  // Entries are secrets: only the owner may list or open the folder.
  if (::chmod(folder.c_str(), 0700) != 0) return fail(io_errno());
  return {};
}

Result<std::optional<SecureBuffer>> read_small_file(const std::filesystem::path& path) {
  FdCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<SecureBuffer>();
    return fail(io_errno());
  }
  SecureBuffer out;
  std::uint8_t chunk[4096];
  while (true) {
    const ssize_t got = ::read(f.fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      secure_zero(chunk, sizeof chunk);
      return fail(io_errno());
    }
    if (got == 0) break;
    out.append(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(got)));
  }
  secure_zero(chunk, sizeof chunk);
  return std::optional<SecureBuffer>(std::move(out));
}

Result<void> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::string tmpl = path.string() + ".tmp-XXXXXX";
  FdCloser f{::mkostemp(tmpl.data(), O_CLOEXEC)};
  if (f.fd < 0) return fail(io_errno());
  auto cleanup = [&] { ::unlink(tmpl.c_str()); };
  if (::fchmod(f.fd, 0600) != 0) {
    auto err = io_errno();
    cleanup();
    return fail(std::move(err));
  }
  if (auto w = write_all(f.fd, bytes); !w) {
    cleanup();
    return w;
  }
  if (::fsync(f.fd) != 0) {
    auto err = io_errno();
    cleanup();
    return fail(std::move(err));
  }
  ::close(f.fd);
  f.fd = -1;
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    auto err = io_errno();
    cleanup();
    return fail(std::move(err));
  }
  // Make the rename itself durable.
  FdCloser dir{::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

}  // namespace quorin::platform::linux_impl
