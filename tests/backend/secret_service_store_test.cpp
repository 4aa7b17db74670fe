// The key store with its master secret in a real Secret Service
// (gnome-keyring-daemon on a private bus), without one, and with one that
// never answers. A process reaches one session bus for its life, as the agent
// does: each test's own process uses one bus, and further starts of the agent
// are the probe (key_store_probe) on the bus a case needs.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "platform/key_store.hpp"
#include "platform/linux/file_key_store.hpp"
#include "platform/linux/master_secret.hpp"
#include "platform/linux/secret_service.hpp"
#include "private_keyring.hpp"
#include "support/build_paths.hpp"
#include "support/log_capture.hpp"
#include "support/subprocess.hpp"
#include "test_backend_fixture.hpp"

namespace quorin::platform {
namespace {

using linux_impl::FileKeyStore;
using linux_impl::FileKeyStoreOptions;
using linux_impl::MasterSecretPlace;
using linux_impl::MasterSecrets;
using linux_impl::SecretServiceOptions;
using quorin::testing::PrivateKeyring;
namespace fs = std::filesystem;

constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lines holding `needle`.
std::size_t count(const std::vector<std::string>& lines, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = quorin::testing::make_temp_dir("quorin-ss-store");
    ASSERT_FALSE(root_.empty());
    machine_id_ = root_ / "machine-id";
    std::ofstream(machine_id_) << kMachineId << "\n";
    std::string why;
    keyring_ = PrivateKeyring::start(true, why);
    ASSERT_NE(keyring_, nullptr) << why;
  }
  void TearDown() override {
    quorin::testing::set_env("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    keyring_.reset();
    fs::remove_all(root_);
  }

  // A resolver as one start of the agent has it, on this process's session bus.
  static std::shared_ptr<MasterSecrets> start(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return std::make_shared<MasterSecrets>(
        linux_impl::make_secret_service_vault(SecretServiceOptions{timeout}),
        std::chrono::milliseconds(0));
  }
  static void use_bus(const std::string& address) {
    quorin::testing::set_env("DBUS_SESSION_BUS_ADDRESS", address);
  }
  std::unique_ptr<FileKeyStore> store(const fs::path& folder,
                                      std::shared_ptr<MasterSecrets> secrets) {
    return std::make_unique<FileKeyStore>(FileKeyStoreOptions{folder, machine_id_, secrets});
  }
  // Another start of the agent, on `bus`: the probe's output lines.
  std::vector<std::string> probe(const fs::path& folder, const std::string& bus,
                                 std::vector<std::string> commands) {
    quorin::testing::Subprocess::Options o;
    o.argv = {quorin::testing::build_path(QUORIN_KEY_STORE_PROBE), folder.string(),
              machine_id_.string()};
    o.argv.insert(o.argv.end(), commands.begin(), commands.end());
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", bus}, {"NO_COLOR", "1"}};
    auto p = quorin::testing::Subprocess::start(o);
    EXPECT_TRUE(p.has_value());
    std::vector<std::string> lines;
    if (!p) return lines;
    while (auto line = p->read_line(std::chrono::seconds(60))) lines.push_back(*line);
    EXPECT_EQ(p->wait(std::chrono::seconds(30)), 0) << joined(lines);
    return lines;
  }
  static void fill(SecureStore& s) {
    for (KeyId id : kAllKeyIds) {
      ASSERT_TRUE(s.set_bytes(id, "value of " + std::string(key_id_name(id))).ok());
    }
  }
  static void expect_filled(SecureStore& s) {
    for (KeyId id : kAllKeyIds) {
      auto got = s.get_string(id);
      ASSERT_TRUE(got.ok()) << key_id_name(id) << ": " << got.error().display();
      ASSERT_TRUE(got->has_value()) << key_id_name(id);
      EXPECT_EQ(**got, "value of " + std::string(key_id_name(id)));
    }
  }

  fs::path root_;
  fs::path machine_id_;
  std::unique_ptr<PrivateKeyring> keyring_;
};

TEST_F(SecretServiceStoreTest, CopiedFolderWithTheMachineIdDoesNotOpenWhenTheServiceHoldsTheKey) {
  use_bus(keyring_->bus_address());
  const auto folder = root_ / "Quorin";
  auto secrets = start();
  fill(*store(folder, secrets));
  EXPECT_EQ(secrets->place(folder), MasterSecretPlace::SecretService);
  // The file beside the entries holds no secret, only the reference.
  const auto reference = read_text(folder / "master.secret");
  EXPECT_EQ(reference.rfind("secret-service ", 0), 0u) << reference;

  // The probe of the attack: the folder and /etc/machine-id taken to another
  // account or computer, whose agent starts over them.
  fs::copy(folder, root_ / "Copy", fs::copy_options::recursive);
  std::string why;
  auto other_keyring = PrivateKeyring::start(true, why);
  ASSERT_NE(other_keyring, nullptr) << why;
  struct Case {
    const char* name;
    std::string bus;
    std::string error;
  };
  const Case cases[] = {
      {"another user's keyring", other_keyring->bus_address(),
       "err key store error: CryptUnprotectData failed"},
      {"no keyring at all", other_keyring->silent_address(),
       "err key store error: Secret Service unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = probe(root_ / "Copy", c.bus,
                             {"get=identity_private", "get=agent_cert_key", "get=device_id"});
    for (const char* entry : {"identity_private", "agent_cert_key", "device_id"}) {
      EXPECT_EQ(count(lines, std::string("get ") + entry + " " + c.error), 1u) << joined(lines);
    }
    EXPECT_EQ(count(lines, "value of"), 0u) << joined(lines);
  }
  // The same user's keyring still opens the original and the copy at the next start.
  expect_filled(*store(folder, start()));
  expect_filled(*store(root_ / "Copy", start()));
}

TEST_F(SecretServiceStoreTest, FileHeldSecretMovesIntoTheServiceAndEveryEntryStaysReadable) {
  const auto folder = root_ / "Quorin";
  std::string why;
  auto bare = PrivateKeyring::start(false, why);  // a session bus without a keyring
  ASSERT_NE(bare, nullptr) << why;
  const auto before = probe(folder, bare->bus_address(), {"fill", "place"});
  EXPECT_EQ(count(before, "fill ok"), 1u) << joined(before);
  EXPECT_EQ(count(before, "place file"), 1u) << joined(before);
  EXPECT_EQ(count(before, "WARN"), 1u) << joined(before);
  EXPECT_EQ(count(before, "no Secret Service answers"), 1u) << joined(before);
  const auto file_secret = read_text(folder / "master.secret");
  ASSERT_EQ(file_secret.size(), 32u);
  // Before the move the folder alone opens: the fault this guards against.
  fs::copy(folder, root_ / "Before", fs::copy_options::recursive);
  expect_filled(*store(root_ / "Before", std::make_shared<MasterSecrets>(nullptr)));

  // The first start with a Secret Service moves the secret and keeps every entry.
  use_bus(keyring_->bus_address());
  {
    quorin::testing::LogCapture logs;
    auto secrets = start();
    expect_filled(*store(folder, secrets));
    EXPECT_EQ(secrets->place(folder), MasterSecretPlace::SecretService);
    EXPECT_EQ(logs.count({"INFO", "master secret moved into the Secret Service"}), 1u);
    EXPECT_EQ(logs.count({"WARN"}), 0u);
  }
  const auto after = read_text(folder / "master.secret");
  EXPECT_EQ(after.rfind("secret-service ", 0), 0u);
  EXPECT_EQ(after.find(file_secret), std::string::npos);
  // Later starts read it from the service; new entries open too.
  const auto later = probe(folder, keyring_->bus_address(),
                           {"check", "place", "set=saved_email=late@example.com"});
  EXPECT_EQ(count(later, "check ok"), 1u) << joined(later);
  EXPECT_EQ(count(later, "place secret-service"), 1u) << joined(later);
  EXPECT_EQ(**store(folder, start())->get_string(KeyId::SavedEmail), "late@example.com");
  // The moved folder no longer opens by itself.
  fs::copy(folder, root_ / "After", fs::copy_options::recursive);
  auto copy = store(root_ / "After", std::make_shared<MasterSecrets>(nullptr));
  EXPECT_FALSE(copy->get(KeyId::IdentityPrivate).ok());
}

TEST_F(SecretServiceStoreTest, WithoutAnAnsweringServiceTheFileIsUsedWithOneWarning) {
  std::string why;
  auto bare = PrivateKeyring::start(false, why);
  ASSERT_NE(bare, nullptr) << why;
  struct Case {
    const char* name;
    std::string bus;
  };
  // The bus that answers comes last: this process keeps the first bus it reaches.
  const Case cases[] = {
      {"no bus behind the address", "unix:path=" + (root_ / "nothing.sock").string()},
      {"a bus that never answers", bare->silent_address()},
      {"bus without a Secret Service", bare->bus_address()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_bus(c.bus);
    const auto folder = root_ / c.name;
    quorin::testing::LogCapture logs;
    auto secrets = start(std::chrono::milliseconds(800));
    const auto started = std::chrono::steady_clock::now();
    // Several stores of one process, as the agent opens them.
    fill(*store(folder, secrets));
    expect_filled(*store(folder, secrets));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(secrets->place(folder), MasterSecretPlace::File);
    EXPECT_EQ(read_text(folder / "master.secret").size(), 32u);
    EXPECT_EQ(logs.count({"WARN", "no Secret Service answers",
                          "the key store's master secret stays in a file"}),
              1u);
    // A silent service costs one bounded wait, once per process.
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

TEST_F(SecretServiceStoreTest, SecretMissingFromTheServiceFailsToOpenThenIsRecreated) {
  use_bus(keyring_->bus_address());
  const auto folder = root_ / "Quorin";
  fill(*store(folder, start()));
  std::string why;
  auto other = PrivateKeyring::start(true, why);  // the keyring was cleared
  ASSERT_NE(other, nullptr) << why;
  // Nothing opens; a write makes a fresh store, without the entries that can never open.
  const auto lines =
      probe(folder, other->bus_address(),
            {"get=device_id", "set=device_id=fresh", "get=device_id", "get=identity_private"});
  EXPECT_EQ(count(lines, "get device_id err key store error: CryptUnprotectData failed"), 1u)
      << joined(lines);
  EXPECT_EQ(count(lines, "set device_id ok"), 1u) << joined(lines);
  EXPECT_EQ(count(lines, "missing from the Secret Service; store re-created"), 1u) << joined(lines);
  EXPECT_EQ(count(lines, "get device_id ok fresh"), 1u) << joined(lines);
  EXPECT_EQ(count(lines, "get identity_private absent"), 1u) << joined(lines);
  const auto again = probe(folder, other->bus_address(), {"get=device_id"});
  EXPECT_EQ(count(again, "get device_id ok fresh"), 1u) << joined(again);
}

TEST_F(SecretServiceStoreTest, AnUnreachableServiceKeepsTheStoreIntact) {
  use_bus(keyring_->bus_address());
  const auto folder = root_ / "Quorin";
  fill(*store(folder, start()));
  std::string why;
  auto bare = PrivateKeyring::start(false, why);
  ASSERT_NE(bare, nullptr) << why;
  const auto lines =
      probe(folder, bare->bus_address(), {"get=device_id", "set=saved_email=x", "get=quorin_id"});
  EXPECT_EQ(count(lines, "get device_id err key store error: Secret Service unavailable: "), 1u)
      << joined(lines);
  EXPECT_EQ(count(lines, "set saved_email err key store error: Secret Service unavailable: "), 1u)
      << joined(lines);
  EXPECT_EQ(count(lines, "which does not answer"), 1u) << joined(lines);
  // Nothing was replaced: with the service back, everything opens.
  expect_filled(*store(folder, start()));
}

TEST(IncompleteMasterSecretTest, IsRecreatedWithAWarning) {
  const auto root = quorin::testing::make_temp_dir("quorin-short-secret");
  std::ofstream(root / "machine-id") << kMachineId << "\n";
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"empty", ""}, {"short", std::string(7, 'x')}, {"long", std::string(40, 'y')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = root / c.name;
    fs::create_directories(folder);
    std::ofstream(folder / "master.secret", std::ios::binary) << c.content;
    quorin::testing::LogCapture logs;
    FileKeyStore s(FileKeyStoreOptions{folder, root / "machine-id"});
    // Reading finds nothing to open; the first write re-creates the store.
    EXPECT_FALSE(s.get(KeyId::DeviceId)->has_value());
    auto put = s.set_bytes(KeyId::DeviceId, std::string_view("device"));
    ASSERT_TRUE(put.ok()) << put.error().display();
    EXPECT_EQ(logs.count({"WARN", "was incomplete (" + std::to_string(c.content.size()) +
                                      " bytes); store re-created"}),
              1u);
    EXPECT_EQ(**s.get_string(KeyId::DeviceId), "device");
    EXPECT_EQ(read_text(folder / "master.secret").size(), 32u);
    FileKeyStore again(FileKeyStoreOptions{folder, root / "machine-id"});
    EXPECT_EQ(**again.get_string(KeyId::DeviceId), "device");
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace quorin::platform
