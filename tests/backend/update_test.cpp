/*
 * Follows an update from the backend's offer to a staged file on disk, using real requests to the
 * test backend. A typical test registers a package, announces it, downloads, and then inspects the
 * result, the recorded requests and the staging folder. package() has to run before offer(),
 * because the offer carries the URL and digest it returns. All downloads within one test share
 * staging_ and staged_, so a second download meets what the first one left.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fstream>

#include <gtest/gtest.h>

#include "backend/update.hpp"
#include "backend_test_env.hpp"
#include "core/json/write.hpp"

namespace quorin::backend {
namespace {

namespace fs = std::filesystem;
using quorin::testing::member_text;
using quorin::testing::parse_json;
using quorin::testing::run;

class UpdateTest : public quorin::testing::BackendTest {
 protected:
  // The base set-up runs first because staging_ is derived from store_dir_. The folder lies two
  // levels below it, so a test can give the parent its own permissions.
  void SetUp() override {
    BackendTest::SetUp();
    staging_ = store_dir_ / "staging" / "quorin-updates";
  }
  // Registers a package of `size` bytes; its URL and digest.
  std::pair<std::string, std::string> package(const std::string& name, std::uint64_t size,
                                              bool digest = true,
                                              std::optional<std::uint64_t> stall_after = {}) {
    // package("stall.exe", 1 << 20, true, 1000) sends
    // {"name":"stall.exe","size":1048576,"sha256":true,"stall_after":1000}. The name is inserted
    // unescaped, so it must not contain quotes or backslashes.
    std::string order = R"({"name":")" + name + R"(","size":)" + std::to_string(size) +
                        R"(,"sha256":)" + (digest ? "true" : "false");
    if (stall_after) order += R"(,"stall_after":)" + std::to_string(*stall_after);
    order += "}";
    const auto answer = parse_json(backend().control_post("/package", order));
    return {member_text(answer, "url"), member_text(answer, "sha256")};
  }
  // The URL is written as an escaped JSON string because one test puts a backslash in it. Version
  // and digest are inserted as they are and have to be plain text.
  void offer(const std::string& url, const std::string& digest, const char* version = "0.3.0") {
    std::string quoted_url;
    json::write_string(quoted_url, url);
    backend().configure(R"({"update":{"hasUpdate":true,"latestVersion":")" + std::string(version) +
                        R"(","downloadUrl":)" + quoted_url + R"(,"checksumSha256":")" + digest +
                        R"(","isMandatory":true,"releaseNotes":"notes"}})");
  }
  Result<std::optional<StagedUpdate>> download(
      std::chrono::seconds stall = std::chrono::seconds(30)) {
    DownloadOptions options{staging_, {}};
    options.stream.stall_timeout = stall;
    return run(download_update_with(config_, options, staged_));
  }
  std::vector<std::string> staging_entries() {
    std::vector<std::string> names;
    // A missing folder counts as empty, so a check for no entries holds whether or not the
    // download got as far as creating it. Iterating over a missing folder would throw.
    if (!fs::exists(staging_)) return names;
    for (const auto& e : fs::directory_iterator(staging_)) names.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted for comparison. Every entry is
    // listed, which means that a leftover partial file would show up as well.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path staging_;
  StagedUpdates staged_;
};

TEST_F(UpdateTest, NoUpdateAnswersNullAndAsksWithPlatformChannelAndVersion) {
  ::unsetenv("QUORIN_UPDATE_CHANNEL");
  auto none = download();
  ASSERT_TRUE(none.ok()) << none.error().display();
  EXPECT_FALSE(none->has_value());
  ::setenv("QUORIN_UPDATE_CHANNEL", "beta", 1);
  ASSERT_TRUE(download().ok());
  ::unsetenv("QUORIN_UPDATE_CHANNEL");
  auto checks = backend().requests("/api/agent/update-check");
  // Each download() asks once, so the unset channel and "beta" give one recorded check each, in
  // that order.
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(member_text(checks[0], "query"), "platform=linux&channel=stable&current=0.2.8");
  EXPECT_EQ(member_text(checks[1], "query"), "platform=linux&channel=beta&current=0.2.8");
  EXPECT_EQ(member_text(*checks[0].find("headers"), "User-Agent"), "quorin-agent/0.2.8");
}

// Two offers that cannot be installed: one has an update but a null digest, the other a digest but
// hasUpdate false. Both count as success without a value, and the package URL must never be
// requested.
TEST_F(UpdateTest, MissingDigestMeansNothingToInstall) {
  auto [url, digest] = package("setup.exe", 1000);
  backend().configure(R"({"update":{"hasUpdate":true,"latestVersion":"1","downloadUrl":")" + url +
                      R"(","checksumSha256":null,"isMandatory":false}})");
  auto none = download();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  backend().configure(R"({"update":{"hasUpdate":false,"latestVersion":"1","downloadUrl":")" + url +
                      R"(","checksumSha256":")" + digest + R"(","isMandatory":false}})");
  ASSERT_FALSE(download()->has_value());
  EXPECT_TRUE(backend().requests("/downloads/setup.exe").empty());
  EXPECT_TRUE(staging_entries().empty());
}

TEST_F(UpdateTest, StagesAVerifiedPackageInEitherCase) {
  // 3 MiB plus 7 bytes makes 3145735, an odd length that leaves a short last piece whatever the
  // usual buffer size.
  const std::uint64_t size = 3 * 1024 * 1024 + 7;
  auto [url, digest] = package("quorin-setup-0.3.0.exe", size);
  // The second pass finds the first pass's file in place, so it also covers staging under a name
  // that already exists.
  for (bool upper : {false, true}) {
    std::string expected = digest;
    if (upper) {
      // The cast is needed because std::toupper is undefined for negative char values.
      for (auto& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    offer(url, expected);
    auto staged = download();
    ASSERT_TRUE(staged.ok()) << staged.error().display();
    ASSERT_TRUE(staged->has_value());
    EXPECT_EQ((*staged)->version, "0.3.0");
    EXPECT_TRUE((*staged)->isMandatory);
    EXPECT_EQ((*staged)->path, (staging_ / "quorin-setup-0.3.0.exe").string());
    EXPECT_EQ(fs::file_size((*staged)->path), size);
    // Exactly one entry means that no temporary or partial file stays beside the finished package.
    EXPECT_EQ(staging_entries(), (std::vector<std::string>{"quorin-setup-0.3.0.exe"}));
  }
  // The content is the package's: first and last bytes of the repeating block.
  std::ifstream in(staging_ / "quorin-setup-0.3.0.exe", std::ios::binary);
  EXPECT_EQ(in.get(), 0);
  EXPECT_EQ(in.get(), 1);
}

TEST_F(UpdateTest, MismatchKeepsTheEarlierStagedFile) {
  auto [url, digest] = package("setup.exe", 4096);
  fs::create_directories(staging_);
  // Created folders get their mode from the umask. Both levels are set to owner-only, since
  // otherwise the download could be refused because of the folder and the digest would never be
  // compared.
  fs::permissions(staging_.parent_path(), fs::perms::owner_all);
  fs::permissions(staging_, fs::perms::owner_all);
  std::ofstream(staging_ / "setup.exe") << "earlier";
  // This digest has the right length of 64, so the failure comes from comparing the values, and
  // the message can quote the expected and the actual one.
  const std::string wrong(64, '0');
  offer(url, wrong);
  auto result = download();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(),
            "internal: installer sha256 mismatch: sha256 mismatch (expected " + wrong + ", got " +
                digest + ")");
  std::ifstream in(staging_ / "setup.exe");
  std::string content;
  in >> content;
  // The existing file may be replaced only after the new content has been verified, so its old
  // text must survive the mismatch.
  EXPECT_EQ(content, "earlier");
  EXPECT_EQ(staging_entries(), (std::vector<std::string>{"setup.exe"}));
  // These have 65 and 63 characters. A trailing blank is not trimmed and a matching beginning is
  // not enough.
  for (const std::string& bad : {digest + " ", digest.substr(0, 63)}) {
    offer(url, bad);
    EXPECT_FALSE(download().ok());
  }
}

TEST_F(UpdateTest, MissingPackageIsABackendError) {
  const std::string url = backend().base_url() + "/downloads/none.exe";
  // A digest must be present, or the offer would count as nothing to install and the missing
  // package would never be requested.
  offer(url, std::string(64, 'a'));
  auto result = download();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(),
            "backend rejected request (404): update download failed: " + url);
  EXPECT_TRUE(staging_entries().empty());
}

TEST_F(UpdateTest, FileNameComesFromTheUrlAndStaysInsideTheFolder) {
  auto [url, digest] = package("pkg.bin", 100);
  // The test backend serves the same package under any query; the name keeps it.
  offer(url + "?file=a\\b.exe", digest);
  auto staged = download();
  ASSERT_TRUE(staged.ok()) << staged.error().display();
  // After the last slash comes "pkg.bin?file=a\b.exe". The backslash separates too, which leaves
  // "b.exe".
  EXPECT_EQ(fs::path((*staged)->path).filename(), "b.exe");
  EXPECT_EQ(fs::path((*staged)->path).parent_path(), staging_);
}

TEST_F(UpdateTest, OversizePackageStopsAtTheLimitWithoutHoldingIt) {
  // The limit is 314572800 bytes, or 300 * 1024 * 1024, and this package is one byte over it. No
  // digest is requested for it; the offer carries 64 filler characters, because the size has to
  // stop the download first.
  auto [url, digest] = package("huge.exe", kMaxInstallerBytes + 1, /*digest=*/false);
  offer(url, std::string(64, 'a'));
  auto result = download();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "internal: installer too large (314572801 bytes)");
  EXPECT_TRUE(staging_entries().empty());
  // On Linux ru_maxrss is in KiB and is the peak since the process started, so it includes earlier
  // tests of the same run. The bound of 150 MiB is half the package size.
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  EXPECT_LT(usage.ru_maxrss, 150 * 1024) << "peak memory (KiB): the body was held in memory";
}

TEST_F(UpdateTest, AStagingFolderOthersCouldChangeIsRefused) {
  auto [url, digest] = package("setup.bin", 4096);
  offer(url, digest);
  const fs::path parent = staging_.parent_path();
  const bool root = ::geteuid() == 0;
  // Each case departs from an owner-only folder under an owner-only parent in a single property,
  // so a refusal can be traced to that property.
  struct Case {
    const char* name;
    fs::perms parent_mode;
    fs::perms mode;
    bool foreign_owner;
  };
  using fs::perms;
  const perms owner_only = perms::owner_all;
  const Case cases[] = {
      {"another user's folder", owner_only, owner_only, true},
      {"group-writable", owner_only, owner_only | perms::group_all, false},
      {"world-writable", owner_only, perms::all, false},
      {"readable by others", owner_only, owner_only | perms::group_read | perms::others_read,
       false},
      {"a parent others can write", perms::all, owner_only, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The tree is rebuilt for each case so that no owner or mode carries over. The modes are set
    // explicitly because the umask shapes what create_directories() makes.
    fs::remove_all(parent, ec);
    fs::create_directories(staging_);
    fs::permissions(parent, c.parent_mode);
    fs::permissions(staging_, c.mode);
    if (c.foreign_owner) {
      if (!root) {
        // Printed by hand because GTEST_SKIP would leave the whole test, while the remaining cases
        // need no root.
        std::printf("[  SKIPPED ] case \"%s\": changing a folder's owner needs root\n", c.name);
        continue;
      }
      ASSERT_EQ(::chown(staging_.c_str(), 65534, 65534), 0);
    }
    auto result = download();
    ASSERT_FALSE(result.ok());
    // Only the beginning of the message is compared, as the cases are refused for different
    // reasons.
    EXPECT_EQ(result.error().display().rfind("internal: create staging dir: staging folder ", 0),
              0u)
        << result.error().display();
    EXPECT_TRUE(staging_entries().empty());
  }
  // A folder the stage makes itself is this user's only.
  std::error_code ec;
  // The parent is removed too, so the download has to create both levels, and both are checked
  // below.
  fs::remove_all(parent, ec);
  auto staged = download();
  ASSERT_TRUE(staged.ok()) << staged.error().display();
  struct stat st {};
  ASSERT_EQ(::stat(staging_.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits along with the
  // permissions, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::stat(parent.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(UpdateTest, StalledDownloadTimesOut) {
  // The package is 1048576 bytes long but is set to stall after 1000. The one-second timeout below
  // replaces the 30-second default to keep the test short.
  auto [url, digest] = package("stall.exe", 1 << 20, true, 1000);
  offer(url, digest);
  auto result = download(std::chrono::seconds(1));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), AgentError::Kind::Http);
  // The bytes that did arrive must not stay behind as a partial file.
  EXPECT_TRUE(staging_entries().empty());
}

}  // namespace
}  // namespace quorin::backend
