// The command dispatcher over the real bodies: which names it handles, where
// it answers, how the shell's own argument errors read, and the answers of the
// commands against the test backend.
#include "shell/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "core/json/parser.hpp"
#include "platform/key_store.hpp"
#include "support/xvfb.hpp"
#include "test_backend_fixture.hpp"

namespace quorin::shell {
namespace {

using namespace std::chrono_literals;

// A stand-in for the shell's windows: a thread of its own plays the main thread.
class FakeWindows final : public WindowHost {
 public:
  FakeWindows() : thread_([this] { loop(); }) {}
  // The flag is set under the lock so that the loop cannot miss it between its check and its wait.
  // Work already queued still runs before the join returns.
  ~FakeWindows() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Returns at once; fn runs later on the loop's thread, in the order of posting. Tests use that
  // order to wait for earlier work.
  void post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  bool has_window(std::string_view label) override { return windows_.count(std::string(label)); }
  bool show_and_focus(std::string_view label) override { return focus(label); }
  // Counts the call even when no such window exists, so the consent tests can count reveals
  // without creating a main window.
  bool reveal(std::string_view label) override {
    ++reveal_calls;
    return has_window(label);
  }
  bool keep_shown(std::string_view label, bool) override { return has_window(label); }
  bool focus(std::string_view label) override {
    ++focus_calls;
    return has_window(label);
  }
  // Succeeds only for a window already created and replaces just its address. Failed attempts are
  // counted too.
  bool show_on(std::string_view label, std::string_view url) override {
    ++show_calls;
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return false;
    it->second.url = std::string(url);
    return true;
  }
  Result<void, std::string> create_external_window(const WindowDescription& w) override {
    if (refuse_creation) return fail(std::string("no toolkit"));
    windows_[w.label] = w;
    return {};
  }
  // The function may not return, so a test that reaches it ends the process.
  [[noreturn]] void exit(int) override { std::abort(); }

  std::map<std::string, WindowDescription> windows_;
  // The counters are atomic because a command may call the host on another thread than the one the
  // test reads them on. The map is plain; the tests touch it only between calls.
  std::atomic<int> focus_calls{0};
  std::atomic<int> show_calls{0};
  std::atomic<int> reveal_calls{0};
  bool refuse_creation = false;

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // The wait ends on a stop or on work, so an empty queue here means a stop. A stop with work
      // left goes on until the queue is empty.
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // The lock is released while fn runs, so fn can post more work without deadlocking and other
      // threads are not held up by it.
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  // Declared last so that the mutex, the condition variable, the queue and the flag exist before
  // the thread starts using them.
  std::thread thread_;
};

// A session that does nothing until it is stopped. It never reports that a viewer was answered, so
// a started session still reads as connecting.
session::SessionRunner waiting_runner() {
  return [](session::SessionTaskArgs a) -> Task<session::SessionEnd> {
    return [](session::SessionTaskArgs a) -> Task<session::SessionEnd> {
      (void)co_await a.stop.receive();
      co_return session::SessionEnd::local_stop();
    }(std::move(a));
  };
}

// The answer stays empty when the name is not handled or when nothing arrives within the 20
// seconds that call waits.
struct Outcome {
  bool handled = false;
  bool answered_inline = false;  // before invoke_handler returned
  std::optional<InvokeAnswer> answer;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // One backend serves the whole suite, and SetUp resets it for each test. A derived fixture's
  // suite runs this pair again and so gets a backend of its own. If the start fails the pointer is
  // null and SetUp stops the test.
  static void SetUpTestSuite() { backend_ = testing::TestBackend::start().release(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(backend_, nullptr);
    backend_->reset();
    // A new folder per test gives an empty key store, so no identity or login carries over from
    // the test before.
    testing::set_env("LOCALAPPDATA", testing::make_temp_dir("quorin-dispatch").string());
    testing::set_env("QUORIN_SITE_URL", std::string("https://site.example//"));
    state_.windows = &windows_;
  }

  Outcome call(std::string name, std::string_view args = "{}") {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed.ok()) << args;
    // The promise is shared with the reply function because an answer may come after call has
    // given up and returned; the reply then still has a promise to set.
    auto promise = std::make_shared<std::promise<InvokeAnswer>>();
    auto future = promise->get_future();
    Outcome out;
    InvokeMessage m{std::move(name), json::normalized(std::move(*parsed)),
                    [promise](InvokeAnswer a) { promise->set_value(std::move(a)); }};
    out.handled = invoke_handler(state_, std::move(m));
    // Polled without waiting, straight after the handler returns. A fast answer from another
    // thread could be ready here as well, so the tests only check this flag for being true.
    out.answered_inline = future.wait_for(0s) == std::future_status::ready;
    if (out.handled && future.wait_for(20s) == std::future_status::ready) out.answer = future.get();
    return out;
  }
  // For tests that need just the answer. A missing one is recorded as a failure and replaced by a
  // failed answer, so the caller's comparisons go on without reading an empty optional.
  InvokeAnswer answer(std::string name, std::string_view args = "{}") {
    auto out = call(std::move(name), args);
    EXPECT_TRUE(out.handled && out.answer);
    return out.answer.value_or(InvokeAnswer::failure("no answer"));
  }

  static testing::TestBackend* backend_;
  Runtime rt_;
  FakeWindows windows_;
  // Members are destroyed in reverse order, so the state with its manager goes first, then the
  // windows it points to, then the runtime that the manager runs on.
  ManagedState state_{.manager = session::SessionManager::create(rt_.executor(), waiting_runner()),
                      .executor = rt_.executor()};
};
testing::TestBackend* DispatcherTest::backend_ = nullptr;

TEST_F(DispatcherTest, HandlesExactlyTheTwentyNamesByteForByte) {
  // Near misses in case, spacing and punctuation. Each must be left unhandled and unanswered, not
  // answered with an error.
  for (std::string_view name : {"Get_quorin_id", "GET_SESSION_STATUS", "ensure_enrolled ", "",
                                "plugin:opener|open_url", "list-monitors", "invoke"}) {
    auto out = call(std::string(name));
    EXPECT_FALSE(out.handled) << name;
    EXPECT_FALSE(out.answer.has_value());
  }
  // Going through a set means a name listed twice cannot make up the count.
  std::set<std::string_view> names(kCommandNames.begin(), kCommandNames.end());
  EXPECT_EQ(names.size(), 20u);
}

TEST_F(DispatcherTest, InlineCommandsAnswerBeforeTheHandlerReturns) {
  auto id = call("get_quorin_id");
  EXPECT_TRUE(id.answered_inline);
  EXPECT_TRUE(id.answer->ok);
  EXPECT_EQ(id.answer->text, "null");  // before enrolment: null, not an error

  EXPECT_EQ(answer("has_saved_session").text, "false");
  // The test's own handle opens the same store that the commands use, so what is written here
  // shows in their answers.
  auto store = platform::open_key_store();
  ASSERT_TRUE(store->set_bytes(platform::KeyId::SavedEmail, "user@example.com").ok());
  EXPECT_EQ(answer("has_saved_session").text, "true");  // saved_password is not consulted

  auto forget = call("forget_session");
  EXPECT_TRUE(forget.answered_inline);
  EXPECT_EQ(forget.answer->text, "null");
  EXPECT_EQ(answer("has_saved_session").text, "false");
  EXPECT_EQ(answer("forget_session").text, "null");  // nothing stored: still null

  // The answer is JSON text, so a quote in the stored value has to come back escaped.
  ASSERT_TRUE(store->set_bytes(platform::KeyId::QuorinId, "12\"3").ok());
  EXPECT_EQ(answer("get_quorin_id").text, R"("12\"3")");
}

TEST_F(DispatcherTest, ArgumentErrorsNameTheCommandAndTheKeyAndRunNothing) {
  struct Case {
    std::string command;
    std::string args;
    std::string text;
  };
  // A missing key, a value of the wrong type and a null each read differently. A fault inside a
  // nested record is reported under the outer key: the missing recordingId is named as an error of
  // `params`.
  const std::vector<Case> cases = {
      {"respond_consent", R"({"sessionId":"s"})",
       "invalid args `accept` for command `respond_consent`: command respond_consent missing "
       "required key accept"},
      {"respond_consent", R"({"sessionId":"s","accept":"yes"})",
       "invalid args `accept` for command `respond_consent`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"respond_consent", R"({"accept":true})",
       "invalid args `sessionId` for command `respond_consent`: command respond_consent missing "
       "required key sessionId"},
      {"get_support_code", R"({"password":"p"})",
       "invalid args `email` for command `get_support_code`: command get_support_code missing "
       "required key email"},
      {"install_update", R"({"path":null})",
       "invalid args `path` for command `install_update`: invalid type: null, expected a string"},
      {"set_unattended_password", R"({"password":5})",
       "invalid args `password` for command `set_unattended_password`: invalid type: integer `5`, "
       "expected a string"},
      {"start_recording", R"({"params":{}})",
       "invalid args `params` for command `start_recording`: missing field `recordingId`"},
      {"stop_recording", R"({})",
       "invalid args `recordingId` for command `stop_recording`: command stop_recording missing "
       "required key recordingId"},
  };
  // The log is emptied first so that the check after the loop covers these calls alone.
  backend_->control_post("/requests/clear", "{}");
  for (const auto& c : cases) {
    auto a = answer(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.text, c.text);
  }
  EXPECT_TRUE(backend_->requests().empty());  // no body ran
}

TEST_F(DispatcherTest, EnrolmentConsentAndPasswordAnswers) {
  // Not enrolled yet: the poll answers [] without a request.
  EXPECT_EQ(answer("poll_pending_consent").text, "[]");
  auto consent = answer("respond_consent", R"({"sessionId":"s","accept":false})");
  EXPECT_EQ(consent.text, "not paired \u2014 call `pair_device` first");

  auto enrolled = answer("ensure_enrolled");
  ASSERT_TRUE(enrolled.ok) << enrolled.text;
  auto info = json::parse(enrolled.text);
  ASSERT_TRUE(info.ok());
  // Reading the members by index checks their order as well as their names.
  ASSERT_EQ(info->as_object().size(), 2u);
  EXPECT_EQ(info->as_object()[0].key, "deviceId");
  EXPECT_EQ(info->as_object()[1].key, "quorinId");
  EXPECT_EQ(answer("get_quorin_id").text, json::to_string(info->find("quorinId")->as_string()));

  // The extra field "x" must not reach the page: the answer is rebuilt from the two known fields.
  backend_->configure(R"({"pending_consent":[{"sessionId":"s1","createdAt":"t1","x":1}]})");
  EXPECT_EQ(answer("poll_pending_consent").text, R"([{"sessionId":"s1","createdAt":"t1"}])");
  EXPECT_EQ(answer("respond_consent", R"({"sessionId":"s1","accept":true,"other":1})").text,
            "null");
  auto sent = backend_->requests("/api/agent/sessions/consent");
  ASSERT_EQ(sent.size(), 1u);
  const std::string device = info->find("deviceId")->as_string();
  // The device id comes from the enrolment, not from the page, and the page's extra argument
  // "other" is not passed on.
  EXPECT_EQ(sent[0].find("body")->as_string(),
            R"({"accept":true,"deviceId":")" + device + R"(","sessionId":"s1"})");

  // A missing password and a null one both send null to the backend. An empty string is a value of
  // its own and is sent as "", which is why the third request differs from the first.
  for (std::string_view args : {"{}", R"({"password":null})"}) {
    EXPECT_EQ(answer("set_unattended_password", args).text, "null");
  }
  EXPECT_EQ(answer("set_unattended_password", R"({"password":""})").text, "null");
  auto passwords = backend_->requests("/api/agent/devices/unattended-password");
  ASSERT_EQ(passwords.size(), 3u);
  EXPECT_EQ(passwords[0].find("body")->as_string(),
            R"({"deviceId":")" + device + R"(","password":null})");
  EXPECT_EQ(passwords[2].find("body")->as_string(),
            R"({"deviceId":")" + device + R"(","password":""})");
}

// A connection request must be seen: the page's poll that finds one brings the
// main window up, once per request while it is pending.
TEST_F(DispatcherTest, APendingRequestBringsTheWindowUpOncePerRequest) {
  // Enrolment has to come first: without it the poll answers [] and asks the backend nothing.
  ASSERT_TRUE(answer("ensure_enrolled").ok);
  // Returns the running total of reveals, not those of this poll, so the expected numbers below
  // only ever grow.
  const auto reveals_after_poll = [&](std::string_view pending) {
    backend_->configure(std::string(R"({"pending_consent":)") + std::string(pending) + "}");
    EXPECT_TRUE(answer("poll_pending_consent").ok);
    // The reveal is posted to the window host's thread: a call posted after it runs after it.
    std::promise<void> drained;
    windows_.post([&] { drained.set_value(); });
    // Waiting here also keeps drained alive until the posted function, which holds it by
    // reference, has run.
    drained.get_future().wait();
    return windows_.reveal_calls.load();
  };
  EXPECT_EQ(reveals_after_poll("[]"), 0);
  EXPECT_EQ(reveals_after_poll(R"([{"sessionId":"s1","createdAt":"t"}])"), 1);
  EXPECT_EQ(reveals_after_poll(R"([{"sessionId":"s1","createdAt":"t"}])"), 1) << "the same one";
  // s1 was already pending at the last poll, so only s2 adds a reveal: 1 becomes 2.
  EXPECT_EQ(reveals_after_poll(
                R"([{"sessionId":"s1","createdAt":"t"},{"sessionId":"s2","createdAt":"t"}])"),
            2);
  // An empty poll reveals nothing but lets s1 be forgotten, so its return below counts as new and
  // makes 3.
  EXPECT_EQ(reveals_after_poll("[]"), 2);
  EXPECT_EQ(reveals_after_poll(R"([{"sessionId":"s1","createdAt":"t"}])"), 3)
      << "a request that came again after it went";
}

TEST_F(DispatcherTest, OpenViewerCreatesOneViewerWindowAndThenShowsItOnTheNewAddress) {
  // A null id opens the plain connect page, with no "?id=" in the address.
  auto out = call("open_viewer", R"({"quorinId":null})");
  ASSERT_TRUE(out.answer && out.answer->ok) << (out.answer ? out.answer->text : "");
  EXPECT_EQ(out.answer->text, "null");
  ASSERT_EQ(windows_.windows_.count("viewer"), 1u);
  // A copy, so the first description can be checked apart from the changes that later calls make
  // to the entry.
  const auto viewer = windows_.windows_["viewer"];
  EXPECT_EQ(viewer.url, "https://site.example/connect");
  EXPECT_EQ(viewer.title, "Quorin \u2014 Ba\u011flan");
  EXPECT_EQ(viewer.width, 1280);
  EXPECT_EQ(viewer.height, 800);

  // A later call (the window may have been closed, which only hides it) shows
  // the one window again, on the address now asked for.
  EXPECT_EQ(answer("open_viewer", R"({"quorinId":"123456789"})").text, "null");
  EXPECT_EQ(windows_.windows_.size(), 1u);
  EXPECT_EQ(windows_.windows_["viewer"].url, "https://site.example/connect?id=123456789");
  // One show after two opens: the first call created the window and only the second went through
  // show_on.
  EXPECT_EQ(windows_.show_calls.load(), 1);
  EXPECT_EQ(answer("open_viewer", R"({"quorinId":"987654321"})").text, "null");
  EXPECT_EQ(windows_.windows_["viewer"].url, "https://site.example/connect?id=987654321");
  EXPECT_EQ(windows_.show_calls.load(), 2);

  // With the window gone the command has to create it again, this time with the id in the address
  // from the start.
  windows_.windows_.clear();
  EXPECT_EQ(answer("open_viewer", R"({"quorinId":"123456789"})").text, "null");
  EXPECT_EQ(windows_.windows_["viewer"].url, "https://site.example/connect?id=123456789");
  // The window is removed again because an existing one would be shown, and the refused creation
  // would not be reached.
  windows_.windows_.clear();
  windows_.refuse_creation = true;
  EXPECT_EQ(answer("open_viewer", "{}").text, "could not open viewer: no toolkit");
}

TEST_F(DispatcherTest, SessionAndRecordingCommandsAnswerFromTheManager) {
  EXPECT_EQ(answer("get_session_status").text, R"({"kind":"idle"})");
  // Stopping without a session is no error, and an argument the command does not know is ignored.
  EXPECT_EQ(answer("stop_session", R"({"state":"ignored"})").text, R"({"kind":"idle"})");
  EXPECT_EQ(answer("get_recording_state").text, R"({"kind":"idle"})");
  // Given in capitals on purpose: the answers below carry the id in lower case, so it is parsed
  // and written anew, not echoed.
  const std::string id = "67E55044-10B1-426F-9247-BB680E5FE0C8";
  EXPECT_EQ(answer("stop_recording", R"({"recordingId":")" + id + R"("})").text,
            "finalize(67e55044-10b1-426f-9247-bb680e5fe0c8) rejected from Idle");
  auto started = answer("start_recording",
                        R"({"params":{"recordingId":")" + id +
                            R"(","sessionId":"s","segmentMs":5000,"segmentUrlEndpoint":"a",)"
                            R"("segmentAckEndpoint":"b","finalizeEndpoint":"c"}})");
  EXPECT_TRUE(started.ok) << started.text;
  EXPECT_EQ(started.text,
            R"({"kind":"starting","recording_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
  // The start answers while the session is still connecting; it does not wait for a viewer, which
  // this runner would never answer.
  auto session = answer("start_session", R"({"params":{"sessionId":"x","signalingUrl":"wss://h/s",)"
                                         R"("deviceJwt":"","connectToken":null,"iceServers":[],)"
                                         R"("bitrateKbps":1,"fps":1,"width":2,"height":2}})");
  EXPECT_TRUE(session.ok) << session.text;
  EXPECT_EQ(session.text, R"({"sessionId":"x","state":{"kind":"connecting","session_id":"x"}})");
  EXPECT_EQ(answer("stop_session").text, R"({"kind":"idle"})");
}

// ---- who may connect does not change while a session is in progress

// A session body the test steers: whether it answers a viewer once started
// (Connected), whether it fails at once (the status stays Error), and whether a
// stop waits for the test's go-ahead (the manager stays Disconnecting meanwhile).
struct ScriptedSession {
  // The two plain flags are set before the session starts. hold_stop is atomic because the test
  // changes it while the session's task is reading it.
  bool answer = false;
  bool fail_at_once = false;
  std::atomic<bool> hold_stop{false};
};

session::SessionRunner scripted_runner(std::shared_ptr<ScriptedSession> script) {
  return [script](session::SessionTaskArgs a) -> Task<session::SessionEnd> {
    // The coroutine takes the script as a parameter, which is kept in its own frame. Had it
    // captured the script, the capture would live in the lambda object, which may be gone before
    // the coroutine ends.
    return [](std::shared_ptr<ScriptedSession> script,
              session::SessionTaskArgs a) -> Task<session::SessionEnd> {
      if (script->fail_at_once) co_return fail(AgentError::internal("peer connection failed"));
      // The link is told before the task waits for the stop, since this is what moves the status
      // from connecting to connected.
      if (script->answer) a.link->answered();
      (void)co_await a.stop.receive();
      while (script->hold_stop.load()) co_await sleep_for(5ms);
      // Reached only after a stop has arrived and hold_stop is clear, so the test decides how long
      // the manager stays in disconnecting.
      co_return session::SessionEnd::local_stop();
    }(script, std::move(a));
  };
}

// Commands are expected to answer with exactly this text, Turkish first and English in brackets.
constexpr std::string_view kAccessLocked =
    "Bu bilgisayar uzaktan görüntülenirken erişim ayarları değiştirilemez. "
    "(Access settings cannot be changed while this computer is being viewed.)";
constexpr std::string_view kStartParams =
    R"({"params":{"sessionId":"live-1","signalingUrl":"wss://h/s","deviceJwt":"",)"
    R"("connectToken":null,"iceServers":[],"bitrateKbps":1,"fps":1,"width":2,"height":2}})";

// Swaps the waiting manager of the base fixture for one driven by script_, so a test can hold the
// session in a chosen status while it sends commands.
class DispatcherSessionTest : public DispatcherTest {
 protected:
  // Brings the manager into `kind`'s status through its own start and stop.
  void enter(std::string_view kind) {
    state_.manager = session::SessionManager::create(rt_.executor(), scripted_runner(script_));
    if (kind == "idle") return;
    if (kind == "connected" || kind == "disconnecting") {
      script_->answer = true;
    } else if (kind == "error") {
      script_->fail_at_once = true;
    }
    // The start is expected to succeed even when the script fails at once: that failure comes from
    // the session's task and shows in the status afterwards.
    auto started = answer("start_session", kStartParams);
    ASSERT_TRUE(started.ok) << started.text;
    if (kind == "disconnecting") {
      // The hold is set before the stop is sent; otherwise the session could end before the
      // disconnecting status was seen.
      script_->hold_stop = true;
      // The stop is spawned and not awaited because it cannot finish while the hold is on. The
      // manager is passed by value so that the coroutine keeps its own handle.
      spawn(rt_.executor(),
            [](session::SessionManager m) -> Task<void> { co_await m.stop(); }(state_.manager));
    }
    // The status changes on the runtime's side, so it is polled for up to 10 seconds and the
    // assertion below reports the status it got stuck in.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (status_kind() != kind && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(status_kind(), std::string(kind));
  }
  // Read without the manager's lock: a stop in progress holds it.
  std::string status_kind() {
    auto status = json::parse(session::status_json(state_.manager.status()));
    // The "?" matches no status, so an unreadable one keeps the waiting loops going until their
    // time runs out.
    return status.ok() ? status->find("kind")->as_string() : "?";
  }
  void TearDown() override {
    // The hold has to be lifted first, or a session left in disconnecting could not end and the
    // stop below would wait for it.
    script_->hold_stop = false;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (status_kind() != "idle" && std::chrono::steady_clock::now() < end) {
      (void)answer("stop_session");
    }
  }
  std::shared_ptr<ScriptedSession> script_ = std::make_shared<ScriptedSession>();
};

struct AccessCommand {
  std::string command;
  std::string args;
  std::string path;          // the backend endpoint it calls; empty: the key store's saved login
  bool answers_null = true;  // else a record (the support code)
};

// Without its braces, so that a case can add "remember" to the same login.
constexpr std::string_view kLogin =
    R"("email":"user@example.com","password":"correct horse battery staple")";

TEST_F(DispatcherSessionTest, AccessChangesAreRefusedWhileASessionIsInProgress) {
  // The commands run in this order against one key store. forget_session comes last because, where
  // it is allowed, it erases the saved login that auto_support_code needs.
  const std::vector<AccessCommand> commands = {
      {"set_unattended_password", R"({"password":"lasting-pw"})",
       "/api/agent/devices/unattended-password"},
      {"set_unattended_password", R"({"password":null})", "/api/agent/devices/unattended-password"},
      {"respond_consent", R"({"sessionId":"sess-other","accept":true})",
       "/api/agent/sessions/consent"},
      {"respond_consent", R"({"sessionId":"sess-other","accept":false})",
       "/api/agent/sessions/consent"},
      // Pairing into an account replaces the identity and the saved login.
      {"get_support_code", "{" + std::string(kLogin) + R"(,"remember":true})", "/api/auth/login",
       false},
      {"get_support_code", "{" + std::string(kLogin) + "}", "/api/auth/login", false},
      {"auto_support_code", "{}", "/api/auth/login", false},
      {"forget_session", "{}", ""},
  };
  struct Status {
    std::string kind;
    bool refused;
  };
  // Only the three statuses of a live session refuse. After an error the session is over, so
  // changes are allowed again although the status is not idle.
  const std::vector<Status> statuses = {{"idle", false},
                                        {"connecting", true},
                                        {"connected", true},
                                        {"disconnecting", true},
                                        {"error", false}};
  for (const auto& status : statuses) {
    SCOPED_TRACE(status.kind);
    // A fresh, enrolled computer with a saved login, its manager in this status.
    testing::set_env("LOCALAPPDATA", testing::make_temp_dir("quorin-dispatch-lock").string());
    // A new script for each status, so that flags set for the last one do not steer the next
    // session.
    script_ = std::make_shared<ScriptedSession>();
    ASSERT_TRUE(answer("ensure_enrolled").ok);
    auto store = platform::open_key_store();
    ASSERT_TRUE(store->set_bytes(platform::KeyId::SavedEmail, "user@example.com").ok());
    ASSERT_TRUE(
        store->set_bytes(platform::KeyId::SavedPassword, "correct horse battery staple").ok());
    // The computer is enrolled and its login saved before the status is entered, so a refusal
    // below comes from the session and not from a missing identity.
    ASSERT_NO_FATAL_FAILURE(enter(status.kind));

    for (const auto& c : commands) {
      SCOPED_TRACE(c.command + " " + c.args);
      // Cleared for each command, so the count below belongs to this call alone; several commands
      // share an endpoint.
      backend_->control_post("/requests/clear", "{}");
      // Keeps a failed read apart from an absent value: absent stays empty, while a failure
      // becomes the text "unreadable".
      const auto stored = [&](platform::KeyId id) {
        auto text = store->get_string(id);
        return text ? *text : std::optional<std::string>("unreadable");
      };
      // Read anew before each call, because an allowed support code earlier in the list may have
      // replaced the identity.
      const auto device_before = stored(platform::KeyId::DeviceId);
      const auto cert_before = stored(platform::KeyId::AgentCert);
      auto a = call(c.command, c.args);
      ASSERT_TRUE(a.handled && a.answer);
      if (status.refused) {
        EXPECT_FALSE(a.answer->ok);
        EXPECT_EQ(a.answer->text, kAccessLocked);
        // Whose computer it is stays as it was.
        EXPECT_EQ(stored(platform::KeyId::DeviceId), device_before);
        EXPECT_EQ(stored(platform::KeyId::AgentCert), cert_before);
      } else {
        EXPECT_TRUE(a.answer->ok) << a.answer->text;
        if (c.answers_null) {
          EXPECT_EQ(a.answer->text, "null");
        } else {
          EXPECT_TRUE(a.answer->text.starts_with("{")) << a.answer->text;
        }
      }
      if (!c.path.empty()) {
        // A refused command must not reach the backend at all; an allowed one calls its endpoint
        // exactly once.
        EXPECT_EQ(backend_->requests(c.path).size(), status.refused ? 0u : 1u);
      } else {
        EXPECT_TRUE(a.answered_inline);
        auto email = store->get_string(platform::KeyId::SavedEmail);
        auto password = store->get_string(platform::KeyId::SavedPassword);
        ASSERT_TRUE(email.ok() && password.ok());
        // The saved login outlives the call exactly when the command was refused.
        EXPECT_EQ(email->has_value(), status.refused);
        EXPECT_EQ(password->has_value(), status.refused);
        EXPECT_EQ(answer("has_saved_session").text, status.refused ? "true" : "false");
      }
    }
    // What only reads, and the local stop, stay usable.
    backend_->configure(R"({"pending_consent":[{"sessionId":"sess-other","createdAt":"t"}]})");
    EXPECT_EQ(answer("poll_pending_consent").text,
              R"([{"sessionId":"sess-other","createdAt":"t"}])");
    backend_->configure(R"({"pending_consent":[]})");
    // Neither the refused commands nor the poll may have moved the session out of its status.
    EXPECT_EQ(status_kind(), status.kind);
    // Needed for the disconnecting case, where the stop would otherwise wait for the held session.
    script_->hold_stop = false;
    EXPECT_EQ(answer("stop_session").text, R"({"kind":"idle"})");

    // Once the session is over, the same calls go through.
    backend_->control_post("/requests/clear", "{}");
    EXPECT_EQ(answer("set_unattended_password", R"({"password":"after"})").text, "null");
    EXPECT_EQ(backend_->requests("/api/agent/devices/unattended-password").size(), 1u);
  }
}

TEST_F(DispatcherTest, ListMonitorsAnswersTheDisplaysInKeyOrder) {
  auto x = testing::Xvfb::start();
  ASSERT_TRUE(x) << testing::Xvfb::last_error();
  // The command finds its screen through DISPLAY, so the new server has to be exported before the
  // call.
  x->export_display();
  auto out = call("list_monitors");
  EXPECT_TRUE(out.answered_inline);
  ASSERT_TRUE(out.answer && out.answer->ok) << (out.answer ? out.answer->text : "");
  auto list = json::parse(out.answer->text);
  ASSERT_TRUE(list.ok() && list->is_array() && !list->as_array().empty()) << out.answer->text;
  std::vector<std::string> keys;
  for (const auto& m : list->as_array()[0].as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"index", "name", "width", "height", "isPrimary"}));
  // The width is compared as a JSON number; the same digits in a string would not match.
  EXPECT_EQ(*list->as_array()[0].find("width"), json::Value(1280u));
}

TEST_F(DispatcherTest, ListMonitorsWithoutADisplayAnswersTheEnumerationFailure) {
  // Removes the variable altogether, so there is no X server to ask. The command must then answer
  // with an error and not with an empty list.
  testing::set_env("DISPLAY", std::nullopt);
  auto out = call("list_monitors");
  EXPECT_TRUE(out.answered_inline);
  ASSERT_TRUE(out.answer.has_value());
  EXPECT_FALSE(out.answer->ok);
  EXPECT_EQ(out.answer->text, "internal: EnumDisplayMonitors returned FALSE");
}

}  // namespace
}  // namespace quorin::shell
