// The real executable: its start-up lines, its log filter and colour switches,
// and that it keeps running until told to stop.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include "app/startup.hpp"
#include "support/subprocess.hpp"

namespace quorin {
namespace {

using namespace std::chrono_literals;
using testing::Subprocess;

Subprocess start_agent(std::map<std::string, std::string> env, std::vector<std::string> args = {}) {
  std::vector<std::string> argv = {QUORIN_AGENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // Keep the child's environment predictable whatever the test's own is.
  env.try_emplace("QUORIN_LOG", "");
  Subprocess::Options options;
  options.argv = argv;
  options.env = env;
  auto p = Subprocess::start(options);
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

TEST(AgentProcess, WritesTheTwoStartupLinesAndRunsUntilStopped) {
  auto agent = start_agent({{"QUORIN_LOG", "info"}, {"NO_COLOR", "1"}}, {"--autostart"});
  const auto first = agent.read_line(10s);
  const auto second = agent.read_line(5s);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->find("  INFO quorin_agent: quorin-agent v0.2.8 version=\"0.2.8\""),
            std::string::npos)
      << *first;
  EXPECT_TRUE(second->ends_with(
      " INFO quorin_agent: Sprint 2B2 \u2014 quality profiles + AUTO BWE + multi-monitor + "
      "reconnect."))
      << *second;
  EXPECT_EQ(first->find('\x1b'), std::string::npos);
  EXPECT_EQ(app::kBuildNote.size(), 71u);

  // Still running: nothing ends it but a stop request.
  EXPECT_FALSE(agent.wait(300ms).has_value());
  kill(agent.pid(), SIGTERM);
  const auto status = agent.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(AgentProcess, LogSwitches) {
  struct Case {
    std::map<std::string, std::string> env;
    bool expect_output;
    bool expect_colour;
  };
  const std::vector<Case> cases = {
      {{{"QUORIN_LOG", ""}}, false, false},  // no directives: silent
      {{{"QUORIN_LOG", "debug,nonsense"}, {"NO_COLOR", "1"}}, true, false},  // falls back to info
      {{{"QUORIN_LOG", "warn"}}, false, false},                  // the start-up lines are INFO
      {{{"QUORIN_LOG", "info"}, {"NO_COLOR", ""}}, true, true},  // empty NO_COLOR keeps colour
  };
  for (const auto& c : cases) {
    auto agent = start_agent(c.env);
    const auto line = agent.read_line(c.expect_output ? 10s : 1500ms);
    EXPECT_EQ(line.has_value(), c.expect_output);
    if (line) {
      EXPECT_EQ(line->find('\x1b') != std::string::npos, c.expect_colour) << *line;
      EXPECT_NE(line->find("quorin-agent v0.2.8"), std::string::npos);
    }
    agent.terminate();
  }
}

}  // namespace
}  // namespace quorin
