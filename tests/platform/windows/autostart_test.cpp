#include "platform/windows/reg_autostart.hpp"

#include <gtest/gtest.h>

#include "platform/windows/child_process.hpp"
#include "platform/windows/win_util.hpp"

namespace quorin::platform::windows_impl {
namespace {

TEST(AutostartRegAdd, NineArgumentsInOrder) {
  const std::string data =
      run_value_data("C:\\Program Files\\Quorin\\quorin-agent.exe", {"--autostart"});
  EXPECT_EQ(data, "\"C:\\Program Files\\Quorin\\quorin-agent.exe\" --autostart");
  const std::vector<std::string> expected = {
      "add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
      "/v",  "Quorin Agent",
      "/t",  "REG_SZ",
      "/d",  "\"C:\\Program Files\\Quorin\\quorin-agent.exe\" --autostart",
      "/f"};
  EXPECT_EQ(reg_add_run_value_args("Quorin Agent", data), expected);
  // Further arguments reach the started program as they were.
  EXPECT_EQ(run_value_data("C:\\q.exe", {"--autostart", "two words", ""}),
            "\"C:\\q.exe\" --autostart \"two words\" \"\"");
}

TEST(AutostartRegAdd, ExitStatusTexts) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0, "exit code: 0"},
      {1, "exit code: 1"},
      {2147483647u, "exit code: 2147483647"},
      {0x80000000u, "exit code: 0x80000000"},
      {0xC0000135u, "exit code: 0xc0000135"},
      {0xFFFFFFFFu, "exit code: 0xffffffff"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(exit_status_text(code), text) << code;
}

std::optional<std::wstring> run_value() {
  wchar_t buffer[4096] = {};
  DWORD bytes = sizeof buffer;
  if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                     L"Quorin Agent", RRF_RT_REG_SZ, nullptr, buffer, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

TEST(AutostartRegAdd, RealRegWritesTheRunValue) {
  auto path = current_executable();
  ASSERT_TRUE(path.ok()) << path.error().display();
  const std::string exe = from_wide_lossy(path->native());
  EXPECT_NE(exe.find("quorin_windows_platform_tests"), std::string::npos) << exe;

  // An earlier registration is overwritten (/f).
  ASSERT_TRUE(register_autostart({"Quorin Agent", "C:\\old.exe", {"--autostart"}}).ok());
  ASSERT_EQ(run_value(), std::optional<std::wstring>(L"\"C:\\old.exe\" --autostart"));

  auto written = register_autostart({"Quorin Agent", exe, {"--autostart"}});
  ASSERT_TRUE(written.ok()) << written.error().display();
  const std::string data = "\"" + exe + "\" --autostart";
  EXPECT_EQ(run_value(), std::optional<std::wstring>(to_wide(data)));

  // What `reg query` shows of it reads back the same.
  auto query = run_system_tool(
      L"reg.exe",
      {"query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "Quorin Agent"},
      ChildOutput::Capture);
  ASSERT_TRUE(query.ok());
  EXPECT_EQ(query->exit_code, 0u);
  EXPECT_NE(query->standard_output.find(data), std::string::npos) << query->standard_output;

  ::RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                       L"Quorin Agent");
}

TEST(AutostartRegAdd, RefusedAddReportsItsExitCode) {
  auto r =
      run_reg_add({"add", "HKXX\\Quorin", "/v", "Quorin Agent", "/t", "REG_SZ", "/d", "x", "/f"});
  ASSERT_FALSE(r.ok());
  const auto* io = r.error().get<AgentError::Io>();
  ASSERT_NE(io, nullptr) << r.error().display();
  EXPECT_EQ(io->error.message, "reg add exited with exit code: 1");
  EXPECT_EQ(r.error().display(), "io error: reg add exited with exit code: 1");
}

}  // namespace
}  // namespace quorin::platform::windows_impl
