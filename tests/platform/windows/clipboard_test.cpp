#include "platform/clipboard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/windows/win_util.hpp"

namespace quorin::platform {
namespace {

TEST(Clipboard, TextRoundTrips) {
  const std::string texts[] = {
      "abc",
      "",
      "\xc3\xa7\xc4\x9f\xc3\xbc\xc5\x9f \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
      "line one\r\nline \"two\"\n\ttabbed",
  };
  for (const auto& text : texts) {
    auto written = write_clipboard_text(text);
    ASSERT_TRUE(written.ok()) << written.error().display();
    auto read = read_clipboard_text();
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(*read, std::optional<std::string>(text));
  }
}

// Puts `units` on the clipboard as CF_UNICODETEXT exactly as given.
void put_raw(const std::wstring& units) {
  ASSERT_TRUE(::OpenClipboard(nullptr));
  ::EmptyClipboard();
  HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, units.size() * sizeof(wchar_t));
  std::memcpy(::GlobalLock(memory), units.data(), units.size() * sizeof(wchar_t));
  ::GlobalUnlock(memory);
  ASSERT_NE(::SetClipboardData(CF_UNICODETEXT, memory), nullptr);
  ::CloseClipboard();
}

TEST(Clipboard, OtherProgramsText) {
  // Ends at the first NUL.
  put_raw(std::wstring(L"ab\0cd\0", 6));
  EXPECT_EQ(*read_clipboard_text(), std::optional<std::string>("ab"));
  // A lone surrogate is repaired, not passed on.
  put_raw(std::wstring(L"x\xD800y\0", 4));
  EXPECT_EQ(*read_clipboard_text(), std::optional<std::string>("x\xef\xbf\xbdy"));
}

TEST(Clipboard, NoTextIsNone) {
  ASSERT_TRUE(::OpenClipboard(nullptr));
  ::EmptyClipboard();
  ::CloseClipboard();
  auto read = read_clipboard_text();
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_FALSE(read->has_value());
}

TEST(Clipboard, BusyClipboardFailsAfterItsRetries) {
  std::atomic<bool> opened{false}, release{false};
  std::thread holder([&] {
    // The clipboard belongs to a window of this thread while open.
    HWND window = ::CreateWindowExW(0, L"STATIC", L"holder", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    nullptr, nullptr);
    if (::OpenClipboard(window)) {
      opened = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::CloseClipboard();
    }
    opened = true;
    if (window != nullptr) ::DestroyWindow(window);
  });
  while (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto began = std::chrono::steady_clock::now();
  auto read = read_clipboard_text();
  const auto took = std::chrono::steady_clock::now() - began;
  auto write = write_clipboard_text("blocked");
  release = true;
  holder.join();
  ASSERT_FALSE(read.ok());
  EXPECT_FALSE(write.ok());
  EXPECT_GE(took, std::chrono::milliseconds(20));  // five waits of 5 ms between six attempts
  // Free again: works at once.
  EXPECT_TRUE(write_clipboard_text("free").ok());
  EXPECT_EQ(*read_clipboard_text(), std::optional<std::string>("free"));
}

}  // namespace
}  // namespace quorin::platform
