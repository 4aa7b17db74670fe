#include "shell/commands/device_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <memory>
#include <random>

#include "backend/api_client.hpp"
#include "core/log.hpp"
#include "core/secure_buffer.hpp"
#include "core/utf8.hpp"
#include "platform/linux/private_folder.hpp"
#include "shell/commands/access_lock.hpp"

namespace quorin::shell {
namespace fs = std::filesystem;

// ---- set_unattended_password

Task<Result<void, std::string>> set_unattended_password_with(const ApiConfig& config,
                                                             platform::SecureStore& store,
                                                             SetUnattendedPasswordArgs args) {
  auto sent = co_await backend::send_unattended_password(config, store, args.password);
  if (args.password) secure_zero(args.password->data(), args.password->size());
  if (!sent) co_return fail(sent.error().display());
  co_return Result<void, std::string>();
}

Task<Result<void, std::string>> set_unattended_password(session::SessionStatus session,
                                                        SetUnattendedPasswordArgs args) {
  if (auto allowed = check_access_change("set_unattended_password", session); !allowed) {
    if (args.password) secure_zero(args.password->data(), args.password->size());
    co_return allowed;
  }
  const ApiConfig config = load_api_config();
  auto store = platform::open_key_store();
  co_return co_await set_unattended_password_with(config, *store, std::move(args));
}

// ---- open_viewer

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

enum class UrlPart { Path, Query, Fragment };

// The characters a browser percent-encodes in each part of a URL (C0 controls,
// blanks and non-ASCII bytes everywhere, plus a few per part); a "%" that starts
// no escape is encoded too, so the result always parses.
bool needs_encoding(unsigned char c, UrlPart part) {
  if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>') return true;
  switch (part) {
    case UrlPart::Path:
      return c == '`' || c == '{' || c == '}';
    case UrlPart::Query:
      return c == '\'';
    case UrlPart::Fragment:
      return c == '`' || c == '#';
  }
  return false;
}

void append_encoded(std::string& out, std::string_view text, UrlPart part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool stray_percent =
        c == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]));
    if (needs_encoding(c, part) || stray_percent) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Parses `raw` the way a browser's address parser does for an absolute URL,
// giving its serialisation or the parser's description of the error.
Result<std::string, std::string> parse_absolute_url(std::string_view raw) {
  // Leading and trailing controls and blanks go; tabs and line breaks anywhere go.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  std::copy_if(raw.begin(), raw.end(), std::back_inserter(text),
               [](char c) { return c != '\t' && c != '\n' && c != '\r'; });

  std::size_t colon = 0;
  if (text.empty() || !is_alpha(text[0])) return fail(std::string("relative URL without a base"));
  while (colon < text.size() &&
         (is_alpha(text[colon]) || (text[colon] >= '0' && text[colon] <= '9') ||
          text[colon] == '+' || text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon >= text.size() || text[colon] != ':') {
    return fail(std::string("relative URL without a base"));
  }
  std::string scheme = text.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  std::string_view rest = std::string_view(text).substr(colon + 1);

  std::string out = scheme + ":";
  if (rest.starts_with("//")) {
    const std::size_t end = rest.find_first_of("/?#", 2);
    const std::string_view authority = rest.substr(0, end);
    const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
    if (special && authority.size() <= 2) return fail(std::string("empty host"));
    out += authority;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const std::size_t hash = rest.find('#');
  const std::string_view before_fragment = rest.substr(0, hash);
  const std::size_t question = before_fragment.find('?');
  append_encoded(out, before_fragment.substr(0, question), UrlPart::Path);
  if (question != std::string_view::npos) {
    out += '?';
    append_encoded(out, before_fragment.substr(question + 1), UrlPart::Query);
  }
  if (hash != std::string_view::npos) {
    out += '#';
    append_encoded(out, rest.substr(hash + 1), UrlPart::Fragment);
  }

  auto parsed = boost::urls::parse_uri(out);
  if (!parsed) return fail(parsed.error().message());
  return std::string(parsed->buffer());
}

}  // namespace

Result<std::string, std::string> viewer_url(std::string_view site_url,
                                            const std::optional<std::string>& quorin_id) {
  while (!site_url.empty() && site_url.back() == '/') site_url.remove_suffix(1);
  std::string raw(site_url);
  raw += "/connect";
  if (quorin_id && !quorin_id->empty()) {
    raw += "?id=";
    raw += *quorin_id;
  }
  auto parsed = parse_absolute_url(raw);
  if (!parsed) return fail("bad viewer url: " + parsed.error());
  return std::move(*parsed);
}

// ---- download_update / install_update

void StagedUpdates::remember(const fs::path& canonical_path, std::string sha256_lower_hex) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    if (entry.first == canonical_path) {
      entry.second = std::move(sha256_lower_hex);
      return;
    }
  }
  entries_.emplace_back(canonical_path, std::move(sha256_lower_hex));
}

std::optional<std::string> StagedUpdates::digest_of(const fs::path& canonical_path) const {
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

namespace {

constexpr std::string_view kLaunchFailure = "could not launch installer: ";

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string os_error(int err) { return IoError::from_errno(err).display(); }

// SHA-256 of an open file, as lower-case hex.
Result<std::string, std::string> sha256_of_fd(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail(std::string("sha256 unavailable"));
  }
  std::array<unsigned char, 64 * 1024> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 0x0F];
  }
  return hex;
}

constexpr std::string_view kLaunchPrefix = "launch-";

// Removes the launch folders of earlier installs (their handlers have long
// opened their file) from the stage.
void remove_launch_folders(int folder_fd) {
  const int dup_fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return;
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    ::close(dup_fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::string_view(entry->d_name).starts_with(kLaunchPrefix))
      names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    const int sub =
        ::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    if (DIR* inner = ::fdopendir(sub)) {
      std::vector<std::string> files;
      while (const dirent* entry = ::readdir(inner)) {
        const std::string_view n(entry->d_name);
        if (n != "." && n != "..") files.emplace_back(n);
      }
      for (const auto& f : files) ::unlinkat(::dirfd(inner), f.c_str(), 0);
      ::closedir(inner);
    } else {
      ::close(sub);
    }
    ::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR);
  }
}

// A new name for the very file open as `fd`: a link in a fresh folder of the
// stage that nothing else names, so the handler opens the file that was checked
// even if the staged name is replaced after the check.
Result<fs::path, std::string> launch_link(const platform::linux_impl::PrivateFolder& folder, int fd,
                                          const std::string& name) {
  remove_launch_folders(folder.fd());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device random;
  std::string sub;
  for (int attempt = 0;; ++attempt) {
    sub = std::string(kLaunchPrefix);
    for (int i = 0; i < 12; ++i) sub += kDigits[random() & 0x0F];
    if (::mkdirat(folder.fd(), sub.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 8) return fail(os_error(errno));
  }
  const int sub_fd =
      ::openat(folder.fd(), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub_fd < 0) return fail(os_error(errno));
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int linked = ::linkat(AT_FDCWD, self.c_str(), sub_fd, name.c_str(), AT_SYMLINK_FOLLOW);
  // Without /proc: the descriptor itself (needs CAP_DAC_READ_SEARCH).
  if (linked != 0) linked = ::linkat(fd, "", sub_fd, name.c_str(), AT_EMPTY_PATH);
  const int err = errno;
  ::close(sub_fd);
  if (linked != 0) return fail(os_error(err));
  return folder.path() / sub / name;
}

// The staged package that `path_text` names, checked again: inside the staging
// folder (itself checked: this user's only), recorded by download_update in this
// run, a regular file of this user (no link) whose digest, read through the
// descriptor that is checked, still matches. Answers a path that names exactly
// that file.
Result<fs::path, std::string> checked_staged_package(const std::string& path_text,
                                                     const fs::path& staging_folder,
                                                     const StagedUpdates& staged) {
  const std::string shown = "not a staged update: " + path_text;
  if (path_text.empty() || !fs::path(path_text).is_absolute()) return fail(shown);
  auto folder = platform::linux_impl::PrivateFolder::open(staging_folder, /*create=*/false);
  if (!folder) return fail(std::move(folder).error());
  std::error_code ec;
  const fs::path package = fs::canonical(fs::path(path_text), ec);
  if (ec) return fail(os_error(ec.value()));
  if (package.parent_path() != folder->path()) return fail(shown);
  const auto expected = staged.digest_of(package);
  if (!expected) return fail(shown);

  const std::string name = package.filename().string();
  const int fd = ::openat(folder->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  struct stat info {};
  const bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                      info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  auto actual = usable ? sha256_of_fd(fd) : Result<std::string, std::string>(fail(shown));
  if (!actual) {
    ::close(fd);
    return fail(std::move(actual).error());
  }
  if (auto same = backend::verify_sha256_hex(*expected, *actual); !same) {
    ::close(fd);
    return fail(std::move(same).error());
  }
  auto link = launch_link(*folder, fd, name);
  ::close(fd);
  return link;
}

}  // namespace

Result<void, std::string> open_file_with_default_handler(const fs::path& file) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
  if (uri != nullptr) {
    const gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (launched) return {};
  }
  std::string text = error != nullptr ? error->message : "no default handler";
  g_clear_error(&error);
  return fail(std::move(text));
}

Task<Result<std::optional<backend::StagedUpdate>, std::string>> download_update_with(
    const ApiConfig& config, backend::DownloadOptions options, StagedUpdates& staged) {
  auto check_client = backend::HttpClient::plain();
  if (!check_client) co_return fail(check_client.error().display());
  auto check = co_await backend::check_update(config, *check_client);
  if (!check) co_return fail(check.error().display());
  if (!check->hasUpdate || !check->latestVersion || !check->downloadUrl || !check->checksumSha256) {
    co_return std::optional<backend::StagedUpdate>();
  }
  auto download_client = backend::HttpClient::plain();
  if (!download_client) co_return fail(download_client.error().display());
  const std::string digest = lower_ascii(*check->checksumSha256);
  auto path = co_await backend::download_and_stage(
      *download_client, *check->downloadUrl, *check->checksumSha256,
      backend::update_file_name(*check->downloadUrl), std::move(options));
  if (!path) co_return fail(path.error().display());
  std::error_code ec;
  const fs::path canonical = fs::canonical(*path, ec);
  // The package was verified on its way in: its digest is the one the backend gave.
  staged.remember(ec ? *path : canonical, digest);
  co_return std::optional<backend::StagedUpdate>(backend::StagedUpdate{
      std::move(*check->latestVersion), utf8_lossy(path->string()), check->isMandatory});
}

Task<Result<std::optional<backend::StagedUpdate>, std::string>> download_update() {
  const ApiConfig config = load_api_config();
  co_return co_await download_update_with(
      config, backend::DownloadOptions{backend::staging_folder(), {}}, staged_updates());
}

Task<Result<void, std::string>> install_update_with(InstallUpdateArgs args, fs::path staging_folder,
                                                    const StagedUpdates& staged,
                                                    DefaultHandlerOpener open) {
  auto package = co_await run_blocking(
      [&] { return checked_staged_package(args.path, staging_folder, staged); });
  if (!package) {
    QLOG_WARN("quorin_agent::commands", "installer refused", log::field("path", args.path),
              log::display("reason", package.error()));
    co_return fail(std::string(kLaunchFailure) + package.error());
  }
  auto opened = co_await run_blocking([&] { return open(*package); });
  if (!opened) co_return fail(std::string(kLaunchFailure) + opened.error());
  co_return Result<void, std::string>();
}

Task<Result<void, std::string>> install_update(InstallUpdateArgs args) {
  co_return co_await install_update_with(std::move(args), backend::staging_folder(),
                                         staged_updates(), &open_file_with_default_handler);
}

}  // namespace quorin::shell
