// The session commands' answers, over a session manager whose sessions wait
// for their stop.
#include "session/session_commands.hpp"

#include <gtest/gtest.h>

namespace quorin::session {
namespace {

SessionRunner waiting_runner() {
  return [](SessionTaskArgs a) -> Task<void> {
    return [](SessionTaskArgs a) -> Task<void> { (void)co_await a.stop.receive(); }(std::move(a));
  };
}

class SessionCommandsTest : public ::testing::Test {
 protected:
  Runtime rt_;
  SessionManager manager_ = SessionManager::create(rt_.executor(), waiting_runner());

  Result<std::string, std::string> start(std::string id) {
    SessionParams p;
    p.session_id = std::move(id);
    return rt_.block_on(start_session(manager_, p));
  }
};

TEST_F(SessionCommandsTest, StartStatusStop) {
  EXPECT_EQ(rt_.block_on(get_session_status(manager_)), R"({"kind":"idle"})");
  auto started = start("a\"1");
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(*started, R"({"sessionId":"a\"1","state":{"kind":"connecting","session_id":"a\"1"}})");
  EXPECT_EQ(rt_.block_on(get_session_status(manager_)),
            R"({"kind":"connecting","session_id":"a\"1"})");
  {
    std::lock_guard lock(manager_.handles().state->mutex);
    manager_.handles().state->state.status = status::Connected{"a\"1", 1700000000};
  }
  auto refused = start("b");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.error(),
      R"(internal: session already in state Connected { session_id: "a\"1", started_at: 1700000000 })");
  EXPECT_EQ(rt_.block_on(stop_session(manager_)), R"({"kind":"idle"})");
  EXPECT_EQ(rt_.block_on(get_session_status(manager_)), R"({"kind":"idle"})");
  EXPECT_EQ(rt_.block_on(stop_session(manager_)), R"({"kind":"idle"})");  // idle: still idle
  EXPECT_TRUE(start("c").ok());
  rt_.block_on(stop_session(manager_));
}

}  // namespace
}  // namespace quorin::session
