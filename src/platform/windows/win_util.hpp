// Small helpers shared by the Windows platform layer: UTF-8 <-> UTF-16 text,
// system error texts, and owners for handles the layer opens.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quorin::platform::windows_impl {

// UTF-8 to UTF-16; invalid UTF-8 is repaired with U+FFFD first.
std::wstring to_wide(std::string_view utf8);
// UTF-16 to UTF-8, every unpaired surrogate replaced by U+FFFD.
std::string from_wide_lossy(std::wstring_view wide);
// UTF-16 to UTF-8; nullopt when the text holds an unpaired surrogate.
std::optional<std::string> from_wide_strict(std::wstring_view wide);

// The system's message for a Win32 error or HRESULT, without the trailing
// line break; "unknown error" when the system has none.
std::string system_message(DWORD code);
// "{message} (0x887A0027)": how HRESULT failures appear in error texts.
std::string hresult_text(HRESULT hr);
// A Win32 error as an I/O error ("{message} (os error {code})").
IoError win32_io_error(DWORD code);
// win32_io_error(GetLastError()) as an AgentError.
AgentError last_io_error();

// Closes a kernel handle when it goes out of scope.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace quorin::platform::windows_impl
