/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into messages and error
 * values. Both UTF-16 readers share one decoding loop and differ only in how they treat an
 * unpaired surrogate. Error texts pass through the lossy reader, so a malformed system message
 * still yields valid UTF-8.
 */
#include "platform/windows/win_util.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace quorin::platform::windows_impl {
namespace {

// Writes one to four bytes by the size of the code point: U+20AC takes the three-byte branch and
// becomes E2 82 AC. Surrogates aren't checked here; convert filters them out first.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Converts UTF-16 to UTF-8; `strict` gives up at the first unpaired surrogate.
std::optional<std::string> convert(std::wstring_view wide, bool strict) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const char32_t unit = static_cast<char16_t>(wide[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size()) {
      const char32_t low = static_cast<char16_t>(wide[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra
        // increment skips the low half.
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // Reached by a low half on its own, or a high half without a low one after it. Only this unit
    // is replaced; the next is read afresh.
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      if (strict) return std::nullopt;
      append_utf8(out, 0xFFFD);
      continue;
    }
    append_utf8(out, unit);
  }
  return out;
}

}  // namespace

std::wstring to_wide(std::string_view utf8) {
  const std::string valid = is_valid_utf8(utf8) ? std::string(utf8) : utf8_lossy(utf8);
  // MultiByteToWideChar reports a zero length as an error, so empty text returns early.
  if (valid.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), out.data(), n);
  return out;
}

// Dereferencing is sound because convert returns nullopt only in strict mode.
std::string from_wide_lossy(std::wstring_view wide) { return *convert(wide, false); }

std::optional<std::string> from_wide_strict(std::wstring_view wide) { return convert(wide, true); }

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer, which LocalFree must release. Inserts are ignored because no
  // arguments are passed to fill them.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = from_wide_lossy(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text.empty() ? std::string("unknown error") : text;
}

std::string hresult_text(HRESULT hr) {
  return fmt::format("{} (0x{:08X})", system_message(static_cast<DWORD>(hr)),
                     static_cast<std::uint32_t>(hr));
}

// Codes not listed keep the kind "Uncategorized"; a sharing violation counts as
// "PermissionDenied".
IoError win32_io_error(DWORD code) {
  std::string kind = "Uncategorized";
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      kind = "NotFound";
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      kind = "PermissionDenied";
      break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      kind = "AlreadyExists";
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      kind = "StorageFull";
      break;
    case ERROR_BROKEN_PIPE:
      kind = "BrokenPipe";
      break;
    default:
      break;
  }
  return IoError{static_cast<int>(code), std::move(kind), system_message(code)};
}

// Call it straight after the failing function, since another API call may overwrite the thread's
// last error.
AgentError last_io_error() { return AgentError::io(win32_io_error(::GetLastError())); }

}  // namespace quorin::platform::windows_impl
