/*
 * Keeps each entry as an AES-256-GCM blob in a file of its own, under a key derived with HKDF from
 * a master secret and the machine identity. Every operation first opens and checks the store
 * folder, then reaches the entry's file through that open descriptor. Writing derives the key,
 * encrypts and replaces the file; reading fetches the blob before it asks for the key, so an
 * absent entry needs no master secret. Removing needs no key at all. The derived key is a local of
 * each call and is not kept between calls.
 */
#include "platform/linux/file_key_store.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/utf8.hpp"
#include "platform/linux/master_secret.hpp"
#include "platform/linux/private_folder.hpp"
#include "platform/linux/store_files.hpp"
#include "platform/linux/xdg_folders.hpp"

namespace quorin::platform {

Result<std::filesystem::path> default_key_store_folder() {
  // An empty value starts with its terminator, not '/', so it falls through to the XDG folder just
  // as a relative one does.
  if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr && *local == '/') {
    return std::filesystem::path(local) / "Quorin";
  }
  if (auto data = linux_impl::xdg_base_folder("XDG_DATA_HOME", ".local/share")) {
    return *data / "Quorin";
  }
  return fail(AgentError::key_store(std::string(kNoKeyStoreFolder)));
}

std::unique_ptr<SecureStore> open_key_store() {
  auto folder = default_key_store_folder();
  if (!folder) return unavailable_key_store(std::move(folder).error());
  return std::make_unique<linux_impl::FileKeyStore>(linux_impl::FileKeyStoreOptions{
      std::move(*folder), "/etc/machine-id", linux_impl::session_master_secrets()});
}

namespace linux_impl {
namespace {

// The nonce and tag sizes below also fix the offsets inside a blob, so changing either makes get
// split existing files in the wrong places.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::uint8_t kFormatVersion = 1;
constexpr std::string_view kProtectFailed = "CryptProtectData failed";
// key_store_does_not_open recognises this exact text; change both together.
constexpr std::string_view kUnprotectFailed = "CryptUnprotectData failed";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Fills the whole of `out`, whose size sets how many bytes are derived. After false its content
// must not be used as a key.
bool hkdf_sha256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                 std::string_view info, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        &EVP_KDF_free);
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                &EVP_KDF_CTX_free);
  if (!ctx) return false;
  // The OSSL_PARAM constructors take non-const pointers, hence this array and the casts; the
  // derivation only reads them. Length 0 makes OpenSSL measure the digest name itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", digest, 0),
      OSSL_PARAM_construct_octet_string("key", const_cast<std::uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string("salt", const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string("info", const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

// The store folder may be changed by no one but this user: whoever can put a
// master secret of their own there reads every entry written after.
constexpr FolderRules kStoreFolderRules{"key store folder", S_IWGRP | S_IWOTH};

// The entry's file name inside the store folder ("agent_cert.dpapi").
std::string entry_name(KeyId id) { return key_entry_path({}, id).string(); }

}  // namespace

FileKeyStore::FileKeyStore(FileKeyStoreOptions options) : options_(std::move(options)) {
  // derive_key dereferences the secrets without a test, so a null pointer is replaced here.
  if (!options_.secrets) options_.secrets = std::make_shared<MasterSecrets>(nullptr);
}

std::filesystem::path FileKeyStore::master_secret_path() const {
  return options_.folder / kMasterSecretFile;
}

// Gives nullopt only for an absent folder with `create` false, which get and remove take as an
// empty store.
Result<std::optional<PrivateFolder>> FileKeyStore::open_folder(bool create) {
  struct stat st {};
  // lstat sees a symbolic link itself, so a dangling one is not mistaken for a missing folder.
  if (::lstat(options_.folder.c_str(), &st) != 0) {
    // Only ENOENT means absent; a folder that cannot be examined is an error, not an empty store.
    if (errno != ENOENT) return fail(io_errno());
    if (!create) return std::optional<PrivateFolder>();
    std::error_code ec;
    std::filesystem::create_directories(options_.folder, ec);
    if (ec) return fail(AgentError::io(IoError::from_errno(ec.value())));
  }
  // The folder exists by now, so opening it never creates; one made just above passes the same
  // check.
  auto checked = PrivateFolder::open(options_.folder, /*create=*/false, kStoreFolderRules);
  if (!checked) return fail(AgentError::key_store(std::move(checked).error()));
  // Found fit: a folder others may read (not change) becomes owner-only.
  if (create && ::fchmod(checked->fd(), 0700) != 0) return fail(io_errno());
  // An optional callback at the moment when the folder has passed its check and no entry file has
  // been touched.
  if (options_.after_folder_check) options_.after_folder_check();
  return std::optional<PrivateFolder>(std::move(*checked));
}

Result<SecureBuffer> FileKeyStore::derive_key(const PrivateFolder& folder, bool create) {
  auto master = options_.secrets->get(options_.folder, folder.fd(), create);
  if (!master) {
    // File errors and an unreachable Secret Service are reported as they are:
    // the store is intact. Anything else means this store cannot be opened.
    if (master.error().kind() == AgentError::Kind::Io ||
        is_secret_service_unavailable(master.error())) {
      return fail(std::move(master).error());
    }
    // `create` tells a write from a read here, so only a failed read counts as an entry that does
    // not open.
    return fail(AgentError::key_store(std::string(create ? kProtectFailed : kUnprotectFailed)));
  }
  // The machine identity salts the key: a store copied to another computer does not open.
  std::string machine_id;
  // Trailing newlines and spaces are dropped, so "abc" with and without a final newline gives the
  // same salt and the same key.
  if (auto id = read_small_file(options_.machine_id_path); id.ok() && *id) {
    machine_id = std::string((*id)->view());
    while (!machine_id.empty() && (machine_id.back() == '\n' || machine_id.back() == ' ')) {
      machine_id.pop_back();
    }
  }
  SecureBuffer key(kKeySize);
  const auto salt = std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(machine_id.data()), machine_id.size());
  // The info text is an input of the key: with another text, entries already written no longer
  // decrypt.
  if (!hkdf_sha256(master->span(), salt, "quorin key store v1",
                   std::span<std::uint8_t>(key.data(), key.size()))) {
    return fail(AgentError::key_store(std::string(create ? kProtectFailed : kUnprotectFailed)));
  }
  return key;
}

// Blob: version (1) ‖ nonce (12) ‖ ciphertext ‖ tag (16); the entry name is the
// associated data, so a blob moved to another entry's file does not open either.
Result<void> FileKeyStore::set(KeyId id, SecureBuffer value) {
  // With `create` true the folder is never nullopt, so it is dereferenced below without a test.
  QUORIN_TRY_ASSIGN(auto folder, open_folder(/*create=*/true));
  QUORIN_TRY_ASSIGN(auto key, derive_key(*folder, true));
  const auto protect_failed = [] {
    return fail(AgentError::key_store(std::string(kProtectFailed)));
  };

  // GCM ciphertext is as long as its plaintext: a 5-byte value makes 1 + 12 + 5 + 16 = 34 bytes,
  // with the nonce at 1, the ciphertext at 13 and the tag at 18.
  std::vector<std::uint8_t> blob(1 + kNonceSize + value.size() + kTagSize);
  blob[0] = kFormatVersion;
  std::uint8_t* nonce = blob.data() + 1;
  // Entries share one derived key, and repeating a nonce under the same GCM key breaks both
  // secrecy and authentication, so each write draws a new one.
  if (RAND_bytes(nonce, kNonceSize) != 1) return protect_failed();
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const auto name = key_id_name(id);
  int len = 0;
  // The order matters: cipher, nonce length, then key and nonce. The null output marks the name as
  // associated data, which must go in before any plaintext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(name.data()),
                        static_cast<int>(name.size())) != 1) {
    return protect_failed();
  }
  std::uint8_t* cipher = nonce + kNonceSize;
  int written = 0;  // ciphertext bytes so far (len above counted the associated data)
  // An empty value skips this step and still gets a tag, so it is stored as 29 bytes and reads
  // back as empty, not absent.
  if (!value.empty() && EVP_EncryptUpdate(ctx.get(), cipher, &written, value.data(),
                                          static_cast<int>(value.size())) != 1) {
    return protect_failed();
  }
  int tail = 0;
  // The tag exists only after the final step. GCM adds no padding, so it sits directly behind the
  // ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), cipher + written, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cipher + value.size()) != 1) {
    return protect_failed();
  }
  // The file is touched only once encryption has succeeded; a failure above leaves the earlier
  // entry as it was.
  return replace_entry(folder->fd(), entry_name(id), blob);
}

Result<std::optional<SecureBuffer>> FileKeyStore::get(KeyId id) {
  QUORIN_TRY_ASSIGN(auto folder, open_folder(/*create=*/false));
  if (!folder) return std::optional<SecureBuffer>();
  QUORIN_TRY_ASSIGN(auto blob, read_entry(folder->fd(), entry_name(id)));
  if (!blob) return std::optional<SecureBuffer>();
  const auto unprotect_failed = [] {
    return fail(AgentError::key_store(std::string(kUnprotectFailed)));
  };
  // 29 bytes is the smallest blob. Without this test a shorter one would make the unsigned
  // subtraction for cipher_len wrap round.
  if (blob->size() < 1 + kNonceSize + kTagSize || blob->data()[0] != kFormatVersion) {
    return unprotect_failed();
  }
  QUORIN_TRY_ASSIGN(auto key, derive_key(*folder, false));
  const std::uint8_t* nonce = blob->data() + 1;
  const std::uint8_t* cipher = nonce + kNonceSize;
  const std::size_t cipher_len = blob->size() - 1 - kNonceSize - kTagSize;
  const std::uint8_t* tag = cipher + cipher_len;
  SecureBuffer plain(cipher_len);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const auto name = key_id_name(id);
  int len = 0;
  // Must mirror set step by step, with the same name bytes as associated data, or the tag will not
  // match.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(name.data()),
                        static_cast<int>(name.size())) != 1) {
    return unprotect_failed();
  }
  int written = 0;  // plaintext bytes so far (len above counted the associated data)
  // These bytes are not yet authenticated; they leave the function only after the tag check below.
  if (cipher_len > 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &written, cipher,
                                          static_cast<int>(cipher_len)) != 1) {
    return unprotect_failed();
  }
  int tail = 0;
  // The tag has to be set before the final step, which compares it. A wrong key, a changed byte
  // and a blob from another entry all fail here, with the same error.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<std::uint8_t*>(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &tail) != 1) {
    return unprotect_failed();
  }
  return std::optional<SecureBuffer>(std::move(plain));
}

// Since no key is derived, an entry that no longer decrypts can still be removed.
Result<void> FileKeyStore::remove(KeyId id) {
  QUORIN_TRY_ASSIGN(auto folder, open_folder(/*create=*/false));
  if (!folder) return {};
  return remove_entry(folder->fd(), entry_name(id));
}

}  // namespace linux_impl
}  // namespace quorin::platform
