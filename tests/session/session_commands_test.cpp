// The session commands' answers, over a session manager whose sessions wait
// for their stop.
#include "session/session_commands.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "session/scripted_runner.hpp"

namespace quorin::session {
namespace {

using namespace std::chrono_literals;

// Runs each command to completion on the test thread while the session body runs on the runtime's
// executor. The order of the members matters: the body holds a reference to runner_, and both it
// and manager_ use rt_'s executor, so they are destroyed in reverse, manager first and runtime
// last.
class SessionCommandsTest : public ::testing::Test {
 protected:
  Runtime rt_;
  testing::ScriptedRunner runner_{rt_.executor()};
  SessionManager manager_ = SessionManager::create(rt_.executor(), runner_.runner());

  Result<std::string, std::string> start(std::string id) {
    SessionParams p;
    p.session_id = std::move(id);
    return rt_.block_on(start_session(manager_, p));
  }
};

TEST_F(SessionCommandsTest, StartStatusStop) {
  EXPECT_EQ(rt_.block_on(get_session_status(manager_)), R"({"kind":"idle"})");
  // The quote in the id tests escaping: a"1 must appear as a\"1 in the answer and in the status.
  auto started = start("a\"1");
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(*started, R"({"sessionId":"a\"1","state":{"kind":"connecting","session_id":"a\"1"}})");
  EXPECT_EQ(rt_.block_on(get_session_status(manager_)),
            R"({"kind":"connecting","session_id":"a\"1"})");
  // The start can return before the body has stored its link, and the next line dereferences it;
  // the wait is about a second at most.
  for (int i = 0; i < 100 && !runner_.link(); ++i) std::this_thread::sleep_for(10ms);
  runner_.link()->answered();
  for (int i = 0; i < 100 && rt_.block_on(get_session_status(manager_)).find("connected\"") ==
                                 std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Throws unless the status is Connected by now. The refusal below quotes this start time, which
  // differs from run to run.
  const std::uint64_t started_at = std::get<status::Connected>(manager_.status()).started_at;
  auto refused = start("b");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            R"(internal: session already in state Connected { session_id: "a\"1", started_at: )" +
                std::to_string(started_at) + " }");
  EXPECT_EQ(rt_.block_on(stop_session(manager_)), R"({"kind":"idle"})");
  EXPECT_EQ(rt_.block_on(get_session_status(manager_)), R"({"kind":"idle"})");
  EXPECT_EQ(rt_.block_on(stop_session(manager_)), R"({"kind":"idle"})");  // idle: still idle
  // A stopped manager takes a new session.
  EXPECT_TRUE(start("c").ok());
  rt_.block_on(stop_session(manager_));
}

}  // namespace
}  // namespace quorin::session
