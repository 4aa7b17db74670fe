// The real executable: its start-up lines, its log filter and colour switches,
// the set-up hook's background tasks and autostart, that it keeps running
// until told to stop, and the clear failure without a display.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "app/startup.hpp"
#include "platform/display_loss.hpp"
#include "support/build_paths.hpp"
#include "support/load_timeout.hpp"
#include "support/subprocess.hpp"
#include "support/xvfb.hpp"

namespace quorin {
namespace {

using namespace std::chrono_literals;
using testing::Subprocess;

class AgentProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = testing::Xvfb::start().release();
    ASSERT_NE(xvfb_, nullptr) << testing::Xvfb::last_error();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    char pattern[] = "/tmp/quorin-agent-process-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // The agent on the private display, with its own home, key store and
  // autostart folder, and a backend address on which nothing listens; its
  // standard output a pipe, or a terminal.
  Subprocess start_agent(std::map<std::string, std::string> env, std::vector<std::string> args = {},
                         std::string cwd = {}, bool terminal = false) {
    std::vector<std::string> argv = {quorin::testing::build_path(QUORIN_AGENT_BINARY)};
    argv.insert(argv.end(), args.begin(), args.end());
    env.try_emplace("QUORIN_LOG", "");
    env.try_emplace("DISPLAY", xvfb_->display());
    env.try_emplace("HOME", home_.string());
    env.try_emplace("XDG_CONFIG_HOME", (home_ / "config").string());
    env.try_emplace("LOCALAPPDATA", (home_ / "local").string());
    env.try_emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    env.try_emplace("QUORIN_API_BASE_URL",
                    "https://127.0.0.1:" + std::to_string(testing::free_tcp_port()));
    Subprocess::Options options;
    options.argv = argv;
    options.env = env;
    options.capture_stderr = true;
    options.stdout_terminal = terminal;
    options.cwd = std::move(cwd);
    auto p = Subprocess::start(options);
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  }

  // Reads lines until each needle was seen in one (in any order); the unseen ones.
  static std::vector<std::string> await_lines(Subprocess& p, std::vector<std::string> needles,
                                              std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!needles.empty() && std::chrono::steady_clock::now() < end) {
      auto line = p.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!line) break;
      std::erase_if(needles,
                    [&](const std::string& n) { return line->find(n) != std::string::npos; });
    }
    return needles;
  }

  static testing::Xvfb* xvfb_;
  std::filesystem::path home_;
};

testing::Xvfb* AgentProcess::xvfb_ = nullptr;

TEST_F(AgentProcess, WritesTheTwoStartupLinesAndRunsUntilStopped) {
  auto agent = start_agent({{"QUORIN_LOG", "info"}, {"NO_COLOR", "1"}}, {"--autostart"});
  const auto first = agent.read_line(testing::load_scaled(10s));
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

  // Still running: nothing ends it but a stop request (or the tray's quit).
  EXPECT_FALSE(agent.wait(300ms).has_value());
  kill(agent.pid(), SIGTERM);
  const auto status = agent.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// Its memory holds the identity key, the connect token and a session's TURN
// and ICE credentials: a crash leaves no core image of it (nor can other
// processes of the user read it through ptrace). The kernel's verdict is the
// core-dump flag of the exit status (this kernel's status file has no
// "Dumpable" line); a dumpable process started the same way shows that this
// system does write core dumps.
TEST_F(AgentProcess, LeavesNoCoreDump) {
  const auto folder = home_ / "cwd";
  std::filesystem::create_directories(folder);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
  struct rlimit allowed = saved;
  allowed.rlim_cur = saved.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &allowed), 0);  // inherited by the children started now
  const auto quit = [&](Subprocess& p) {
    kill(p.pid(), SIGQUIT);
    return p.wait(testing::load_scaled(30s));
  };
  const auto cores = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      if (e.path().filename().string().rfind("core", 0) == 0) names.push_back(e.path().string());
    }
    return names;
  };

  Subprocess::Options control;
  control.argv = {"/bin/sleep", "60"};
  control.cwd = folder.string();
  auto sleeper = Subprocess::start(control);
  ASSERT_TRUE(sleeper.has_value());
  const auto control_status = quit(*sleeper);
  ASSERT_TRUE(control_status.has_value());
  if (!WCOREDUMP(*control_status)) {
    ::setrlimit(RLIMIT_CORE, &saved);
    std::ifstream pattern("/proc/sys/kernel/core_pattern");
    std::string text;
    std::getline(pattern, text);
    GTEST_SKIP() << "this system writes no core dumps (core_pattern \"" << text
                 << "\", RLIMIT_CORE hard limit " << saved.rlim_max << ")";
  }
  for (const auto& core : cores()) std::filesystem::remove(core);

  auto agent = start_agent({{"QUORIN_LOG", "info"}, {"NO_COLOR", "1"}}, {}, folder.string());
  ::setrlimit(RLIMIT_CORE, &saved);
  ASSERT_TRUE(agent.read_line(testing::load_scaled(10s)).has_value());
  const auto status = quit(agent);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGQUIT);
  EXPECT_FALSE(WCOREDUMP(*status)) << "the agent was dumped";
  for (const auto& core : cores()) {
    ADD_FAILURE() << "core image written: " << core << " (" << std::filesystem::file_size(core)
                  << " bytes)";
  }
}

TEST_F(AgentProcess, SetUpHookStartsTheBackgroundTasksAndRegistersAutostart) {
  auto agent =
      start_agent({{"QUORIN_LOG", "info,quorin_agent::session_poll=debug"}, {"NO_COLOR", "1"}});
  // Never enrolled: the heartbeat waits for enrolment; the loops and the poll run.
  const auto unseen =
      await_lines(agent,
                  {"INFO quorin_agent::session::manager: session background loops started",
                   "DEBUG quorin_agent::session_poll: session poll: not paired yet",
                   "INFO quorin_agent: heartbeat waiting for enrolment",
                   "INFO quorin_agent::autostart: autostart registered"},
                  testing::load_scaled(20s));
  EXPECT_TRUE(unseen.empty()) << unseen.front();
  const auto entry = home_ / "config" / "autostart";
  ASSERT_TRUE(std::filesystem::exists(entry)) << entry;
  bool found_exec = false;
  for (const auto& file : std::filesystem::directory_iterator(entry)) {
    std::ifstream in(file.path());
    std::stringstream text;
    text << in.rdbuf();
    std::string line;
    while (std::getline(text, line)) {
      if (line.starts_with("Exec=") &&
          line.find(quorin::testing::build_path(QUORIN_AGENT_BINARY)) != std::string::npos &&
          line.ends_with(" --autostart")) {
        found_exec = true;
      }
    }
  }
  EXPECT_TRUE(found_exec);
  EXPECT_TRUE(agent.running());
  agent.terminate();
}

// The WebRTC stack (plugin registry, the process's DTLS certificate) starts
// with the agent, before any session exists, so no session pays for it.
TEST_F(AgentProcess, WarmsTheWebRtcStackAtStartUp) {
  auto agent = start_agent({{"QUORIN_LOG", "info"}, {"NO_COLOR", "1"}});
  const auto unseen = await_lines(
      agent, {"INFO quorin_agent::session::peer: webrtc stack ready gst_init_ms="}, 60s);
  EXPECT_TRUE(unseen.empty()) << "no warm-up line within 60 s";
  EXPECT_TRUE(agent.running());
  agent.terminate();
}

TEST_F(AgentProcess, WithoutADisplayStartUpFailsClearly) {
  auto agent = start_agent({{"QUORIN_LOG", "info"}, {"NO_COLOR", "1"}, {"DISPLAY", ""}});
  const auto status = agent.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const std::string err = agent.drain_stderr();
  EXPECT_NE(err.find("error while running quorin agent application"), std::string::npos)
      << (WIFSIGNALED(*status) ? "ended by signal " + std::to_string(WTERMSIG(*status))
                               : "exit code " + std::to_string(WEXITSTATUS(*status)))
      << "; standard error: " << err;
  EXPECT_NE(err.find("cannot open display"), std::string::npos) << err;
}

// The X server ends under the agent, as at a logout (SIGTERM) or in a crash
// (SIGKILL): one ERROR names the display and the cause, and the agent exits
// with the status the README documents, not the toolkit's silent 1.
TEST_F(AgentProcess, AnEndedDisplayIsOneErrorNamingItAndTheDocumentedExitStatus) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM, as at logout" : "SIGKILL, a crash");
    auto x = testing::Xvfb::start();
    ASSERT_TRUE(x) << testing::Xvfb::last_error();
    auto agent =
        start_agent({{"QUORIN_LOG", "info"}, {"NO_COLOR", "1"}, {"DISPLAY", x->display()}});
    // The toolkit holds its display once the window is there.
    bool mapped = false;
    const auto end = std::chrono::steady_clock::now() + testing::load_scaled(30s);
    while (!mapped && std::chrono::steady_clock::now() < end) {
      std::string tree;
      mapped = x->run_tool({"xwininfo", "-root", "-tree"}, &tree) == 0 &&
               tree.find("\"Quorin Agent\"") != std::string::npos;
      if (!mapped) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(mapped) << "the agent's window did not appear";
    const std::string display = x->display();
    x->kill_server(signal);
    const auto status = agent.wait(testing::load_scaled(20s));
    ASSERT_TRUE(status.has_value()) << "the agent outlived its display";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), platform::kDisplayLostExitStatus);
    std::vector<std::string> errors;
    while (auto line = agent.read_line(2s)) {
      if (line->find(" ERROR ") != std::string::npos) errors.push_back(*line);
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(
        errors[0].find("ERROR quorin_agent::display: the X display ended; the agent exits "
                       "display=\"" +
                       display +
                       "\" cause=\"X display connection lost (socket, pipe or stream error)\""),
        std::string::npos)
        << errors[0];
  }
}

// Colour codes only on a terminal, and not there either with NO_COLOR: a log
// piped into tee or a file holds none.
TEST_F(AgentProcess, LogSwitches) {
  struct Case {
    std::map<std::string, std::string> env;
    bool terminal;
    bool expect_startup_lines;
    bool expect_any_output;
    bool expect_colour;
  };
  const std::vector<Case> cases = {
      {{{"QUORIN_LOG", ""}}, true, false, false, false},  // no directives: silent
      {{{"QUORIN_LOG", "debug,nonsense"}, {"NO_COLOR", "1"}}, true, true, true, false},  // info
      // The start-up lines are INFO; the set-up hook's warnings still show.
      {{{"QUORIN_LOG", "warn"}, {"NO_COLOR", "1"}}, false, false, true, false},
      // Empty NO_COLOR: colour on a terminal, none in a pipe.
      {{{"QUORIN_LOG", "info"}, {"NO_COLOR", ""}}, true, true, true, true},
      {{{"QUORIN_LOG", "info"}, {"NO_COLOR", ""}}, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.terminal ? "terminal" : "pipe") +
                 ", QUORIN_LOG=" + c.env.at("QUORIN_LOG"));
    auto agent = start_agent(c.env, {}, {}, c.terminal);
    // What the agent writes in its first seconds: until what the case expects
    // has shown (a loaded machine may take long), a quiet spell for a silent one.
    std::vector<std::string> lines;
    const auto end = std::chrono::steady_clock::now() + (c.expect_any_output ? 30s : 2500ms);
    auto seen_enough = [&] {
      if (!c.expect_any_output) return false;
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return c.expect_startup_lines ? l.find("quorin-agent v0.2.8") != std::string::npos
                                      : l.find(" WARN ") != std::string::npos;
      });
    };
    while (std::chrono::steady_clock::now() < end && !seen_enough()) {
      auto line = agent.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!line) break;
      lines.push_back(*line);
    }
    const bool startup = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("quorin-agent v0.2.8") != std::string::npos;
    });
    EXPECT_EQ(startup, c.expect_startup_lines) << c.env.at("QUORIN_LOG");
    EXPECT_EQ(!lines.empty(), c.expect_any_output) << c.env.at("QUORIN_LOG");
    for (const auto& l : lines) {
      EXPECT_EQ(l.find('\x1b') != std::string::npos, c.expect_colour) << l;
      if (c.env.at("QUORIN_LOG") == "warn") {
        EXPECT_TRUE(l.find(" WARN ") != std::string::npos || l.find(" ERROR ") != std::string::npos)
            << l;
      }
    }
    agent.terminate();
  }
}

}  // namespace
}  // namespace quorin
