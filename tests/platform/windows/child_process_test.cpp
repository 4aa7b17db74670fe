#include "platform/windows/child_process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/win_util.hpp"
// After windows.h.
#include <shellapi.h>

namespace quorin::platform::windows_impl {
namespace {

// What the child's C runtime makes of our command line.
std::vector<std::wstring> split_like_child(const std::wstring& command_line) {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(command_line.c_str(), &argc);
  std::vector<std::wstring> out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  ::LocalFree(argv);
  return out;
}

TEST(CommandLine, ChildSeesEveryArgumentUnchanged) {
  const std::vector<std::vector<std::wstring>> cases = {
      {L"query", L"HKLM\\SOFTWARE\\Microsoft\\Cryptography", L"/v", L"MachineGuid"},
      {L""},
      {L"two words", L"tab\there"},
      {L"\"C:\\Program Files\\Quorin\\quorin.exe\" --autostart"},
      {L"trailing backslash\\", L"C:\\dir\\"},
      {L"back\\\\\"slash", L"\\\"", L"a\"b\"c"},
      {L"& | < > ^ %PATH%"},
  };
  for (const auto& args : cases) {
    const auto parsed =
        split_like_child(build_command_line(L"C:\\windows\\system32\\reg.exe", args));
    ASSERT_EQ(parsed.size(), args.size() + 1) << from_wide_lossy(build_command_line(L"x", args));
    for (std::size_t i = 0; i < args.size(); ++i) {
      EXPECT_EQ(parsed[i + 1], args[i]) << from_wide_lossy(build_command_line(L"x", args));
    }
  }
}

TEST(CommandLine, PlainArgumentsStayUnquoted) {
  EXPECT_EQ(quote_argument(L"/f"), L"/f");
  EXPECT_EQ(quote_argument(L""), L"\"\"");
  EXPECT_EQ(quote_argument(L"a b"), L"\"a b\"");
}

TEST(SystemTool, CapturesStandardOutputAndExitCode) {
  auto ok = run_system_tool(L"reg.exe", {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography"},
                            ChildOutput::Capture);
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(ok->exit_code, 0u);
  EXPECT_NE(ok->standard_output.find("MachineGuid"), std::string::npos) << ok->standard_output;

  auto missing =
      run_system_tool(L"reg.exe", {"query", "HKLM\\SOFTWARE\\Quorin\\NoSuchKey", "/v", "Nothing"},
                      ChildOutput::Capture);
  ASSERT_TRUE(missing.ok()) << missing.error().display();
  EXPECT_NE(missing->exit_code, 0u);
}

TEST(SystemTool, MissingToolIsAnIoError) {
  auto r = run_system_tool(L"quorin-no-such-tool.exe", {}, ChildOutput::Capture);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), AgentError::Kind::Io);
}

}  // namespace
}  // namespace quorin::platform::windows_impl
