#include "platform/windows/dxgi_duplication.hpp"

#include <gtest/gtest.h>

#include "platform/windows/win_util.hpp"

namespace quorin::platform::windows_impl {
namespace {

// Wine's ntdll exports its version; Windows' does not.
bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Desktop duplication needs Windows 8 or later with a display driver; Wine's
// DXGI does not implement DuplicateOutput. The open error says what failed.
#define OPEN_OR_SKIP(dup, index)                                                        \
  do {                                                                                  \
    auto opened_ = (dup).open(index);                                                   \
    if (!opened_) {                                                                     \
      GTEST_SKIP() << (running_under_wine() ? "Wine has no desktop duplication: "       \
                                            : "desktop duplication unavailable here: ") \
                   << opened_.error().display();                                        \
    }                                                                                   \
  } while (0)

TEST(DxgiDuplication, GrabsWholeFramesOfTheOutput) {
  DxgiDuplication dup;
  OPEN_OR_SKIP(dup, 0);
  ASSERT_TRUE(dup.is_open());
  const auto start = std::chrono::steady_clock::now();
  Result<DuplicatedFrame, GrabError> frame =
      fail(GrabError{GrabFailure::Timeout, AgentError::internal("")});
  // The first image comes at once; a still desktop then times out.
  for (int i = 0; i < 60 && !frame; ++i) {
    frame = dup.grab(start);
    if (!frame) {
      ASSERT_NE(frame.error().kind, GrabFailure::Failed) << frame.error().error.display();
    }
  }
  ASSERT_TRUE(frame.ok()) << frame.error().error.display();
  EXPECT_GT(frame->width, 0u);
  EXPECT_GE(frame->stride, frame->width * 4);
  EXPECT_EQ(frame->size, static_cast<std::size_t>(frame->stride) * frame->height);
  EXPECT_EQ(static_cast<int>(frame->width), ::GetSystemMetrics(SM_CXSCREEN));
}

TEST(DxgiDuplication, UnknownOutputKeepsWhatWasOpen) {
  DxgiDuplication dup;
  OPEN_OR_SKIP(dup, 0);
  auto r = dup.open(4096);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display().find("EnumOutputs"), std::string::npos) << r.error().display();
  EXPECT_TRUE(dup.is_open());
}

TEST(DxgiDuplication, OutputTheAdapterLacksFailsAtEnumOutputs) {
  DxgiDuplication dup;
  auto r = dup.open(4096);
  ASSERT_FALSE(r.ok());
  if (r.error().display().find("D3D11CreateDevice") != std::string::npos) {
    GTEST_SKIP() << "no Direct3D 11 device here: " << r.error().display();
  }
  EXPECT_NE(r.error().display().find("IDXGIAdapter::EnumOutputs(4096)"), std::string::npos)
      << r.error().display();
  EXPECT_FALSE(dup.is_open());
}

TEST(DxgiDuplication, ClosedDuplicationRefusesToGrab) {
  DxgiDuplication dup;
  dup.close();
  dup.close();
  EXPECT_FALSE(dup.is_open());
  auto frame = dup.grab(std::nullopt);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().kind, GrabFailure::Failed);
}

}  // namespace
}  // namespace quorin::platform::windows_impl
