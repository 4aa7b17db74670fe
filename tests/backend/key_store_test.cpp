#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>

#include <cstdio>
#include <fstream>
#include <functional>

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
  static fs::path entry_in(const fs::path& folder, KeyId id) { return key_entry_path(folder, id); }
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

// Refuses a store folder that others may change, at every operation, leaving
// it as it was; one that others may only read is used.
TEST_F(KeyStoreTest, StoreFolderOthersMayChangeIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> open_up;
    std::string error;  // the start of the refusal; empty: the store works
  };
  const Case cases[] = {
      {"world-writable", [](const fs::path& f) { fs::permissions(f, fs::perms::all); },
       "is open to other users (mode 0777)"},
      {"group-writable",
       [](const fs::path& f) { fs::permissions(f, fs::perms::owner_all | fs::perms::group_all); },
       "is open to other users (mode 0770)"},
      {"owned by another user",
       [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); },
       "belongs to another user (uid 65534)"},
      {"in a folder others may change",
       [](const fs::path& f) { fs::permissions(f.parent_path(), fs::perms::all); },
       "can be changed by another user"},
      {"readable by others",
       [](const fs::path& f) {
         fs::permissions(f, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "owned by another user" && ::geteuid() != 0) {
      std::printf("skipped case \"%s\": not root (cannot give a folder away)\n", c.name);
      continue;
    }
    const fs::path parent = root_ / c.name;
    const fs::path folder = parent / "Quorin";
    fs::create_directories(folder);
    fs::permissions(parent, fs::perms::owner_all);
    FileKeyStore store(FileKeyStoreOptions{folder, machine_id_});
    ASSERT_TRUE(store.set_bytes(KeyId::DeviceId, std::string_view("device-1")).ok());
    c.open_up(folder);
    const auto before = fs::directory_iterator(folder) == fs::directory_iterator()
                            ? 0
                            : std::distance(fs::directory_iterator(folder), {});
    auto set = store.set_bytes(KeyId::QuorinId, std::string_view("123456789"));
    auto got = store.get_string(KeyId::DeviceId);
    auto removed = store.remove(KeyId::DeviceId);
    if (c.error.empty()) {
      EXPECT_TRUE(set.ok() && got.ok() && removed.ok());
    } else {
      for (const AgentError* e :
           {set.ok() ? nullptr : &set.error(), got.ok() ? nullptr : &got.error(),
            removed.ok() ? nullptr : &removed.error()}) {
        ASSERT_NE(e, nullptr) << "the store worked in a folder others may change";
        EXPECT_EQ(e->kind(), AgentError::Kind::KeyStore) << e->display();
        EXPECT_EQ(e->display().rfind("key store error: key store folder ", 0), 0u) << e->display();
        EXPECT_NE(e->display().find(c.error), std::string::npos) << e->display();
      }
      // Nothing was written, removed or re-moded there.
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), before);
      EXPECT_TRUE(fs::exists(entry_in(folder, KeyId::DeviceId)));
    }
    fs::permissions(parent, fs::perms::owner_all);
  }
}

// Between the folder check and the entry operations the checked folder is
// moved away and a link to another folder put in its place (what a writer of
// the folder above could do): the master secret and the entry still go into
// the folder that was checked, nothing reaches the other one, and a read
// takes the checked folder's entry, not the one planted there.
TEST_F(KeyStoreTest, AFolderSwappedAfterTheCheckIsNeverUsed) {
  const fs::path folder = root_ / "Swapped" / "Quorin";
  const fs::path checked = root_ / "Swapped" / "Quorin.checked";
  const fs::path elsewhere = root_ / "Elsewhere";
  fs::create_directories(folder);
  fs::create_directories(elsewhere);
  const auto files_in = [](const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  // Swaps at the next check only; `back` puts the checked folder back first.
  bool armed = false;
  const auto swap = [&] {
    if (!armed) return;
    armed = false;
    fs::rename(folder, checked);
    fs::create_directory_symlink(elsewhere, folder);
  };
  const auto put_back = [&] {
    fs::remove(folder);
    fs::rename(checked, folder);
  };
  FileKeyStoreOptions options{folder, machine_id_};
  options.after_folder_check = swap;

  // A first write: the master secret is made now, inside the checked folder.
  {
    FileKeyStore store(options);
    armed = true;
    ASSERT_TRUE(store.set_bytes(KeyId::AgentCertKey, std::string_view("the private key")).ok());
    EXPECT_FALSE(armed) << "the hook did not run";
    EXPECT_EQ(files_in(elsewhere), std::vector<std::string>{});
    EXPECT_EQ(files_in(checked),
              (std::vector<std::string>{"agent_cert_key.dpapi", "master.secret"}));
    put_back();
  }
  // A read, with a master secret and an entry of someone else's waiting there.
  {
    FileKeyStore planter(FileKeyStoreOptions{elsewhere, machine_id_});
    ASSERT_TRUE(planter.set_bytes(KeyId::AgentCertKey, std::string_view("planted")).ok());
    FileKeyStore store(options);
    armed = true;
    auto got = store.get_string(KeyId::AgentCertKey);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got->value_or(""), "the private key");
    put_back();
  }
  // A write over an existing entry and a removal: the same.
  {
    FileKeyStore store(options);
    armed = true;
    ASSERT_TRUE(store.set_bytes(KeyId::SavedPassword, std::string_view("hunter2")).ok());
    put_back();
    armed = true;
    ASSERT_TRUE(store.remove(KeyId::AgentCertKey).ok());
    put_back();
    EXPECT_EQ(files_in(elsewhere),
              (std::vector<std::string>{"agent_cert_key.dpapi", "master.secret"}));
    EXPECT_EQ(files_in(folder),
              (std::vector<std::string>{"master.secret", "saved_password.dpapi"}));
    EXPECT_EQ(store.get_string(KeyId::SavedPassword)->value_or(""), "hunter2");
  }
}

// The store of the agent (open_key_store) in each environment: always under
// an absolute base folder, never in the working folder.
// The variables the store folder comes from, put back as they were at the end.
class FolderEnvironment {
 public:
  FolderEnvironment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~FolderEnvironment() {
    for (std::size_t i = 0; i < kNames.size(); ++i) quorin::testing::set_env(kNames[i], saved_[i]);
  }
  FolderEnvironment(const FolderEnvironment&) = delete;
  FolderEnvironment& operator=(const FolderEnvironment&) = delete;
  void set(const std::optional<std::string>& local, const std::optional<std::string>& xdg,
           const std::optional<std::string>& home) {
    quorin::testing::set_env("LOCALAPPDATA", local);
    quorin::testing::set_env("XDG_DATA_HOME", xdg);
    quorin::testing::set_env("HOME", home);
  }

 private:
  static constexpr std::array<const char*, 3> kNames = {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"};
  std::vector<std::optional<std::string>> saved_;
};

TEST(KeyStoreFolderTest, OnlyAbsoluteBaseFoldersAreUsed) {
  const auto root = quorin::testing::make_temp_dir("quorin-keystore-env");
  const auto cwd = root / "cwd";
  fs::create_directories(cwd);
  FolderEnvironment environment;
  const auto saved_cwd = fs::current_path();
  fs::current_path(cwd);
  struct Case {
    const char* name;
    std::optional<std::string> local, xdg, home;
    fs::path folder;
  };
  const std::string home = (root / "home").string();
  const Case cases[] = {
      {"empty LOCALAPPDATA", "", (root / "xdg").string(), home, root / "xdg" / "Quorin"},
      {"relative LOCALAPPDATA", "local", (root / "xdg").string(), home, root / "xdg" / "Quorin"},
      {"relative XDG_DATA_HOME", std::nullopt, "xdg", home,
       root / "home" / ".local" / "share" / "Quorin"},
      {"empty XDG_DATA_HOME", "", "", home, root / "home" / ".local" / "share" / "Quorin"},
      {"relative HOME", std::nullopt, std::nullopt, "home", ""},
      {"no HOME", std::nullopt, std::nullopt, std::nullopt, ""},
  };
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  ASSERT_EQ(::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found), 0);
  ASSERT_NE(found, nullptr);
  const fs::path passwd_store = fs::path(found->pw_dir) / ".local" / "share" / "Quorin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    environment.set(c.local, c.xdg, c.home);
    auto store = open_key_store();
    const auto* file_store = dynamic_cast<const FileKeyStore*>(store.get());
    ASSERT_NE(file_store, nullptr);
    if (c.folder.empty()) {
      // The passwd entry's home: looked at, not written to (it is the real one).
      EXPECT_EQ(file_store->folder(), passwd_store);
      continue;
    }
    EXPECT_EQ(file_store->folder(), c.folder);
    ASSERT_TRUE(store->set_bytes(KeyId::DeviceId, std::string_view("device-1")).ok());
    EXPECT_TRUE(fs::exists(key_entry_path(c.folder, KeyId::DeviceId)));
    EXPECT_EQ(**store->get_string(KeyId::DeviceId), "device-1");
    EXPECT_EQ(std::distance(fs::directory_iterator(cwd), {}), 0) << "written in the working folder";
    fs::remove_all(c.folder);
  }
  fs::current_path(saved_cwd);
  fs::remove_all(root);
}

// No absolute base folder at all (no usable variable, and a user whose passwd
// entry names no home): every operation is refused, nothing is written.
TEST(KeyStoreFolderTest, WithoutAnyAbsoluteBaseFolderTheStoreRefuses) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "not root: cannot run as a user without a passwd entry";
  }
  const auto cwd = quorin::testing::make_temp_dir("quorin-keystore-nohome");
  fs::permissions(cwd, fs::perms::all);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A user id with no passwd entry, in a working folder it may write to.
    ::close(pipe_fds[0]);
    std::string said;
    const uid_t nobody = 48213;
    if (::getpwuid(nobody) != nullptr || ::chdir(cwd.c_str()) != 0 || ::setgid(nobody) != 0 ||
        ::setuid(nobody) != 0) {
      said = "set-up failed";
    } else {
      ::unsetenv("LOCALAPPDATA");
      ::setenv("XDG_DATA_HOME", "data", 1);
      ::unsetenv("HOME");
      auto store = open_key_store();
      auto set = store->set_bytes(KeyId::DeviceId, std::string_view("device-1"));
      auto got = store->get(KeyId::DeviceId);
      said = (set ? std::string("set ok") : set.error().display()) + "\n" +
             (got ? std::string("get ok") : got.error().display());
    }
    (void)!::write(pipe_fds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string heard;
  char chunk[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) heard.append(chunk, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string refusal = "key store error: " + std::string(kNoKeyStoreFolder);
  EXPECT_EQ(heard, refusal + "\n" + refusal);
  EXPECT_EQ(std::distance(fs::directory_iterator(cwd), {}), 0) << "written in the working folder";
  fs::remove_all(cwd);
}

TEST(KeyStoreFolderTest, LocalAppDataWinsThenXdgDataHomeThenHome) {
  FolderEnvironment environment;
  environment.set("/x/local", "/x/xdg", std::nullopt);
  EXPECT_EQ(*default_key_store_folder(), fs::path("/x/local/Quorin"));
  environment.set(std::nullopt, "/x/xdg", std::nullopt);
  EXPECT_EQ(*default_key_store_folder(), fs::path("/x/xdg/Quorin"));
  environment.set(std::nullopt, std::nullopt, "/x/home");
  EXPECT_EQ(*default_key_store_folder(), fs::path("/x/home/.local/share/Quorin"));
  EXPECT_EQ(key_entry_path("/f", KeyId::AgentCert), fs::path("/f/agent_cert.dpapi"));
}

}  // namespace
}  // namespace quorin::platform
