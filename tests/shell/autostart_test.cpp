// The XDG autostart entry: what the session will run at login, read back the
// way a desktop reads it, and the outcome lines.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/xdg_autostart.hpp"
#include "shell/autostart.hpp"
#include "support/log_capture.hpp"

namespace quorin::shell {
namespace {

namespace fs = std::filesystem;

// An Exec value as a desktop reads it: the string escapes, then the quoting
// rules, then "%%" as "%". Empty on a malformed value.
std::vector<std::string> read_exec(std::string_view value) {
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash that ends the value has nothing to escape and is kept as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      unescaped += value[i];
      continue;
    }
    const char next = value[++i];
    // An escaped backslash becomes one backslash here and may still escape something in the
    // quoting pass. A path's single backslash therefore takes four in the file: four become two
    // here, and two become one below.
    unescaped += next == 'n'   ? '\n'
                 : next == 't' ? '\t'
                 : next == 'r' ? '\r'
                 : next == 's' ? ' '
                               : next;
  }
  std::vector<std::string> args;
  std::string current;
  // have tells an empty quoted argument from no argument at all, so "" counts as one and repeated
  // spaces add none.
  bool in_quotes = false, have = false;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    const char c = unescaped[i];
    if (in_quotes) {
      // Inside quotes a backslash escapes only the double quote, backtick, dollar sign and
      // backslash; before another character it stands for itself.
      if (c == '\\' && i + 1 < unescaped.size() &&
          std::string_view("\"`$\\").find(unescaped[i + 1]) != std::string_view::npos) {
        current += unescaped[++i];
      } else if (c == '"') {
        in_quotes = false;
      } else {
        current += c;
      }
    } else if (c == '"') {
      in_quotes = have = true;
    } else if (c == ' ') {
      if (have) args.push_back(current);
      current.clear();
      have = false;
    } else {
      current += c;
      have = true;
    }
  }
  // A quote left open makes the whole value malformed.
  if (in_quotes) return {};
  if (have) args.push_back(current);
  for (auto& arg : args) {
    std::string out;
    for (std::size_t i = 0; i < arg.size(); ++i) {
      if (arg[i] == '%') {
        // A percent sign in a path must be written twice: "/tmp/100%%/x" reads as "/tmp/100%/x".
        if (i + 1 >= arg.size() || arg[i + 1] != '%') return {};  // a field code
        ++i;
      }
      out += arg[i];
    }
    arg = out;
  }
  return args;
}

// Points XDG_CONFIG_HOME into a new temporary folder, so the tests leave the user's real autostart
// entries alone. The "config" folder itself is not created; registering has to do that.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/quorin-autostart-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    // The overload with an error code keeps a failed cleanup from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path entry_path() const { return root_ / "config" / "autostart" / "quorin-agent.desktop"; }
  std::string entry_text() const {
    std::ifstream in(entry_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Returns the raw value of each Exec line, not just the first, so a test can see a second line
  // that a path smuggled in.
  std::vector<std::string> exec_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(entry_text());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Exec=", 0) == 0) lines.push_back(line.substr(5));
    }
    return lines;
  }
  fs::path root_;
};

TEST_F(AutostartTest, EntryRunsTheExecutableWithTheAutostartArgument) {
  quorin::testing::LogCapture logs;
  register_autostart_for("/opt/quorin/quorin-agent");
  EXPECT_EQ(entry_text(),
            "[Desktop Entry]\nType=Application\nName=Quorin Agent\n"
            "Exec=\"/opt/quorin/quorin-agent\" --autostart\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(logs.count({"INFO", "quorin_agent::autostart", "autostart registered"}), 1u);
  // The expected mode is 0644: the owner may write, everyone may read and nobody may execute.
  EXPECT_EQ((fs::status(entry_path()).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  // Every start writes it again: a moved executable is followed.
  register_autostart_for("/usr/local/bin/quorin-agent");
  ASSERT_EQ(exec_lines().size(), 1u);
  EXPECT_EQ(read_exec(exec_lines()[0]),
            (std::vector<std::string>{"/usr/local/bin/quorin-agent", "--autostart"}));
  // Exactly one file in the folder: writing again replaced the entry and left no temporary file
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry_path().parent_path()), {}), 1);
}

TEST_F(AutostartTest, NoPathCanChangeTheCommand) {
  // Each path must come back unchanged from read_exec as a single argument. The one with a
  // newline, written raw, would start an Exec line of its own, and the one with quotes would end
  // its argument early and add "--evil".
  const std::vector<std::string> paths = {
      "/opt/Quorin Agent/quorin agent", "/tmp/a\"b$c`d\\e",    "/tmp/100%/quorin-agent",
      "/tmp/x\nExec=/bin/evil",         "/tmp/x\" --evil \"y", "/tmp/tab\there;rm -rf ~&|<>*?#()'",
  };
  for (const auto& path : paths) {
    register_autostart_for(path);
    const auto lines = exec_lines();
    ASSERT_EQ(lines.size(), 1u) << path;
    EXPECT_EQ(read_exec(lines[0]), (std::vector<std::string>{path, "--autostart"})) << lines[0];
  }
}

TEST_F(AutostartTest, TheRunningExecutableIsRegistered) {
  register_autostart();
  ASSERT_EQ(exec_lines().size(), 1u);
  const auto args = read_exec(exec_lines()[0]);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(fs::path(args[0]), fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(args[1], "--autostart");
}

TEST_F(AutostartTest, AFailureIsOneWarning) {
  // A regular file in the folder's place makes creating anything below it fail, even for root,
  // which permission bits would not stop.
  std::ofstream(root_ / "config") << "a file where the folder should be";
  quorin::testing::LogCapture logs;
  register_autostart_for("/opt/quorin/quorin-agent");
  EXPECT_EQ(logs.count({"WARN", "quorin_agent::autostart",
                        "autostart registration failed (non-fatal)", "error=io error: "}),
            1u);
  EXPECT_EQ(logs.count({"autostart registered"}), 0u);
}

TEST_F(AutostartTest, RelativeConfigHomeFallsBackToHome) {
  const char* old_home = std::getenv("HOME");
  // Copied, because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  auto folder = platform::linux_impl::autostart_folder();
  // HOME is put back before the assertions, since a failing ASSERT leaves the test at once.
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, root_ / "home" / ".config" / "autostart");
}

}  // namespace
}  // namespace quorin::shell
