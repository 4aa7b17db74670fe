#include "platform/windows/dpapi_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/windows/system_random.hpp"
#include "platform/windows/win_util.hpp"
// After windows.h.
#include <dpapi.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace quorin::platform {
namespace {

namespace fs = std::filesystem;

class DpapiStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<std::uint8_t, 8> nonce{};
    windows_impl::fill_system_random(nonce);
    std::string name = "quorin-store-";
    for (auto b : nonce) name += "0123456789abcdef"[b & 0xF];
    folder_ = fs::temp_directory_path() / name / "Quorin";
    store_ = std::make_unique<windows_impl::DpapiStore>(folder_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_.parent_path(), ec);
  }

  std::string file_bytes(KeyId id) const {
    std::ifstream in(key_entry_path(folder_, id), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write_file(KeyId id, const std::string& bytes) const {
    fs::create_directories(folder_);
    std::ofstream out(key_entry_path(folder_, id), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string key_store_text(const AgentError& error) {
    const auto* k = error.get<AgentError::KeyStore>();
    return k != nullptr ? k->text : "not a key store error: " + error.display();
  }

  fs::path folder_;
  std::unique_ptr<windows_impl::DpapiStore> store_;
};

TEST_F(DpapiStoreTest, EveryEntryRoundTripsByteForByte) {
  const std::string binary("\x00\xff\x01 seed \x80", 10);
  for (const KeyId id : kAllKeyIds) {
    const std::string value = binary + std::string(key_id_name(id));
    ASSERT_TRUE(store_->set_bytes(id, value).ok());
    auto back = store_->get(id);
    ASSERT_TRUE(back.ok()) << back.error().display();
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ((*back)->view(), value);
  }
  // Overwriting leaves only the entry files: no half-written siblings.
  ASSERT_TRUE(store_->set_bytes(KeyId::DeviceId, std::string_view("second")).ok());
  EXPECT_EQ(*store_->get_string(KeyId::DeviceId), std::optional<std::string>("second"));
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    EXPECT_EQ(entry.path().extension(), ".dpapi") << entry.path().string();
    ++files;
  }
  EXPECT_EQ(files, kAllKeyIds.size());
}

TEST_F(DpapiStoreTest, FileHoldsTheProtectedBlobOnly) {
  const std::string secret = "correct horse battery staple";
  ASSERT_TRUE(store_->set_bytes(KeyId::SavedPassword, secret).ok());
  EXPECT_EQ(key_entry_path(folder_, KeyId::SavedPassword).filename(), "saved_password.dpapi");
  std::string blob = file_bytes(KeyId::SavedPassword);
  EXPECT_EQ(blob.find(secret), std::string::npos);
  // The file is exactly what CryptUnprotectData takes.
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  ASSERT_TRUE(::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                   CRYPTPROTECT_UI_FORBIDDEN, &out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.pbData), out.cbData), secret);
  ::LocalFree(out.pbData);
}

TEST_F(DpapiStoreTest, ReadsBlobsProtectedForTheWholeMachine) {
  // Earlier agents protected with CRYPTPROTECT_LOCAL_MACHINE.
  std::string value = "-----BEGIN PRIVATE KEY-----";
  DATA_BLOB in{static_cast<DWORD>(value.size()), reinterpret_cast<BYTE*>(value.data())};
  DATA_BLOB out{};
  ASSERT_TRUE(::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                 CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &out));
  write_file(KeyId::AgentCertKey, std::string(reinterpret_cast<char*>(out.pbData), out.cbData));
  ::LocalFree(out.pbData);
  EXPECT_EQ(*store_->get_string(KeyId::AgentCertKey), std::optional<std::string>(value));
}

TEST_F(DpapiStoreTest, DamagedFilesDoNotOpen) {
  ASSERT_TRUE(store_->set_bytes(KeyId::AgentCert, std::string_view("certificate")).ok());
  const std::string blob = file_bytes(KeyId::AgentCert);
  ASSERT_GT(blob.size(), 64u);
  const std::vector<std::string> damaged = {
      "",                                // zero bytes
      blob.substr(0, blob.size() / 2),   // truncated
      std::string(blob.size(), '\x42'),  // foreign
  };
  for (const auto& bytes : damaged) {
    write_file(KeyId::AgentCert, bytes);
    auto r = store_->get(KeyId::AgentCert);
    ASSERT_FALSE(r.ok()) << bytes.size();
    EXPECT_EQ(key_store_text(r.error()), "CryptUnprotectData failed");
  }
  // One flipped bit in the signature, the ciphertext and the salt, which end
  // the blob. (Wine, unlike Windows, leaves the header fields unchecked.)
  for (const std::size_t at : {blob.size() - 1, blob.size() - 25, blob.size() - 50}) {
    std::string tampered = blob;
    tampered[at] = static_cast<char>(tampered[at] ^ 0x01);
    write_file(KeyId::AgentCert, tampered);
    auto r = store_->get(KeyId::AgentCert);
    ASSERT_FALSE(r.ok()) << "tampered byte " << at << " went unnoticed";
    EXPECT_EQ(key_store_text(r.error()), "CryptUnprotectData failed");
  }
}

TEST_F(DpapiStoreTest, AbsentEntries) {
  auto missing = store_->get(KeyId::DeviceId);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(store_->remove(KeyId::DeviceId).ok());

  ASSERT_TRUE(store_->set_bytes(KeyId::SavedEmail, std::string_view("a@b.c")).ok());
  // A read-only file is removed too.
  const auto path = key_entry_path(folder_, KeyId::SavedEmail);
  ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(store_->remove(KeyId::SavedEmail).ok());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(store_->get(KeyId::SavedEmail)->has_value());
}

TEST_F(DpapiStoreTest, NonUtf8TextNamesTheEntry) {
  ASSERT_TRUE(store_->set_bytes(KeyId::DeviceId, std::string_view("\xff")).ok());
  auto r = store_->get_string(KeyId::DeviceId);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(key_store_text(r.error()),
            "non-utf8 in slot device_id: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(DpapiStoreFolder, FollowsAnAbsoluteLocalAppDataOnly) {
  const wchar_t* saved = ::_wgetenv(L"LOCALAPPDATA");
  const std::wstring restore = saved != nullptr ? saved : L"";
  // The system's own folder, whatever the environment says.
  PWSTR known = nullptr;
  ASSERT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known)));
  const fs::path system_store = fs::path(known) / L"Quorin";
  ::CoTaskMemFree(known);
  ASSERT_TRUE(system_store.is_absolute()) << system_store.string();
  struct Case {
    const wchar_t* value;  // empty: unset
    fs::path folder;
  };
  const Case cases[] = {
      {L"C:\\Users\\\x00e7a\\AppData\\Local", L"C:\\Users\\\x00e7a\\AppData\\Local\\Quorin"},
      {L"", system_store},
      {L".", system_store},
      {L"AppData\\Local", system_store},
      {L"\\Users\\a\\AppData", system_store},  // no drive: relative to the current one
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(::_wputenv_s(L"LOCALAPPDATA", c.value), 0);
    auto folder = default_key_store_folder();
    ASSERT_TRUE(folder.ok()) << folder.error().display();
    EXPECT_EQ(*folder, c.folder);
  }
  // The store of the agent lands there, not under the working folder.
  ASSERT_EQ(::_wputenv_s(L"LOCALAPPDATA", L"."), 0);
  auto store = open_key_store();
  ASSERT_TRUE(store->set_bytes(KeyId::QuorinId, std::string_view("123456789")).ok());
  EXPECT_TRUE(fs::exists(key_entry_path(system_store, KeyId::QuorinId)));
  EXPECT_FALSE(fs::exists(fs::path(L".") / L"Quorin"));
  EXPECT_EQ(*store->get_string(KeyId::QuorinId), std::optional<std::string>("123456789"));
  ASSERT_TRUE(store->remove(KeyId::QuorinId).ok());
  if (saved != nullptr) ::_wputenv_s(L"LOCALAPPDATA", restore.c_str());
}

}  // namespace
}  // namespace quorin::platform
