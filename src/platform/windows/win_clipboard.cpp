// Clipboard text on Windows: CF_UNICODETEXT through the Win32 clipboard.
#include <chrono>
#include <cstring>
#include <thread>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/clipboard.hpp"
#include "platform/windows/win_util.hpp"

namespace quorin::platform {
namespace {

constexpr std::string_view kLogTarget = "quorin_agent::clipboard";
// Another program may hold the clipboard for a moment: 6 attempts 5 ms apart.
constexpr int kOpenAttempts = 6;
constexpr auto kOpenRetryDelay = std::chrono::milliseconds(5);

// An open clipboard; closing it under the anonymous token keeps this user's
// token out of the clipboard's record of who closed it last.
class ClipboardSession {
 public:
  // The private constructor runs only after OpenClipboard has succeeded, so a session object that
  // hasn't been moved from stands for an open clipboard.
  static AgentResult<ClipboardSession> open() {
    for (int attempt = 1;; ++attempt) {
      if (::OpenClipboard(nullptr)) return ClipboardSession();
      // Leaves before sleeping, so six attempts have five waits between them, about 25 ms in all.
      if (attempt == kOpenAttempts) break;
      std::this_thread::sleep_for(kOpenRetryDelay);
    }
    return fail(AgentError::internal("the clipboard is in use by another program"));
  }
  // The source gives up its claim, so that the clipboard is closed once however often the session
  // is moved on its way out of open().
  ClipboardSession(ClipboardSession&& other) noexcept : open_(other.open_) { other.open_ = false; }
  ClipboardSession(const ClipboardSession&) = delete;
  ClipboardSession& operator=(const ClipboardSession&) = delete;
  ClipboardSession& operator=(ClipboardSession&&) = delete;
  ~ClipboardSession() {
    if (!open_) return;
    // The clipboard is closed even if impersonation fails; the thread reverts only if it did take
    // the anonymous token.
    const bool impersonating = ::ImpersonateAnonymousToken(::GetCurrentThread()) != 0;
    ::CloseClipboard();
    if (impersonating) ::RevertToSelf();
  }

 private:
  ClipboardSession() = default;
  bool open_ = true;
};

// Holds a global memory block locked for a scope. A failed lock shows as null data() and is not
// unlocked.
class GlobalLockGuard {
 public:
  explicit GlobalLockGuard(HGLOBAL handle) : handle_(handle), data_(::GlobalLock(handle)) {}
  GlobalLockGuard(const GlobalLockGuard&) = delete;
  GlobalLockGuard& operator=(const GlobalLockGuard&) = delete;
  ~GlobalLockGuard() {
    if (data_ != nullptr) ::GlobalUnlock(handle_);
  }
  void* data() const { return data_; }

 private:
  HGLOBAL handle_;
  void* data_;
};

// Keeps three outcomes apart: an error, success without a value when the clipboard has no text
// format, and the text itself.
AgentResult<std::optional<std::string>> read_text() {
  QUORIN_TRY_ASSIGN(auto clipboard, ClipboardSession::open());
  if (!::IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::optional<std::string>();
  HANDLE handle = ::GetClipboardData(CF_UNICODETEXT);
  if (handle == nullptr) {
    return fail(AgentError::internal("GetClipboardData: " +
                                     windows_impl::system_message(::GetLastError())));
  }
  // Declared after the session, so it is destroyed first: the block is unlocked while the
  // clipboard is still open. The handle belongs to the clipboard and must not be freed here.
  GlobalLockGuard lock(handle);
  if (lock.data() == nullptr) {
    return fail(
        AgentError::internal("GlobalLock: " + windows_impl::system_message(::GetLastError())));
  }
  // The block may be larger than its text, so its size only bounds the search for the NUL.
  const std::size_t units = ::GlobalSize(handle) / sizeof(wchar_t);
  const auto* wide = static_cast<const wchar_t*>(lock.data());
  // The text ends at its first NUL, or at the end of the block without one.
  std::size_t length = 0;
  while (length < units && wide[length] != L'\0') ++length;
  return std::optional<std::string>(windows_impl::from_wide_lossy(std::wstring_view(wide, length)));
}

// Converts, allocates and copies before emptying the clipboard, so a failure in those steps leaves
// the previous content in place.
AgentResult<void> write_text(std::string_view text) {
  QUORIN_TRY_ASSIGN(auto clipboard, ClipboardSession::open());
  const std::wstring wide = windows_impl::to_wide(text);
  // An empty result is an error only for non-empty input; writing an empty string is allowed and
  // places a lone NUL.
  if (wide.empty() && !text.empty()) {
    return fail(AgentError::internal("the text could not be converted to UTF-16"));
  }
  // "hi" takes 3 units with its NUL, 6 bytes.
  const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
  // SetClipboardData requires memory allocated as moveable.
  HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
  if (memory == nullptr) {
    return fail(
        AgentError::internal("GlobalAlloc: " + windows_impl::system_message(::GetLastError())));
  }
  {
    // The inner scope ends the lock before the block is handed to the clipboard.
    GlobalLockGuard lock(memory);
    if (lock.data() == nullptr) {
      ::GlobalFree(memory);
      return fail(
          AgentError::internal("GlobalLock: " + windows_impl::system_message(::GetLastError())));
    }
    std::memcpy(lock.data(), wide.c_str(), bytes);  // with the terminating NUL
  }
  ::EmptyClipboard();
  // Ownership passes only on success, so on failure the block is still ours to free.
  if (::SetClipboardData(CF_UNICODETEXT, memory) == nullptr) {
    ::GlobalFree(memory);
    return fail(AgentError::internal("placing the text on the clipboard failed"));
  }
  // The clipboard owns the memory from here on.
  return {};
}

}  // namespace

// A clipboard without text is logged like a failure, yet the caller still receives a success
// holding no value.
AgentResult<std::optional<std::string>> read_clipboard_text() {
  auto result = read_text();
  if (!result) {
    QLOG_DEBUG(kLogTarget, "clipboard get_text failed", log::error(result.error()));
  } else if (!*result) {
    QLOG_DEBUG(kLogTarget, "clipboard get_text failed",
               log::error(AgentError::internal("the clipboard holds no text")));
  }
  return result;
}

AgentResult<void> write_clipboard_text(std::string_view text) {
  auto result = write_text(text);
  if (!result) QLOG_DEBUG(kLogTarget, "clipboard set_text failed", log::error(result.error()));
  return result;
}

}  // namespace quorin::platform
