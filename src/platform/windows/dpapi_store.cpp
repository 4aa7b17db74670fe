/*
 * Keeps each secret as a DPAPI-protected file in a folder under the user's local application data.
 * Opening picks the folder and builds the store, but creates nothing on disk; the folders are made
 * when a value is set. Setting protects a copy of the value and puts the result in place through a
 * temporary file and a rename. Getting loads the whole file into a SecureBuffer and unprotects it.
 * Set, get and remove derive the file's path from the same folder and id, so they agree on where
 * an entry lives.
 */
#include "platform/windows/dpapi_store.hpp"

#include <cstdlib>
#include <string>

#include "core/utf8.hpp"
#include "platform/windows/system_random.hpp"
#include "platform/windows/win_util.hpp"
// After windows.h.
#include <dpapi.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace quorin::platform {

Result<std::filesystem::path> default_key_store_folder() {
  // Taken as the system's own (UTF-16) text, whatever characters it holds; a
  // relative value (".", "AppData") would put the store under the working folder.
  if (const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA"); local != nullptr) {
    // A relative value does not fail here; it falls through to the known-folder lookup.
    if (std::filesystem::path base(local); base.is_absolute()) return base / L"Quorin";
  }
  PWSTR known = nullptr;
  const HRESULT got =
      ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &known);
  // The path copies the text, so the system's buffer can be freed right after, which is due
  // whether or not the call succeeded. A failure leaves the path empty, and an empty path is not
  // absolute, so it ends in the error below.
  std::filesystem::path base = SUCCEEDED(got) && known != nullptr ? known : L"";
  ::CoTaskMemFree(known);
  if (base.is_absolute()) return base / L"Quorin";
  return fail(AgentError::key_store(std::string(kNoKeyStoreFolder)));
}

std::unique_ptr<SecureStore> open_key_store() {
  auto folder = default_key_store_folder();
  // This function has no error result of its own, so the folder error travels inside the store it
  // returns.
  if (!folder) return unavailable_key_store(std::move(folder).error());
  return std::make_unique<windows_impl::DpapiStore>(std::move(*folder));
}

namespace windows_impl {
namespace {

constexpr std::string_view kProtectFailed = "CryptProtectData failed";
constexpr std::string_view kUnprotectFailed = "CryptUnprotectData failed";

// The system's output blob, freed with LocalFree (after wiping: it may hold
// the plain value).
struct LocalBlob {
  DATA_BLOB blob{0, nullptr};
  // Must be set before the call that fills the blob with plain text, so that every way out of the
  // caller wipes it.
  bool wipe = false;
  ~LocalBlob() {
    // Still null when the system call failed and allocated nothing.
    if (blob.pbData == nullptr) return;
    // The wipe has to come before LocalFree, after which the memory is no longer ours to touch.
    if (wipe) secure_zero(blob.pbData, blob.cbData);
    ::LocalFree(blob.pbData);
  }
};

// Gives either an error or a buffer, never an empty optional. A file of zero bytes yields an empty
// buffer, which get() turns into an error.
Result<std::optional<SecureBuffer>> read_whole_file(const std::filesystem::path& path) {
  // Other readers may share the file, but opening it for writing or deleting is refused until this
  // handle closes.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail(last_io_error());
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return fail(last_io_error());
  // Entries are a few kilobytes; anything near this is not one of ours.
  if (size.QuadPart > (64 << 20)) {
    return fail(AgentError::key_store(std::string(kUnprotectFailed)));
  }
  // The limit above, 67,108,864 bytes, also keeps the size within the DWORD that ReadFile and
  // DATA_BLOB take.
  SecureBuffer bytes(static_cast<std::size_t>(size.QuadPart));
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &got,
                    nullptr)) {
      return fail(last_io_error());
    }
    // Success with zero bytes means end of file, reached early if the file shrank after its size
    // was read; the resize below then trims the buffer.
    if (got == 0) break;
    done += got;
  }
  bytes.resize(done);
  return std::optional<SecureBuffer>(std::move(bytes));
}

// Writes the blob to a fresh file beside `path`, flushes it and moves it over
// `path`: a reader sees the old or the new blob, never a truncated one.
Result<void> replace_file(const std::filesystem::path& path, const DATA_BLOB& blob) {
  // Eight random bytes become 16 hex digits; with ".tmp-" and the terminator that is 22 units,
  // which fit in the 24 of the suffix.
  std::uint8_t nonce[8];
  fill_system_random(nonce);
  wchar_t suffix[24];
  std::swprintf(suffix, 24, L".tmp-%02x%02x%02x%02x%02x%02x%02x%02x", nonce[0], nonce[1], nonce[2],
                nonce[3], nonce[4], nonce[5], nonce[6], nonce[7]);
  // Staying in the target's folder keeps both names on one volume, so the final move is a rename
  // and not a copy.
  const std::wstring temp = path.native() + suffix;
  {
    // CREATE_NEW fails rather than overwrite a file that already has this name. The inner scope
    // closes the handle before the move, which the share mode of 0 would otherwise block.
    UniqueHandle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return fail(last_io_error());
    DWORD done = 0;
    while (done < blob.cbData) {
      DWORD put = 0;
      if (!::WriteFile(file.get(), blob.pbData + done, blob.cbData - done, &put, nullptr)) {
        // The error is taken first because closing and deleting can replace the thread's last
        // error. The handle is closed next because an open, unshared file cannot be deleted.
        auto err = last_io_error();
        file.reset();
        ::DeleteFileW(temp.c_str());
        return fail(std::move(err));
      }
      done += put;
    }
    // Flushed before the rename, so that the final name does not come to point at data still
    // waiting in the cache.
    if (!::FlushFileBuffers(file.get())) {
      auto err = last_io_error();
      file.reset();
      ::DeleteFileW(temp.c_str());
      return fail(std::move(err));
    }
  }
  if (!::MoveFileExW(temp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    auto err = last_io_error();
    ::DeleteFileW(temp.c_str());
    return fail(std::move(err));
  }
  return {};
}

// Creates `folder` and its missing parents; an existing folder is fine.
Result<void> create_folders(const std::filesystem::path& folder) {
  std::filesystem::path prefix;
  // For C:\Users\me the prefix grows as C:, C:\, C:\Users, C:\Users\me; the first two have no
  // relative part and are skipped.
  for (const auto& part : folder) {
    prefix /= part;
    if (!prefix.has_relative_path() || part == L"." || part == L"..") continue;  // a root or a dot
    if (::CreateDirectoryW(prefix.c_str(), nullptr)) continue;
    // Saved before the attribute query, which may overwrite it. The query decides: a folder that
    // is already there, even one just made by another process, counts as success.
    const DWORD err = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(prefix.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      continue;
    }
    return fail(AgentError::io(win32_io_error(err)));
  }
  return {};
}

}  // namespace

Result<void> DpapiStore::set(KeyId id, SecureBuffer value) {
  QUORIN_TRY_VOID(create_folders(folder_));

  // The system may write into its input: hand it a working copy.
  SecureBuffer work(value.span());
  DATA_BLOB in{static_cast<DWORD>(work.size()), work.data()};
  LocalBlob out;
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, kProtectFlags, &out.blob)) {
    return fail(AgentError::key_store(std::string(kProtectFailed)));
  }
  // The output is ciphertext, so its wipe flag stays false.
  return replace_file(key_entry_path(folder_, id), out.blob);
}

Result<std::optional<SecureBuffer>> DpapiStore::get(KeyId id) {
  const auto path = key_entry_path(folder_, id);
  // An entry whose attributes cannot be read counts as absent: success without a value, whereas a
  // file that will not unprotect is an error.
  if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return std::optional<SecureBuffer>();
  }
  QUORIN_TRY_ASSIGN(auto blob, read_whole_file(path));
  if (!blob || blob->empty()) return fail(AgentError::key_store(std::string(kUnprotectFailed)));
  DATA_BLOB in{static_cast<DWORD>(blob->size()), blob->data()};
  LocalBlob out;
  out.wipe = true;
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, kProtectFlags, &out.blob)) {
    return fail(AgentError::key_store(std::string(kUnprotectFailed)));
  }
  return std::optional<SecureBuffer>(
      SecureBuffer(std::span<const std::uint8_t>(out.blob.pbData, out.blob.cbData)));
}

Result<void> DpapiStore::remove(KeyId id) {
  const auto path = key_entry_path(folder_, id);
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return {};
  // DeleteFileW refuses read-only files, so the attribute is cleared first.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  if (!::DeleteFileW(path.c_str())) {
    const DWORD err = ::GetLastError();
    // The file may vanish between the check and the delete; the entry is gone either way, so that
    // is a success.
    if (err != ERROR_FILE_NOT_FOUND) return fail(AgentError::io(win32_io_error(err)));
  }
  return {};
}

}  // namespace windows_impl
}  // namespace quorin::platform
