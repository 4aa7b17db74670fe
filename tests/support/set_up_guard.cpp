/*
 * Follows GoogleTest's events to know whether a test is running and which suite is open. A failure
 * reported outside a test is printed and ends the process; a skip reported there is kept as the
 * reason for tests that give none. When a skipped test ends, its name and reason go to
 * record_skip(), which appends them to the log.
 */
#include "support/set_up_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorin::testing {
namespace {

// Turns line breaks and tabs into spaces and trims the end, so that a message can neither split a
// log line nor add a column: "a\tb\n" becomes "a b".
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

class SetUpGuard final : public ::testing::EmptyTestEventListener {
 public:
  // GoogleTest holds its own lock while it reports a result: nothing here may
  // ask it anything, so the guard keeps track of where it is itself.
  void OnTestSuiteStart(const ::testing::TestSuite& suite) override { suite_ = suite.name(); }
  void OnTestSuiteEnd(const ::testing::TestSuite&) override { suite_.clear(); }
  void OnTestStart(const ::testing::TestInfo&) override { in_test_ = true; }

  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (in_test_) return;  // inside a test: its own result
    const std::string where =
        suite_.empty() ? std::string("global set-up") : suite_ + " (suite set-up)";
    if (result.failed()) {
      std::fprintf(stdout,
                   "[  FAILED  ] %s failed at %s:%d: %s\n"
                   "[  FAILED  ] no test of this program ran; they fail (a failed set-up is "
                   "no skip)\n",
                   where.c_str(), result.file_name() ? result.file_name() : "?",
                   result.line_number(), one_line(result.message()).c_str());
      // _Exit runs no destructors or exit handlers and may drop buffered output, so both streams
      // are flushed first.
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(1);
    }
    if (result.skipped()) outside_reason_ = where + ": " + one_line(result.message());
  }

  void OnTestEnd(const ::testing::TestInfo& info) override {
    in_test_ = false;
    const ::testing::TestResult& result = *info.result();
    if (!result.Skipped()) return;
    std::string reason;
    for (int i = 0; i < result.total_part_count(); ++i) {
      const auto& part = result.GetTestPartResult(i);
      if (part.skipped()) reason = one_line(part.message());
    }
    // A test skipped by its suite's or the global set-up has no skipped part of its own; the
    // reason saved in OnTestPartResult stands in.
    if (reason.empty()) reason = outside_reason_;
    if (reason.empty()) reason = "(no reason given)";
    record_skip(std::string(info.test_suite_name()) + "." + info.name(), reason);
  }

 private:
  bool in_test_ = false;
  std::string suite_;
  std::string outside_reason_;
};

}  // namespace

// The listener list takes ownership of the guard, and it must be added before RUN_ALL_TESTS() to
// see the set-up events.
void install_set_up_guard() {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SetUpGuard);
}

void record_skip(std::string_view test, std::string_view reason) {
  const char* path = std::getenv("QUORIN_SKIP_LOG");
  if (path == nullptr || *path == '\0') return;
  const std::string line = one_line(test) + "\t" + one_line(reason) + "\n";
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line: parallel tests append whole lines.
  [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace quorin::testing
