#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/key_store.hpp"
#include "platform/linux/file_key_store.hpp"
#include "test_backend_fixture.hpp"

namespace quorin::platform {
namespace {

using linux_impl::FileKeyStore;
using linux_impl::FileKeyStoreOptions;
namespace fs = std::filesystem;

class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = quorin::testing::make_temp_dir("quorin-keystore");
    machine_id_ = root_ / "machine-id";
    write_machine_id("0123456789abcdef0123456789abcdef");
    store_ = std::make_unique<FileKeyStore>(FileKeyStoreOptions{root_ / "Quorin", machine_id_});
  }
  void TearDown() override { fs::remove_all(root_); }

  void write_machine_id(const std::string& id) { std::ofstream(machine_id_) << id << "\n"; }
  fs::path entry(KeyId id) const { return key_entry_path(root_ / "Quorin", id); }
  std::string read_raw(KeyId id) const {
    std::ifstream in(entry(id), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write_raw(KeyId id, const std::string& bytes) const {
    std::ofstream(entry(id), std::ios::binary | std::ios::trunc) << bytes;
  }
  void expect_unprotect_failure(KeyId id) {
    auto got = store_->get(id);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), "key store error: CryptUnprotectData failed");
  }

  fs::path root_;
  fs::path machine_id_;
  std::unique_ptr<FileKeyStore> store_;
};

TEST_F(KeyStoreTest, EveryEntryRoundTripsByteForByte) {
  for (KeyId id : kAllKeyIds) {
    std::vector<std::uint8_t> value;
    for (int i = 0; i < 300; ++i) value.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    value.push_back(static_cast<std::uint8_t>(id));
    ASSERT_TRUE(store_->set_bytes(id, value).ok()) << key_id_name(id);
    auto got = store_->get(id);
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(std::vector<std::uint8_t>((*got)->span().begin(), (*got)->span().end()), value);
  }
  // An empty value is a value, not an absent entry.
  ASSERT_TRUE(store_->set_bytes(KeyId::SavedEmail, std::string_view()).ok());
  auto empty = store_->get_string(KeyId::SavedEmail);
  ASSERT_TRUE(empty.ok() && empty->has_value());
  EXPECT_EQ(**empty, "");
}

TEST_F(KeyStoreTest, EntryFilesAreNamedAfterTheEntryAndHoldNoPlainText) {
  ASSERT_TRUE(
      store_->set_bytes(KeyId::AgentCert, std::string_view("-----BEGIN CERTIFICATE-----")).ok());
  EXPECT_TRUE(fs::exists(root_ / "Quorin" / "agent_cert.dpapi"));
  EXPECT_EQ(read_raw(KeyId::AgentCert).find("BEGIN"), std::string::npos);
  // A second write of the same value gives a different blob (fresh nonce).
  const auto first = read_raw(KeyId::AgentCert);
  ASSERT_TRUE(
      store_->set_bytes(KeyId::AgentCert, std::string_view("-----BEGIN CERTIFICATE-----")).ok());
  EXPECT_NE(read_raw(KeyId::AgentCert), first);
}

TEST_F(KeyStoreTest, AbsentEntryReadsAsNoneAndDeletesAsSuccess) {
  auto got = store_->get(KeyId::DeviceId);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  auto text = store_->get_string(KeyId::DeviceId);
  ASSERT_TRUE(text.ok());
  EXPECT_FALSE(text->has_value());
  EXPECT_TRUE(store_->remove(KeyId::DeviceId).ok());
}

TEST_F(KeyStoreTest, DeleteRemovesTheEntry) {
  ASSERT_TRUE(store_->set_bytes(KeyId::SavedPassword, std::string_view("hunter2")).ok());
  ASSERT_TRUE(store_->remove(KeyId::SavedPassword).ok());
  EXPECT_FALSE(fs::exists(entry(KeyId::SavedPassword)));
  EXPECT_FALSE(store_->get(KeyId::SavedPassword)->has_value());
}

TEST_F(KeyStoreTest, DamagedFilesFailToUnprotect) {
  ASSERT_TRUE(store_->set_bytes(KeyId::DeviceId, std::string_view("device-1234567890")).ok());
  const std::string good = read_raw(KeyId::DeviceId);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = good;
  flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x01);
  std::string bad_tag = good;
  bad_tag.back() = static_cast<char>(bad_tag.back() ^ 0x80);
  const Case cases[] = {
      {"zero bytes", ""},
      {"truncated", good.substr(0, good.size() - 1)},
      {"header only", good.substr(0, 13)},
      {"altered ciphertext", flipped},
      {"altered tag", bad_tag},
      {"plain text", "device-1234567890"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_raw(KeyId::DeviceId, c.bytes);
    expect_unprotect_failure(KeyId::DeviceId);
  }
}

TEST_F(KeyStoreTest, FileCopiedToAnotherMachineDoesNotOpen) {
  ASSERT_TRUE(store_->set_bytes(KeyId::IdentityPrivate, std::string_view("seed-seed-seed")).ok());
  write_machine_id("fedcba9876543210fedcba9876543210");
  expect_unprotect_failure(KeyId::IdentityPrivate);
  // Back on the original computer it opens again.
  write_machine_id("0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(store_->get(KeyId::IdentityPrivate)->has_value());
}

TEST_F(KeyStoreTest, FileOfAnotherUserOrStoreDoesNotOpen) {
  ASSERT_TRUE(store_->set_bytes(KeyId::QuorinId, std::string_view("123456789")).ok());
  FileKeyStore other(FileKeyStoreOptions{root_ / "Other", machine_id_});
  ASSERT_TRUE(other.set_bytes(KeyId::QuorinId, std::string_view("987654321")).ok());
  fs::copy_file(entry(KeyId::QuorinId), key_entry_path(root_ / "Other", KeyId::QuorinId),
                fs::copy_options::overwrite_existing);
  auto got = other.get(KeyId::QuorinId);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), "key store error: CryptUnprotectData failed");
}

TEST_F(KeyStoreTest, BlobMovedToAnotherEntryDoesNotOpen) {
  ASSERT_TRUE(store_->set_bytes(KeyId::SavedPassword, std::string_view("hunter2")).ok());
  write_raw(KeyId::SavedEmail, read_raw(KeyId::SavedPassword));
  expect_unprotect_failure(KeyId::SavedEmail);
}

TEST_F(KeyStoreTest, NonUtf8TextNamesTheEntry) {
  const std::uint8_t ff[] = {0xFF};
  ASSERT_TRUE(store_->set_bytes(KeyId::DeviceId, ff).ok());
  auto text = store_->get_string(KeyId::DeviceId);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().display(),
            "key store error: non-utf8 in slot device_id: invalid utf-8 sequence of 1 bytes from "
            "index 0");
  // get() still answers the bytes.
  EXPECT_TRUE(store_->get(KeyId::DeviceId)->has_value());
}

TEST(Utf8ValidationTest, ErrorTextsNameThePosition) {
  struct Case {
    std::string bytes;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"plain ascii", std::nullopt},
      {"gr\xC3\xBC\xC3\x9F", std::nullopt},
      {"\xF0\x9F\x98\x80", std::nullopt},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC3", "incomplete utf-8 byte sequence from index 0"},
      {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_validation_error(c.bytes), c.error) << c.bytes;
  }
}

TEST_F(KeyStoreTest, FolderAndFilesAreOwnerOnly) {
  ASSERT_TRUE(store_->set_bytes(KeyId::SavedPassword, std::string_view("hunter2")).ok());
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "Quorin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(entry(KeyId::SavedPassword).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store_->master_secret_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KeyStoreTest, WritesLeaveNoTemporaryFilesBehind) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store_->set_bytes(KeyId::AgentCertKey, std::to_string(i)).ok());
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ / "Quorin")) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"agent_cert_key.dpapi", "master.secret"}));
}

TEST_F(KeyStoreTest, FailedWriteKeepsThePreviousValue) {
  ASSERT_TRUE(store_->set_bytes(KeyId::DeviceId, std::string_view("old")).ok());
  // A file-size limit makes the write fail part-way, for root as for anyone.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto failed = store_->set_bytes(KeyId::DeviceId, std::string(64, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), AgentError::Kind::Io);
  EXPECT_EQ(**store_->get_string(KeyId::DeviceId), "old");
  for (const auto& e : fs::directory_iterator(root_ / "Quorin")) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos);
  }
}

TEST(KeyStoreFolderTest, LocalAppDataWinsThenXdgDataHomeThenHome) {
  using quorin::testing::set_env;
  const auto saved = [](const char* n) {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto saved_local = saved("LOCALAPPDATA");
  const auto saved_xdg = saved("XDG_DATA_HOME");
  const auto saved_home = saved("HOME");
  set_env("LOCALAPPDATA", "/x/local");
  set_env("XDG_DATA_HOME", "/x/xdg");
  EXPECT_EQ(default_key_store_folder(), fs::path("/x/local/Quorin"));
  set_env("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(default_key_store_folder(), fs::path("/x/xdg/Quorin"));
  set_env("XDG_DATA_HOME", std::nullopt);
  set_env("HOME", "/x/home");
  EXPECT_EQ(default_key_store_folder(), fs::path("/x/home/.local/share/Quorin"));
  EXPECT_EQ(key_entry_path("/f", KeyId::AgentCert), fs::path("/f/agent_cert.dpapi"));
  set_env("LOCALAPPDATA", saved_local);
  set_env("XDG_DATA_HOME", saved_xdg);
  set_env("HOME", saved_home);
}

}  // namespace
}  // namespace quorin::platform
