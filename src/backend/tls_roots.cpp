/*
 * Keeps one parsed OpenSSL certificate store for the process and hands it out until its inputs
 * change. Each request builds a fresh description of those inputs, paths plus file stamps, and
 * compares it with the one saved beside the cached store. A match returns the shared store; a
 * difference parses a new one, which replaces the old only after every load succeeded. Holders of
 * an earlier store keep it alive through their shared_ptr.
 */
#include "backend/tls_roots.hpp"

#include <openssl/err.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace quorin::backend {
namespace {

// What tells a file's content has changed without reading it.
struct FileStamp {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// An empty path or a failed stat gives the default stamp with present false, so a missing file
// equals itself and a reparse follows once it appears. stat follows symbolic links, so pointing a
// link at another file changes the stamp too.
FileStamp stamp_of(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  const auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileStamp{true, st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// The system bundle OpenSSL's default paths load (SSL_CERT_FILE when set).
std::string system_bundle_path() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  return env != nullptr && *env != '\0' ? std::string(env)
                                        : std::string(X509_get_default_cert_file());
}

struct Sources {
  std::string system_path;
  FileStamp system;
  std::string system_dir;  // SSL_CERT_DIR as set (its entries are looked up lazily)
  std::string extra_path;
  FileStamp extra;
  friend bool operator==(const Sources&, const Sources&) = default;
};

Sources current_sources() {
  Sources s;
  s.system_path = system_bundle_path();
  s.system = stamp_of(s.system_path);
  if (const char* dir = std::getenv(X509_get_default_cert_dir_env())) s.system_dir = dir;
  if (auto extra = extra_ca_file()) {
    s.extra_path = extra->string();
    s.extra = stamp_of(s.extra_path);
  }
  return s;
}

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// Never destroyed: connections may still hold the store while the process
// exits, after OpenSSL's own clean-up.
struct Cache {
  std::mutex mutex;
  std::optional<Sources> sources;
  TrustStore store;
  std::uint64_t last_generation = 0;
};
Cache& cache() {
  static Cache* instance = new Cache();
  return *instance;
}

}  // namespace

std::optional<std::filesystem::path> extra_ca_file() {
  const char* value = std::getenv(std::string(kExtraCaFileVariable).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

Result<TrustStore, TrustStoreError> trust_store() {
  // The stamps are taken before the files are read: a file replaced during the parse then differs
  // from the saved stamp, and the next call parses again.
  Sources sources = current_sources();
  Cache& c = cache();
  // Held through the parse, so callers arriving meanwhile wait and can reuse its result.
  std::lock_guard lock(c.mutex);
  if (c.sources && *c.sources == sources) return c.store;

  // OpenSSL's error queue is per thread and may hold older entries, which ERR_peek_error would
  // report as the cause here.
  ERR_clear_error();
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), StoreFree{});
  if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
    const unsigned long code = ERR_peek_error();
    char text[256] = "cannot create a certificate store";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return fail(TrustStoreError{false, sources.system_path, code, text});
  }
  if (!sources.extra_path.empty() &&
      X509_STORE_load_file(store.get(), sources.extra_path.c_str()) != 1) {
    const unsigned long code = ERR_peek_error();
    char text[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return fail(TrustStoreError{true, sources.extra_path, code, text});
  }
  ERR_clear_error();
  c.store = TrustStore{std::move(store), ++c.last_generation};
  c.sources = std::move(sources);
  return c.store;
}

}  // namespace quorin::backend
