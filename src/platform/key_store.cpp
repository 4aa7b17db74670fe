// What every key store shares, whatever protects its files: the entries' names
// and file paths, and the text reading of an entry.
#include "platform/key_store.hpp"

#include <string>

namespace quorin::platform {

// The name is both the file's base name and, in FileKeyStore, the cipher's associated data:
// changing one here makes the existing entry look absent, and renaming its file does not help,
// since decryption fails.
std::string_view key_id_name(KeyId id) {
  switch (id) {
    case KeyId::IdentityPrivate:
      return "identity_private";
    case KeyId::IdentityPublic:
      return "identity_public";
    case KeyId::AgentCert:
      return "agent_cert";
    case KeyId::AgentCertKey:
      return "agent_cert_key";
    case KeyId::DeviceId:
      return "device_id";
    case KeyId::SavedEmail:
      return "saved_email";
    case KeyId::SavedPassword:
      return "saved_password";
    case KeyId::QuorinId:
      return "quorin_id";
  }
  // Reached only by a value outside the enumeration.
  return "unknown";
}

std::optional<std::string> utf8_validation_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto cont = [&](std::size_t at) { return at < n && (s[at] & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    int width = 0;
    // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 upwards would pass U+10FFFF. Like a
    // stray continuation byte they keep width 0 and count as one invalid byte.
    if (b >= 0xC2 && b <= 0xDF)
      width = 2;
    else if (b >= 0xE0 && b <= 0xEF)
      width = 3;
    else if (b >= 0xF0 && b <= 0xF4)
      width = 4;
    // error_len: how many bytes form the invalid sequence; 0 = input ended inside it.
    std::size_t error_len = 1;
    bool bad = false;
    if (width == 0) {
      bad = true;
    } else {
      if (i + 1 >= n) {
        error_len = 0;
        bad = true;
      } else {
        const unsigned char b1 = s[i + 1];
        // Four lead bytes narrow the second byte's range: 0xE0 and 0xF0 to exclude overlong forms,
        // 0xED to exclude surrogates, 0xF4 to stay within U+10FFFF.
        bool second_ok = false;
        if (width == 2)
          second_ok = (b1 & 0xC0) == 0x80;
        else if (b == 0xE0)
          second_ok = b1 >= 0xA0 && b1 <= 0xBF;
        else if (b == 0xED)
          second_ok = b1 >= 0x80 && b1 <= 0x9F;
        else if (width == 3)
          second_ok = (b1 & 0xC0) == 0x80;
        else if (b == 0xF0)
          second_ok = b1 >= 0x90 && b1 <= 0xBF;
        else if (b == 0xF4)
          second_ok = b1 >= 0x80 && b1 <= 0x8F;
        else
          second_ok = (b1 & 0xC0) == 0x80;
        if (!second_ok) {
          bad = true;
        } else {
          for (int k = 2; k < width; ++k) {
            if (i + k >= n) {
              error_len = 0;
              bad = true;
              break;
            }
            if (!cont(i + k)) {
              // The k bytes before the offending one form the sequence: E2 82 41 gives 2 bytes
              // from index 0, while E2 82 at the end of the input is reported as incomplete.
              error_len = static_cast<std::size_t>(k);
              bad = true;
              break;
            }
          }
        }
      }
    }
    if (bad) {
      if (error_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
             std::to_string(i);
    }
    i += static_cast<std::size_t>(width);
  }
  return std::nullopt;
}

Result<std::optional<std::string>> SecureStore::get_string(KeyId id) {
  QUORIN_TRY_ASSIGN(auto value, get(id));
  if (!value) return std::optional<std::string>();
  // The message names the entry and a byte position but quotes none of the stored bytes, so a
  // secret does not reach the error text.
  if (auto err = utf8_validation_error(value->view())) {
    return fail(
        AgentError::key_store("non-utf8 in slot " + std::string(key_id_name(id)) + ": " + *err));
  }
  return std::optional<std::string>(std::string(value->view()));
}

// Compares the whole text, so it must stay identical to what the store's get reports; a failed
// write has another text and gives false.
bool key_store_does_not_open(const AgentError& error) {
  const auto* ks = error.get<AgentError::KeyStore>();
  return ks != nullptr && ks->text == "CryptUnprotectData failed";
}

// An empty folder yields the bare file name, which FileKeyStore uses relative to its open folder.
std::filesystem::path key_entry_path(const std::filesystem::path& folder, KeyId id) {
  return folder / (std::string(key_id_name(id)) + ".dpapi");
}

namespace {

// Keeps the error and copies it into each answer, so it can be given any number of times.
class UnavailableStore final : public SecureStore {
 public:
  explicit UnavailableStore(AgentError error) : error_(std::move(error)) {}
  Result<void> set(KeyId, SecureBuffer) override { return fail(error_); }
  Result<std::optional<SecureBuffer>> get(KeyId) override { return fail(error_); }
  Result<void> remove(KeyId) override { return fail(error_); }

 private:
  AgentError error_;
};

}  // namespace

std::unique_ptr<SecureStore> unavailable_key_store(AgentError error) {
  return std::make_unique<UnavailableStore>(std::move(error));
}

}  // namespace quorin::platform
