/*
 * Follows logging from directive text to written line. A parsed Filter and a colour flag form a
 * Config, install hands it to the sink, and the QLOG macros then send lines through the sink to a
 * writer callback. That sink is shared by the whole process, so the tests that install it reset it
 * first, set their own writer, install, and reset again at the end. The repeated-warning tests
 * depend on real time as well, since suppressed messages come back after a pause.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/error.hpp"

namespace quorin::log {
namespace {

TEST(LogFilter, ParsesDirectiveLists) {
  struct Case {
    std::string text;
    bool valid;
    std::vector<std::pair<std::string, bool>> checks;  // "LEVEL target" -> enabled
  };
  // A directive covers its target and what lies below it after "::", so
  // quorin_agent::session=trace reaches quorin_agent::session::manager but not
  // quorin_agent::sessions. Other targets fall back to the bare level, and without one they are
  // off, as libx shows. Empty pieces between commas are skipped, but one bad piece such as bogus
  // rejects the whole list.
  const std::vector<Case> cases = {
      {"debug", true, {{"DEBUG quorin_agent", true}, {"TRACE quorin_agent", false}}},
      {"warn", true, {{"INFO quorin_agent", false}, {"WARN x", true}, {"ERROR x", true}}},
      {"info,quorin_agent::session=trace",
       true,
       {{"TRACE quorin_agent::session::manager", true},
        {"TRACE quorin_agent::sessions", false},
        {"DEBUG quorin_agent", false},
        {"INFO other", true}}},
      {"quorin_agent=debug", true, {{"DEBUG quorin_agent::x", true}, {"ERROR libx", false}}},
      {",,debug,", true, {{"DEBUG a", true}}},
      {"off", true, {{"ERROR a", false}}},
      {"INFO", true, {{"INFO a", true}}},
      {"", true, {{"ERROR quorin_agent", false}}},
      {"debug,bogus", false, {}},
      {"loud", false, {}},
      {"quorin_agent=", false, {}},
      {"=debug", false, {}},
      {"a=b=c", false, {}},
  };
  for (const auto& c : cases) {
    const auto filter = Filter::parse(c.text);
    ASSERT_EQ(filter.has_value(), c.valid) << c.text;
    // The assertion above has matched validity already, so only lists expected to be rejected are
    // skipped here.
    if (!filter) continue;
    for (const auto& [probe, expected] : c.checks) {
      // The first space splits a probe: "DEBUG quorin_agent::x" gives the level DEBUG and the
      // target quorin_agent::x.
      const auto space = probe.find(' ');
      const auto level = parse_level(probe.substr(0, space));
      ASSERT_TRUE(level);
      EXPECT_EQ(filter->enabled(*level, probe.substr(space + 1)), expected)
          << "filter \"" << c.text << "\" probe " << probe;
    }
  }
}

TEST(LogFilter, InfoIsTheDefault) {
  const auto f = Filter::info();
  EXPECT_TRUE(f.enabled(Level::Info, "quorin_agent"));
  EXPECT_TRUE(f.enabled(Level::Error, "anything"));
  EXPECT_FALSE(f.enabled(Level::Debug, "quorin_agent"));
  EXPECT_EQ(f.max_level(), Level::Info);
}

// The first three members set up the surroundings, the last three are the results expected from
// them, with both levels probed on the target quorin_agent.
struct EnvCase {
  const char* log;       // nullptr = unset
  const char* no_color;  // nullptr = unset
  bool terminal;         // standard output is a terminal, else a pipe
  bool debug_enabled;
  bool info_enabled;
  bool colour;
};

// Standard output on a pseudo-terminal or a pipe while it lives, then back.
class StdoutOnto {
 public:
  // Keeps a duplicate of the real standard output, then lays the near end of a new terminal or
  // pipe over it. Descriptors that could not be opened stay -1 and ok() turns false, so callers
  // must check it. Nothing reads the far end, so code run meanwhile must write little or it could
  // block on a full buffer.
  explicit StdoutOnto(bool terminal) {
    saved_ = ::dup(STDOUT_FILENO);
    if (terminal) {
      // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
      // process.
      far_ = ::posix_openpt(O_RDWR | O_NOCTTY);
      // The near side can be opened only after grantpt and unlockpt have succeeded, so the chain
      // stops at the first failure and leaves the name null.
      const char* name =
          far_ >= 0 && ::grantpt(far_) == 0 && ::unlockpt(far_) == 0 ? ::ptsname(far_) : nullptr;
      near_ = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY) : -1;
    } else if (int ends[2]; ::pipe(ends) == 0) {
      far_ = ends[0];
      near_ = ends[1];
    }
    ok_ = saved_ >= 0 && near_ >= 0 && ::dup2(near_, STDOUT_FILENO) == STDOUT_FILENO;
  }
  // Flushing comes first, while the far end is still open, so that text buffered during the
  // redirection does not turn up on the real output. The descriptors are closed only after the
  // real output is back in place.
  ~StdoutOnto() {
    std::fflush(stdout);
    if (saved_ >= 0) ::dup2(saved_, STDOUT_FILENO);
    for (int fd : {saved_, near_, far_})
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return ok_; }

 private:
  // dup2 leaves near_ open beside descriptor 1, so the destructor has to close it separately.
  int saved_ = -1, near_ = -1, far_ = -1;
  bool ok_ = false;
};

TEST(LogConfig, FromEnvironment) {
  // A rejected list such as "debug,nonsense" ends up like an unset variable: info on, debug off.
  // On a terminal, NO_COLOR set to "1" or "yes" turns colour off.
  const std::vector<EnvCase> cases = {
      {nullptr, nullptr, true, false, true, true},
      {"debug", "", true, true, true, true},
      {"debug,nonsense", "1", true, false, true, false},
      {"", nullptr, true, false, false, true},
      {"trace", "yes", true, true, true, false},
      // Piped into tee or a file: no colour, whatever NO_COLOR says.
      {nullptr, nullptr, false, false, true, false},
      {"debug", "", false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.terminal ? "terminal" : "pipe") +
                 ", QUORIN_LOG=" + (c.log ? c.log : "(unset)") +
                 ", NO_COLOR=" + (c.no_color ? c.no_color : "(unset)"));
    // The final 1 lets setenv replace the value left by the case before.
    c.log ? setenv("QUORIN_LOG", c.log, 1) : unsetenv("QUORIN_LOG");
    c.no_color ? setenv("NO_COLOR", c.no_color, 1) : unsetenv("NO_COLOR");
    Config config;
    // Both results are carried out of the block, so the assertions run with the real standard
    // output restored and their failure messages stay visible.
    bool redirected = false;
    {
      StdoutOnto onto(c.terminal);
      redirected = onto.ok();
      config = config_from_env();
    }
    ASSERT_TRUE(redirected) << "no pseudo-terminal or pipe for standard output";
    EXPECT_EQ(config.filter.enabled(Level::Debug, "quorin_agent"), c.debug_enabled);
    EXPECT_EQ(config.filter.enabled(Level::Info, "quorin_agent"), c.info_enabled);
    EXPECT_EQ(config.colour, c.colour);
  }
  // The environment belongs to the process, so values left here would reach tests that run later.
  unsetenv("QUORIN_LOG");
  unsetenv("NO_COLOR");
}

TEST(LogLine, PlainLayout) {
  // Levels are right-aligned to five characters, hence two spaces before INFO. field quotes
  // strings but leaves numbers and booleans bare, while display writes its text without quotes.
  const auto line = format_line(Level::Info, "quorin_agent", "quorin-agent v0.2.8",
                                {field("version", "0.2.8"), field("n", 3), field("ok", true),
                                 display("error", "backend rejected request (500): x")},
                                false, "2026-12-16T08:00:00.000000Z");
  EXPECT_EQ(line,
            "2026-12-16T08:00:00.000000Z  INFO quorin_agent: quorin-agent v0.2.8 "
            "version=\"0.2.8\" n=3 ok=true error=backend rejected request (500): x");
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

// Outside text in a message or a field can neither end the line nor drive the
// terminal; fixed texts, UTF-8 and quoted values stay as they were.
TEST(LogLine, ControlCharactersInMessagesAndValuesAreEscaped) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"plain text, \\ and \"quotes\"", "plain text, \\ and \"quotes\""},
      {"İzin Ver — Çıkış ✓ 🙂", "İzin Ver — Çıkış ✓ 🙂"},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {std::string("nul\0", 4) + "\x01\x1f\x7f", "nul\\u{0}\\u{1}\\u{1f}\\u{7f}"},
      {"c1 \xc2\x80 \xc2\x9b"
       "2J \xc2\x9f \xc2\xa0",
       "c1 \\u{80} \\u{9b}2J \\u{9f} \xc2\xa0"},
      {"raw \x9b \xff \xc2", "raw \\x{9b} \\x{ff} \\x{c2}"},
      {"\xe2\x82", "\\x{e2}\\x{82}"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_escaped(out, c.text);
    EXPECT_EQ(out, c.logged) << c.text;
    // The same text goes in as message and as display field, so both paths through format_line
    // must escape alike.
    const auto line =
        format_line(Level::Warn, "t", c.text, {display("reason", c.text)}, false, "ts");
    EXPECT_EQ(line, "ts  WARN t: " + c.logged + " reason=" + c.logged);
  }
  // A quoted field was escaped once already: it passes unchanged.
  const auto quoted = field("body", "x\n\x1b\xc2\x9b");
  EXPECT_EQ(format_line(Level::Info, "t", "m", {quoted}, false, "ts"),
            "ts  INFO t: m body=\"x\\n\\u{1b}\\u{9b}\"");
  // With colour, the sink's own codes are the only escape bytes.
  const auto coloured = format_line(Level::Info, "t", "m", {display("r", "\x1b[2J")}, true, "ts");
  EXPECT_NE(coloured.find("\\u{1b}[2J"), std::string::npos);
  // The search is for the full sequence, because colour codes put escape bytes of their own into
  // the line.
  EXPECT_EQ(coloured.find("\x1b[2J"), std::string::npos);
}

TEST(LogLine, ColourLayoutCarriesEscapeCodes) {
  const auto line = format_line(Level::Warn, "t", "m", {field("k", "v")}, true, "ts");
  // The padding space lies inside the colour codes, before WARN.
  EXPECT_NE(line.find("\x1b[33m WARN\x1b[0m"), std::string::npos);
  EXPECT_NE(line.find("m"), std::string::npos);
}

TEST(LogLine, ErrorFieldsUseDisplayAndDebugForms) {
  const auto err = AgentError::backend(401, "bad token");
  // error fixes the field name and takes the readable form; debug takes a name from the caller and
  // shows the structure, with the message quoted.
  EXPECT_EQ(error(err).name, "error");
  EXPECT_EQ(error(err).value, "backend rejected request (401): bad token");
  EXPECT_EQ(debug("err", err).value, R"(Backend { status: 401, message: "bad token" })");
}

// The writer callback gets a raw pointer to this as ctx, so it has to stay alive until
// reset_for_tests has run.
struct Captured {
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(LogSink, InstallsOnceAndFilters) {
  reset_for_tests();
  Captured captured;
  set_writer_for_tests(
      [](std::string_view line, void* ctx) {
        auto* c = static_cast<Captured*>(ctx);
        std::lock_guard lock(c->mutex);
        // The line arrives as a view, so an owned copy is stored.
        c->lines.emplace_back(line);
      },
      &captured);
  ASSERT_TRUE(install(Config{Filter::info(), false}).ok());
  // No reset lies between the two calls, so the second install must report an error.
  const auto again = install(Config{Filter::info(), false});
  ASSERT_FALSE(again.ok());

  QLOG_INFO("quorin_agent::x", "shown", field("a", "b"));
  QLOG_DEBUG("quorin_agent::x", "hidden");
  QLOG_WARN("quorin_agent::x", "warned");
  // Three calls leave two lines, since the info filter drops the debug one. The check is fatal
  // because the indexes below rely on it.
  ASSERT_EQ(captured.lines.size(), 2u);
  EXPECT_NE(captured.lines[0].find(" INFO quorin_agent::x: shown a=\"b\""), std::string::npos);
  EXPECT_NE(captured.lines[1].find(" WARN quorin_agent::x: warned"), std::string::npos);
  reset_for_tests();
}

// The sink as the rate-limit tests see it: every line written, in order.
class RepeatedWarnings : public ::testing::Test {
 protected:
  // The Trace level lets info and debug lines through too, so that tests can show those are not
  // rate-limited.
  void SetUp() override {
    reset_for_tests();
    set_writer_for_tests(
        [](std::string_view line, void* ctx) {
          auto* c = static_cast<Captured*>(ctx);
          std::lock_guard lock(c->mutex);
          c->lines.emplace_back(line);
        },
        &captured_);
    ASSERT_TRUE(install(Config{Filter({{"", Level::Trace}}), false}).ok());
  }
  // Runs before captured_ is destroyed, while the writer's pointer to it is still valid.
  void TearDown() override { reset_for_tests(); }
  // Returns a copy made under the lock, so callers can search it without holding the mutex.
  std::vector<std::string> lines() {
    std::lock_guard lock(captured_.mutex);
    return captured_.lines;
  }
  // Counts matching lines, not matches: a line holding the needle twice adds one.
  std::size_t count(std::string_view needle) {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  Captured captured_;
};

TEST_F(RepeatedWarnings, ABurstGetsItsFirstLinesAndTheCountOfTheRest) {
  // The field differs on each call yet the lines share one limit, so fields are no part of what
  // counts as similar. Of 10,000 lines, i=0 to 299 are written and 9,700 are held back. The loop
  // must end quickly, as time lets further lines out.
  for (int i = 0; i < 10'000; ++i) QLOG_WARN("quorin_agent::x", "bad message", field("i", i));
  EXPECT_EQ(count("bad message i="), 300u);
  EXPECT_NE(lines().front().find(" WARN quorin_agent::x: bad message i=0"), std::string::npos);
  EXPECT_NE(lines()[299].find("bad message i=299"), std::string::npos);
  flush_suppressed();
  // The 300 written lines plus one summary.
  ASSERT_EQ(lines().size(), 301u);
  EXPECT_NE(lines().back().find(" WARN quorin_agent::x: bad message ... suppressed 9700 similar"),
            std::string::npos)
      << lines().back();
  flush_suppressed();  // nothing more to say
  EXPECT_EQ(lines().size(), 301u);
}

TEST_F(RepeatedWarnings, MessagesTargetsAndLevelsAreCountedApartAndInfoIsNeverLimited) {
  // Level, target and message together pick the counter. Four of these calls are warnings or
  // errors with distinct combinations, so each writes 300 of its 400 lines and flushing adds four
  // summaries of 100.
  for (int i = 0; i < 400; ++i) {
    QLOG_WARN("quorin_agent::x", "one");
    QLOG_WARN("quorin_agent::y", "one");
    QLOG_ERROR("quorin_agent::x", "one");
    QLOG_WARN("quorin_agent::x", "two");
    QLOG_INFO("quorin_agent::x", "three");
    QLOG_DEBUG("quorin_agent::x", "four");
  }
  EXPECT_EQ(count(" WARN quorin_agent::x: one"), 300u);
  EXPECT_EQ(count(" WARN quorin_agent::y: one"), 300u);
  EXPECT_EQ(count(" ERROR quorin_agent::x: one"), 300u);
  EXPECT_EQ(count(" WARN quorin_agent::x: two"), 300u);
  EXPECT_EQ(count(" INFO quorin_agent::x: three"), 400u);
  EXPECT_EQ(count(" DEBUG quorin_agent::x: four"), 400u);
  flush_suppressed();
  EXPECT_EQ(count("suppressed 100 similar"), 4u);
}

TEST_F(RepeatedWarnings, TheCountComesBeforeTheNextLineAndOnceTheMessageWentQuiet) {
  for (int i = 0; i < 310; ++i) QLOG_WARN("quorin_agent::x", "noisy");
  EXPECT_EQ(count("noisy"), 300u);
  // One line a second comes back, the count of what was left out before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  QLOG_WARN("quorin_agent::x", "noisy", field("late", true));
  auto seen = lines();
  // 300 first lines, the summary for the 10 held back at index 300, then the new line at index
  // 301.
  ASSERT_EQ(seen.size(), 302u);
  EXPECT_NE(seen[300].find("noisy ... suppressed 10 similar"), std::string::npos) << seen[300];
  EXPECT_NE(seen[301].find("noisy late=true"), std::string::npos) << seen[301];
  // Left out again; two quiet seconds later any line brings the count out.
  for (int i = 0; i < 5; ++i) QLOG_WARN("quorin_agent::x", "noisy");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // A different message at a level that is not limited, so the summary can come only from the
  // passing of time.
  QLOG_DEBUG("quorin_agent::x", "something else");
  EXPECT_EQ(count("noisy ... suppressed 5 similar"), 1u);
}

}  // namespace
}  // namespace quorin::log
