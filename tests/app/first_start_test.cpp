// A first start with an empty key store: the agent's page enrols the computer,
// and a session a viewer already asked for is taken within 5 s of that
// enrolment (the poll does not back off while the computer is not enrolled).
// The real agent binary, the real page, the TLS test backend, a private X server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/json/parser.hpp"
#include "support/build_paths.hpp"
#include "support/load_timeout.hpp"
#include "support/subprocess.hpp"
#include "support/xvfb.hpp"
#include "test_backend_fixture.hpp"

namespace quorin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A reply that is not JSON becomes nullopt, which the two checks below treat as "not yet", so one
// unreadable answer does not end the wait.
std::optional<json::Value> control_json(testing::TestBackend& backend, std::string_view path) {
  auto parsed = json::parse(backend.control_get(path));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// One member with a non-empty string quorin_id is enough, whichever member it is. A missing or
// non-object "devices" counts as not enrolled.
bool device_enrolled(testing::TestBackend& backend) {
  auto answer = control_json(backend, "/devices");
  // This pointer refers into `answer`, which has to stay alive until the loop is done.
  const json::Value* devices = answer ? answer->find("devices") : nullptr;
  if (devices == nullptr || !devices->is_object()) return false;
  for (const auto& member : devices->as_object()) {
    const json::Value* quorin_id = member.value.find("quorin_id");
    if (quorin_id != nullptr && quorin_id->is_string() && !quorin_id->as_string().empty()) {
      return true;
    }
  }
  return false;
}

// A missing room, a missing member and a non-boolean all give false, so the caller simply asks
// again.
bool device_in_room(testing::TestBackend& backend, const std::string& session_id) {
  auto answer = control_json(backend, "/signaling/rooms/" + session_id);
  const json::Value* device = answer ? answer->find("device") : nullptr;
  return device != nullptr && device->is_bool() && device->as_bool();
}

// Gives the time at which the condition was seen to hold, which can lag the real change by one 50
// ms pause plus the length of a done() call. The deadline is tested only before each call, so a
// slow done() can overrun it.
template <class Pred>
std::optional<Clock::time_point> await(Pred done, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (done()) return Clock::now();
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(FirstStart, AViewersSessionIsTakenWithinFiveSecondsOfEnrolment) {
  auto backend = testing::TestBackend::start();
  ASSERT_TRUE(backend) << "the test backend did not start";
  auto x = testing::Xvfb::start();
  ASSERT_TRUE(x) << testing::Xvfb::last_error();

  // The viewer asks before the agent runs, as with the demo's printed URL.
  auto created = json::parse(backend->control_post("/signaling/sessions", "{}"));
  ASSERT_TRUE(created.ok());
  const json::Value* sid = created->find("sessionId");
  ASSERT_TRUE(sid != nullptr && sid->is_string());
  const std::string session_id = sid->as_string();

  // HOME, the XDG directories and LOCALAPPDATA below all lead into this new directory, which is
  // what gives the agent an empty store to start from.
  const auto home = testing::make_temp_dir("quorin-first-start");
  testing::Subprocess::Options options;
  options.argv = {quorin::testing::build_path(QUORIN_AGENT_BINARY)};
  options.env = {
      {"DISPLAY", x->display()},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"LOCALAPPDATA", (home / "store").string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
      {"QUORIN_API_BASE_URL", backend->base_url()},
      {"QUORIN_SITE_URL", backend->base_url()},
      {"QUORIN_EXTRA_CA_FILE", backend->ca_file().string()},
      {"QUORIN_LOG", "info,quorin_agent::session_poll=debug"},
      {"NO_COLOR", "1"},
  };
  options.capture_stderr = true;
  auto agent = testing::Subprocess::start(options);
  ASSERT_TRUE(agent.has_value());

  // These 60 s limits only bound the waiting; the time under test is the 5 s checked at the end.
  const auto enrolled = await([&] { return device_enrolled(*backend); }, testing::load_scaled(60s));
  ASSERT_TRUE(enrolled) << "the page did not enrol the computer: " << agent->drain_stdout()
                        << agent->drain_stderr();
  const auto joined =
      await([&] { return device_in_room(*backend, session_id); }, testing::load_scaled(60s));
  ASSERT_TRUE(joined) << "the agent never joined the session's room: " << agent->drain_stdout();
  // Both ends are polled times, so the difference carries a small error: an enrolment at 1.00 s
  // seen at 1.04 s and a join at 3.00 s seen at 3.03 s give 1990 ms. It cannot be negative, as the
  // second wait starts after the first has ended.
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(*joined - *enrolled);
  std::printf("session room joined %lld ms after the enrolment\n",
              static_cast<long long>(after.count()));
  // EXPECT rather than ASSERT, so a late join still reaches the terminate and the removal of the
  // directory.
  EXPECT_LE(after, 5s);
  agent->terminate();
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace quorin
