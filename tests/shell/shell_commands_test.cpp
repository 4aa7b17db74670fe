// The consent, support-code and device command bodies against the test backend
// (real TLS with client certificates), and the viewer address.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "backend/pairing.hpp"
#include "backend_test_env.hpp"
#include "core/json/parser.hpp"
#include "core/json/write.hpp"
#include "shell/commands/consent_commands.hpp"
#include "shell/commands/device_commands.hpp"
#include "shell/commands/support_code_commands.hpp"

namespace quorin::shell {
namespace {

namespace fs = std::filesystem;
using platform::KeyId;
using quorin::testing::member_text;
using quorin::testing::parse_json;
using quorin::testing::run;

// Compared as a whole string, so the dash and the backticks are part of what the commands must
// return. Polling, answering and setting the unattended password all share this text.
constexpr std::string_view kNotPaired = "not paired — call `pair_device` first";
constexpr std::string_view kEmail = "user@example.com";
// The test backend accepts this password together with kEmail; the support-code test sends "wrong"
// with the same address to get a 401.
constexpr std::string_view kPassword = "correct horse battery staple";

// Folds two kinds of failure into one string: text that does not parse gives "bad test JSON", and
// a record that refuses the value gives its own display text. Tests can therefore tell a mistyped
// literal from a real refusal by looking at the error.
template <class T>
Result<T, std::string> args_from(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(std::string("bad test JSON"));
  auto read = json::from_value<T>(*value);
  if (!read) return fail(read.error().display());
  return std::move(*read);
}

// Runs the command bodies against the test backend with the fixture's config_ and store(), then
// looks at what the backend recorded. A fresh store has no device id, so tests that need a paired
// computer call enrol() first.
class ShellCommandsTest : public quorin::testing::BackendTest {
 protected:
  // Enrols through the production function and returns the device id the backend gave. ASSERT
  // macros need a void function, so a failure is recorded with EXPECT and an empty id is returned;
  // the test then goes on.
  std::string enrol() {
    auto info = run(backend::enroll_if_needed(config_, store()));
    EXPECT_TRUE(info.ok()) << info.error().display();
    return info.ok() ? info->deviceId : std::string();
  }
  // A count of 0 proves that a command decided locally and sent nothing to this path.
  std::size_t request_count(std::string_view path) { return backend().requests(path).size(); }
  std::string last_body(std::string_view path) {
    // With nothing recorded the result is an empty string, because back() on an empty list is
    // undefined; a comparison with the expected body then fails normally.
    auto requests = backend().requests(path);
    return requests.empty() ? std::string() : member_text(requests.back(), "body");
  }
};

// ---- consent requests

TEST_F(ShellCommandsTest, UnenrolledComputerPollsNothingAndCannotAnswer) {
  // Having no device id is a normal state for polling, which gives an empty list, but an error for
  // answering, since there is no device to answer for. The counts below show that neither reached
  // the backend.
  auto pending = run(poll_pending_consent_with(config_, store()));
  ASSERT_TRUE(pending.ok()) << pending.error();
  EXPECT_TRUE(pending->empty());
  auto answer = run(respond_consent_with(config_, store(), {"s1", true}));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kNotPaired);
  EXPECT_EQ(request_count("/api/agent/sessions/pending-consent"), 0u);
  EXPECT_EQ(request_count("/api/agent/sessions/consent"), 0u);
}

TEST_F(ShellCommandsTest, DeviceIdWithoutCertificateIsNotPairedForBoth) {
  enrol();
  // Removes the certificate key but leaves the device id. Polling looks at both: no id means an
  // empty list, while an id without its key is the "not paired" error.
  ASSERT_TRUE(store().remove(KeyId::AgentCertKey).ok());
  auto pending = run(poll_pending_consent_with(config_, store()));
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error(), kNotPaired);
  auto answer = run(respond_consent_with(config_, store(), {"s1", true}));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kNotPaired);
}

TEST_F(ShellCommandsTest, PendingListKeepsOnlyTheTwoMembersAndIgnoresSuccess) {
  const std::string device = enrol();
  // The override and last_body() look the path up by its exact text, so slashes left over from the
  // base URL would make this test miss both.
  config_.api_base_url += "//";  // every trailing slash is removed
  // The answer says success is false, yet the list is still used. The extra member "viewer" must
  // be dropped, and "t2" shows that createdAt is carried as text without being read as a date.
  backend().override_answer(
      "/api/agent/sessions/pending-consent", 200,
      R"({"success":false,"data":{"pending":[{"sessionId":"s1","createdAt":"2026-01-01T00:00:00Z","viewer":"x"},{"sessionId":"s2","createdAt":"t2"}]}})");
  auto pending = run(poll_pending_consent_with(config_, store()));
  ASSERT_TRUE(pending.ok()) << pending.error();
  EXPECT_EQ(
      json::to_string(*pending),
      R"([{"sessionId":"s1","createdAt":"2026-01-01T00:00:00Z"},{"sessionId":"s2","createdAt":"t2"}])");
  // The raw string stops right after the opening quote of the id, and the last piece closes the
  // quote and the object: {"deviceId":"<id>"}.
  EXPECT_EQ(last_body("/api/agent/sessions/pending-consent"), R"({"deviceId":")" + device + "\"}");
}

TEST_F(ShellCommandsTest, PendingListFailures) {
  enrol();
  struct Case {
    int status;
    std::string body;
    std::string expected_prefix;
    bool whole = false;  // the text must equal expected_prefix
  };
  // An absent createdAt and a null one are both refused, with different texts, so one bad entry
  // fails the whole list. For statuses other than 200 the envelope's message follows the status;
  // an empty body leaves the text ending in a colon and a space.
  const std::vector<Case> cases = {
      {200, R"({"success":true,"data":{"pending":[{"sessionId":"s1"}]}})",
       "json error: missing field `createdAt`"},
      {200, R"({"success":true,"data":{"pending":[{"sessionId":"s1","createdAt":null}]}})",
       "json error: invalid type: null, expected a string"},
      {200, R"({"success":true})", "json error: missing field `data`"},
      {403, R"({"success":false,"error":{"code":"FORBIDDEN","message":"device revoked"}})",
       "backend rejected request (403): device revoked", true},
      {500, "", "backend rejected request (500): ", true},
  };
  for (const auto& c : cases) {
    backend().override_answer("/api/agent/sessions/pending-consent", c.status, c.body, 1);
    auto pending = run(poll_pending_consent_with(config_, store()));
    ASSERT_FALSE(pending.ok()) << c.body;
    if (c.whole) {
      EXPECT_EQ(pending.error(), c.expected_prefix);
    } else {
      // rfind with start position 0 can match only at the beginning, so this is a "starts with"
      // check. It lets the JSON error carry further detail after the expected words.
      EXPECT_EQ(pending.error().rfind(c.expected_prefix, 0), 0u) << pending.error();
    }
  }
}

TEST_F(ShellCommandsTest, ConsentAnswerBodyAndFailures) {
  const std::string device = enrol();
  for (bool accept : {true, false}) {
    // The space, slash and non-ASCII letter must arrive unchanged, because the session id travels
    // in the JSON body and is not percent-encoded. The comparison below is on exact text, so it
    // also fixes the member order: accept, deviceId, sessionId.
    auto answer = run(respond_consent_with(config_, store(), {"sess 1/ä", accept}));
    ASSERT_TRUE(answer.ok()) << answer.error();  // the test backend answers 204
    EXPECT_EQ(last_body("/api/agent/sessions/consent"),
              std::string(R"({"accept":)") + (accept ? "true" : "false") + R"(,"deviceId":")" +
                  device + R"(","sessionId":"sess 1/ä"})");
  }
  // No envelope is read: the whole body is the message.
  const std::string envelope = R"({"success":false,"error":{"code":"FORBIDDEN","message":"no"}})";
  backend().override_answer("/api/agent/sessions/consent", 403, envelope, 1);
  auto refused = run(respond_consent_with(config_, store(), {"s1", true}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "backend rejected request (403): " + envelope);
  backend().override_answer("/api/agent/sessions/consent", 500, "", 1);
  refused = run(respond_consent_with(config_, store(), {"s1", true}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "backend rejected request (500): ");
}

// Needs no backend, as it only reads the argument records. An unknown member such as "other" is
// accepted, a missing required member is named in the error, and a string is not converted to a
// boolean.
TEST(ShellCommandArgs, RecordsNameTheKeyTheyRefuse) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> consent = {
      {R"({"sessionId":"s","accept":false,"other":1})", ""},
      {R"({"sessionId":"s"})", "missing field `accept`"},
      {R"({"sessionId":"s","accept":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"accept":true})", "missing field `sessionId`"},
  };
  for (const auto& c : consent) {
    auto args = args_from<RespondConsentArgs>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(args.ok()) << c.text;
    } else {
      ASSERT_FALSE(args.ok()) << c.text;
      EXPECT_EQ(args.error().rfind(c.error, 0), 0u) << args.error();
    }
  }
  // For an optional member null reads the same as leaving it out, while a value of the wrong type,
  // such as "1" for remember, is still refused.
  auto remember_null =
      args_from<GetSupportCodeArgs>(R"({"email":"a","password":"b","remember":null})");
  ASSERT_TRUE(remember_null.ok());
  EXPECT_FALSE(remember_null->remember.has_value());
  auto remember_text =
      args_from<GetSupportCodeArgs>(R"({"email":"a","password":"b","remember":"1"})");
  EXPECT_FALSE(remember_text.ok());
  // The viewer's id is optional, so an empty object is enough; the update record has a required
  // member and refuses the same text.
  auto viewer = args_from<OpenViewerArgs>("{}");
  ASSERT_TRUE(viewer.ok());
  EXPECT_FALSE(viewer->quorinId.has_value());
  EXPECT_FALSE(args_from<InstallUpdateArgs>("{}").ok());
}

// ---- support codes

TEST_F(ShellCommandsTest, SupportCodeRemembersTheLoginOnlyWhenAsked) {
  // The older address is there so that the loop can tell "left alone" from both "overwritten" and
  // "deleted".
  ASSERT_TRUE(store().set_bytes(KeyId::SavedEmail, std::string_view("old@example.com")).ok());
  // Absent and false must behave alike: the code is issued and the new device id is stored, but
  // the saved login stays as it was.
  for (std::optional<bool> remember : {std::optional<bool>(), std::optional<bool>(false)}) {
    auto code = run(get_support_code_with(config_, store(),
                                          {std::string(kEmail), std::string(kPassword), remember}));
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(*stored(KeyId::SavedEmail), "old@example.com");  // neither written nor deleted
    EXPECT_FALSE(stored(KeyId::SavedPassword).has_value());
    EXPECT_EQ(*stored(KeyId::DeviceId), code->deviceId);
  }
  // Remember is true here, but the backend rejects the login with 401. The password must not be
  // stored, so saving has to wait for the login to succeed.
  auto rejected =
      run(get_support_code_with(config_, store(), {std::string(kEmail), "wrong", true}));
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().rfind("backend rejected request (401): ", 0), 0u) << rejected.error();
  EXPECT_FALSE(stored(KeyId::SavedPassword).has_value());

  auto code = run(
      get_support_code_with(config_, store(), {std::string(kEmail), std::string(kPassword), true}));
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*stored(KeyId::SavedEmail), kEmail);
  EXPECT_EQ(*stored(KeyId::SavedPassword), kPassword);

  // Depends on the step before, which saved the email and password that this call logs in with.
  // The new device id replaces the earlier one in the store.
  auto again = run(auto_support_code_with(config_, store()));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(again->deviceId, code->deviceId);  // every call pairs anew
  EXPECT_EQ(*stored(KeyId::DeviceId), again->deviceId);
}

TEST_F(ShellCommandsTest, AutoSupportCodeWithoutACompleteSavedLoginSendsNothing) {
  // An email without a password does not count as a saved login. The fixed text "no-saved-session"
  // comes back before any login request is made.
  ASSERT_TRUE(store().set_bytes(KeyId::SavedEmail, std::string_view("user@example.com")).ok());
  auto code = run(auto_support_code_with(config_, store()));
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error(), "no-saved-session");
  EXPECT_EQ(request_count("/api/auth/login"), 0u);
}

// ---- unattended password

TEST_F(ShellCommandsTest, UnattendedPasswordIsSentAsGivenOrNull) {
  // Has to run before enrol(), while the store still has no device id.
  auto unpaired = run(set_unattended_password_with(config_, store(), {std::string("x")}));
  ASSERT_FALSE(unpaired.ok());
  EXPECT_EQ(unpaired.error(), kNotPaired);
  EXPECT_EQ(request_count("/api/agent/devices/unattended-password"), 0u);

  const std::string device = enrol();
  // Ends just after "password": so that each case adds its JSON value and the closing brace. For "
  // s3cret " the body ends in "password":" s3cret "}, with the spaces kept; no value is sent as
  // null, which stays distinct from the empty string.
  const std::string prefix = R"({"deviceId":")" + device + R"(","password":)";
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "null"}, {std::string(""), "\"\""}, {std::string(" s3cret "), "\" s3cret \""}};
  for (const auto& [password, wire] : cases) {
    auto set = run(set_unattended_password_with(config_, store(), {password}));
    ASSERT_TRUE(set.ok()) << set.error();
    EXPECT_EQ(last_body("/api/agent/devices/unattended-password"), prefix + wire + "}");
  }
  backend().override_answer("/api/agent/devices/unattended-password", 400, "too short", 1);
  auto refused = run(set_unattended_password_with(config_, store(), {std::string("x")}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "backend rejected request (400): too short");
}

// ---- viewer address

TEST(ViewerUrl, FollowsTheSiteUrlAndTheAddress) {
  struct Case {
    std::string site;
    std::optional<std::string> id;
    std::string expected;
  };
  // Trailing slashes go before /connect is added, but a path such as /site stays. An empty id
  // gives the same address as none. In the id a space becomes %20 and ä becomes its UTF-8 bytes
  // %C3%A4, while # is kept, so what follows it is a fragment. The scheme comes out in lower case.
  const std::vector<Case> cases = {
      {"https://quorin.app", std::nullopt, "https://quorin.app/connect"},
      {"https://quorin.app//", std::string("123456789"), "https://quorin.app/connect?id=123456789"},
      {"https://quorin.app/", std::string(""), "https://quorin.app/connect"},
      {"https://quorin.app", std::string("12 34"), "https://quorin.app/connect?id=12%2034"},
      {"https://quorin.app", std::string("1#top"), "https://quorin.app/connect?id=1#top"},
      {"HTTP://127.0.0.1:8080/site", std::string("ä"),
       "http://127.0.0.1:8080/site/connect?id=%C3%A4"},
  };
  for (const auto& c : cases) {
    auto url = viewer_url(c.site, c.id);
    ASSERT_TRUE(url.ok()) << c.site << ": " << url.error();
    EXPECT_EQ(*url, c.expected);
  }
  // The cases are no scheme, no text at all, a space in the scheme and a space in the host. The
  // size check below requires a reason after the prefix.
  for (std::string_view bad : {"quorin.app", "", "ht tp://x", "https://exa mple.com"}) {
    auto url = viewer_url(bad, std::string("1"));
    ASSERT_FALSE(url.ok()) << bad;
    EXPECT_EQ(url.error().rfind("bad viewer url: ", 0), 0u);
    EXPECT_GT(url.error().size(), std::string_view("bad viewer url: ").size());
  }
}

// ---- updates: only the staged, verified package is opened

class InstallUpdateTest : public ShellCommandsTest {
 protected:
  // The base set-up comes first because the staging path is built from its store_dir_. Only the
  // path is computed here.
  void SetUp() override {
    ShellCommandsTest::SetUp();
    staging_ = store_dir_ / "tmp" / "quorin-updates";
  }
  // Offers and downloads a package; its staged path.
  std::string stage(const std::string& name = "quorin-setup.bin") {
    // The test backend makes a package of 4096 bytes and answers with its address and digest,
    // which are then offered as version 0.3.0.
    const auto answer =
        parse_json(backend().control_post("/package", R"({"name":")" + name + R"(","size":4096})"));
    std::string url;
    // Writes the address as a quoted and escaped JSON string, which is why the text below adds no
    // quotes around it but does add them around the digest.
    json::write_string(url, member_text(answer, "url"));
    backend().configure(R"({"update":{"hasUpdate":true,"latestVersion":"0.3.0","downloadUrl":)" +
                        url + R"(,"checksumSha256":")" + member_text(answer, "sha256") +
                        R"(","isMandatory":false}})");
    // The download notes the package in record_, and install() passes that same record on. A file
    // that did not come through here is not in it.
    auto staged = run(backend::download_update_with(config_, {staging_, {}}, record_));
    EXPECT_TRUE(staged.ok()) << (staged.ok() ? "" : staged.error().display());
    // An empty path tells the caller that staging failed; the tests assert on it before going on.
    if (!staged.ok() || !staged->has_value()) return {};
    EXPECT_EQ((*staged)->version, "0.3.0");
    return (*staged)->path;
  }
  // Runs the install with a lambda in place of the system's file handler. The lambda notes each
  // path it is given and what that path holds at that moment, then answers with opener_result_. If
  // the command refuses the package, the lambda is not called and opened_ stays as it was.
  Result<void, std::string> install(const std::string& path) {
    return run(install_update_with({path}, staging_, record_, [this, path](const fs::path& file) {
      // Must run before the path is compared and read, so that a test can change files after the
      // command's checks but before the handler looks.
      if (before_open_) before_open_();
      opened_.push_back(file);
      std::error_code ec;
      // Compares the files themselves, not their names. With the error code a missing file gives
      // false instead of throwing out of the callback.
      same_file_.push_back(fs::equivalent(file, path, ec));
      std::ifstream in(file, std::ios::binary);
      opened_content_.assign(std::istreambuf_iterator<char>(in), {});
      return opener_result_;
    }));
  }

  fs::path staging_;
  backend::StagedUpdates record_;
  std::vector<fs::path> opened_;
  // Grows in step with opened_: entry i tells whether opened_[i] was the same file as the path
  // passed to install().
  std::vector<bool> same_file_;
  std::string opened_content_;  // what the handler read from the last path
  std::function<void()> before_open_;
  // Success unless a test sets an error.
  Result<void, std::string> opener_result_;
};

TEST_F(InstallUpdateTest, OpensTheStagedPackage) {
  const std::string path = stage();
  ASSERT_FALSE(path.empty());
  auto installed = install(path);
  ASSERT_TRUE(installed.ok()) << installed.error();
  ASSERT_EQ(opened_.size(), 1u);
  ASSERT_EQ(same_file_.size(), 1u);
  // The handler gets a fresh name, inside the stage, for the staged file itself.
  EXPECT_TRUE(same_file_[0]);
  EXPECT_EQ(opened_[0].filename(), "quorin-setup.bin");
  // The launch path is the stage, then one folder, then the package's own name, so two parents up
  // is the stage. It is compared in canonical form because the command resolves links.
  EXPECT_EQ(opened_[0].parent_path().parent_path(), fs::canonical(staging_));
  // The same file reached through ".." or a link opens the same way.
  ASSERT_TRUE(install((staging_ / ".." / "quorin-updates" / "quorin-setup.bin").string()).ok());
  // The link lies outside the stage but is accepted, since what counts is the file it resolves to.
  const fs::path link = store_dir_ / "link.bin";
  fs::create_symlink(path, link);
  ASSERT_TRUE(install(link.string()).ok());
  for (bool same : same_file_) EXPECT_TRUE(same);
  // Only the newest launch name is kept.
  EXPECT_FALSE(fs::exists(opened_[0]));
  EXPECT_TRUE(fs::exists(opened_.back()));

  // Now the handler itself fails after the checks have passed; its text must reach the caller
  // behind the usual prefix.
  opener_result_ = fail(std::string("no handler for application/octet-stream"));
  auto refused = install(path);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "could not launch installer: no handler for application/octet-stream");
}

TEST_F(InstallUpdateTest, RefusesAnythingElse) {
  const std::string path = stage();
  ASSERT_FALSE(path.empty());
  const fs::path outside = store_dir_ / "evil.sh";
  std::ofstream(outside) << "#!/bin/sh\n";
  // Lies inside the stage but was never downloaded, so being in the right folder is not enough.
  const fs::path unrecorded = staging_ / "other.bin";
  std::ofstream(unrecorded) << "x";

  // Besides the two real files, these are a bare name with no folder, an empty path, a missing
  // file and a web address. Each must fail with the launch prefix and without a call to the
  // handler.
  for (const std::string& candidate :
       {outside.string(), unrecorded.string(), std::string("quorin-setup.bin"), std::string(),
        (staging_ / "missing.bin").string(), std::string("https://example.com/setup.exe")}) {
    auto refused = install(candidate);
    ASSERT_FALSE(refused.ok()) << candidate;
    EXPECT_EQ(refused.error().rfind("could not launch installer: ", 0), 0u) << refused.error();
  }
  EXPECT_TRUE(opened_.empty());

  // The staged file changed after its download: the digest no longer matches.
  std::ofstream(path, std::ios::app) << "tampered";
  // The eight added bytes make the file 4104 bytes long. Its name and place are still the recorded
  // ones, so only its content gives it away.
  auto tampered = install(path);
  ASSERT_FALSE(tampered.ok());
  EXPECT_NE(tampered.error().find("sha256 mismatch"), std::string::npos) << tampered.error();
  // ... and a link put in its place is not followed.
  fs::remove(path);
  // Unlike a link that leads to the staged package, this one takes the package's own name and
  // leads outside the stage.
  fs::create_symlink(outside, path);
  EXPECT_FALSE(install(path).ok());
  EXPECT_TRUE(opened_.empty());
}

TEST_F(InstallUpdateTest, AFileSwappedAfterTheCheckIsNeverOpened) {
  const std::string path = stage();
  ASSERT_FALSE(path.empty());
  std::string package;
  {
    std::ifstream in(path, std::ios::binary);
    package.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Makes sure the reference copy was really read; otherwise the last check could compare two
  // empty strings.
  ASSERT_EQ(package.size(), 4096u);
  // Between the check and the handler's open, another file is renamed over the
  // staged name (what a writer of the folder could do).
  const fs::path evil = staging_ / "evil.part";
  // The file is written under another name and then renamed, so the staged name switches to the
  // new content in one step.
  before_open_ = [&] {
    std::ofstream(evil, std::ios::binary) << "#!/bin/sh\nrm -rf ~\n";
    fs::rename(evil, path);
  };
  auto installed = install(path);
  // The install still succeeds, because the launch name leads to the checked bytes whatever the
  // staged name now holds. same_file_ is not looked at here: the rename comes first, so the staged
  // name is already a different file.
  ASSERT_TRUE(installed.ok()) << installed.error();
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_NE(opened_[0], fs::canonical(path));
  EXPECT_EQ(opened_content_, package) << "the handler opened the swapped-in file";
}

TEST_F(InstallUpdateTest, AStageOthersCouldChangeIsRefused) {
  const std::string path = stage();
  ASSERT_FALSE(path.empty());
  // Lets every user write to the folder. The package is unchanged, so the refusal comes from the
  // folder alone.
  fs::permissions(staging_, fs::perms::all);
  auto refused = install(path);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("could not launch installer: staging folder ", 0), 0u)
      << refused.error();
  fs::permissions(staging_, fs::perms::owner_all);
  // Only root may give a folder to another user. Otherwise a note is printed in place of a test
  // skip, so that the checks after this block still run.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(staging_.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(install(path).ok());
    ASSERT_EQ(::chown(staging_.c_str(), 0, 0), 0);
  } else {
    std::printf("[  SKIPPED ] another user's stage: changing a folder's owner needs root\n");
  }
  EXPECT_TRUE(opened_.empty());
  // With mode and owner restored the same package installs, which shows that the refusals left it
  // and its record intact.
  EXPECT_TRUE(install(path).ok());
}

TEST_F(InstallUpdateTest, NoUpdateAnswersNull) {
  // No update was offered to the backend in this test. That is a success without a value, so
  // callers must check has_value() before using the result.
  auto none = run(backend::download_update_with(config_, {staging_, {}}, record_));
  ASSERT_TRUE(none.ok()) << none.error().display();
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace quorin::shell
