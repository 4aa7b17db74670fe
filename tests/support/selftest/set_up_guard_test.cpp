// A failed set-up fails its tests, judged as CTest judges a discovered test
// (output matching "[  SKIPPED ]" is a skip, else the exit status decides);
// a skip for a named absence stays a skip and is logged with its reason.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/build_paths.hpp"
#include "support/load_timeout.hpp"
#include "support/subprocess.hpp"

namespace quorin::testing {
namespace {

using namespace std::chrono_literals;

enum class Verdict { Passed, Failed, Skipped };

struct Outcome {
  Verdict verdict;
  std::string output;
};

// Runs one test of a probe program to its end and derives the verdict from its output and exit
// status. A program that cannot start counts as Failed, and the EXPECT also fails the calling
// test.
Outcome run_like_ctest(const std::string& binary, const std::string& filter,
                       const std::string& skip_log = "") {
  Subprocess::Options options;
  options.argv = {binary, "--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"};
  options.capture_stderr = true;
  // Set even when the caller names no log, so that the value replaces the one inherited from this
  // process and a probe's skip does not land in the log of the outer run.
  options.env["QUORIN_SKIP_LOG"] = skip_log;
  auto process = Subprocess::start(options);
  EXPECT_TRUE(process.has_value()) << binary;
  if (!process) return {Verdict::Failed, ""};
  std::string output;
  while (auto line = process->read_line(load_scaled(20s))) output += *line + "\n";
  // The output has ended or a line took too long; the exit is waited for before stderr is drained,
  // because draining takes only what has already arrived.
  const auto status = process->wait(load_scaled(20s));
  output += process->drain_stderr();
  EXPECT_TRUE(status.has_value()) << binary << " did not end";
  // gtest_discover_tests sets SKIP_REGULAR_EXPRESSION "\[  SKIPPED \]".
  if (std::regex_search(output, std::regex(R"(\[  SKIPPED \])"))) return {Verdict::Skipped, output};
  // A probe killed by a signal or still running at the limit has no exit code of 0 and counts as
  // Failed.
  const bool ok = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  return {ok ? Verdict::Passed : Verdict::Failed, output};
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SetUpGuard, ABrokenSetUpFailsTheTestInsteadOfSkippingIt) {
  struct Case {
    std::string binary;
    const char* filter;
    const char* reason;
  };
  // One case for each place the guard tells apart: the global environment and the suite.
  const Case cases[] = {
      {quorin::testing::build_path(QUORIN_PROBE_BROKEN_ENVIRONMENT),
       "ProbeEnvironment.NeedsTheEnvironment", "the display did not start (on purpose)"},
      {quorin::testing::build_path(QUORIN_PROBE_BROKEN_SUITE), "ProbeSuite.NeedsTheSuite",
       "the page did not load (on purpose)"},
  };
  for (const auto& c : cases) {
    const Outcome run = run_like_ctest(c.binary, c.filter);
    EXPECT_EQ(run.verdict, Verdict::Failed) << run.output;
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
    // This text comes from the guard's own message, so it shows that the guard ended the program.
    EXPECT_NE(run.output.find("a failed set-up is no skip"), std::string::npos) << run.output;
  }
}

TEST(SetUpGuard, ANamedSkipStaysASkipAndIsLoggedWithItsReason) {
  // The process id keeps the folders of test programs running side by side apart.
  const auto dir =
      std::filesystem::temp_directory_path() / ("quorin-skip-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto log = dir / "skips.log";
  const Outcome skipped = run_like_ctest(quorin::testing::build_path(QUORIN_PROBE_NAMED_SKIP),
                                         "ProbeSkip.SkipsForANamedAbsence", log.string());
  EXPECT_EQ(skipped.verdict, Verdict::Skipped) << skipped.output;
  const Outcome ran = run_like_ctest(quorin::testing::build_path(QUORIN_PROBE_NAMED_SKIP),
                                     "ProbeSkip.Runs", log.string());
  EXPECT_EQ(ran.verdict, Verdict::Passed) << ran.output;
  // Both runs were given the same log; comparing the whole file also shows that the passing test
  // added no line.
  EXPECT_EQ(read_file(log), "ProbeSkip.SkipsForANamedAbsence\tnot root: unshare -n needs root\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorin::testing
