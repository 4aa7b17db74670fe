/*
 * Builds two texts for an error value: a plain sentence from display() and a structured form from
 * debug(). AgentError visits its variant payload and passes Io, Http and Json payloads on to the
 * same-named method of the error they wrap, so a nested text is made in one place and only
 * prefixed or wrapped here. Message texts in the debug form go through debug_quote, which keeps
 * quotes and line breaks inside a message from blurring the structure around it.
 * IoError::from_errno is the entry point for system errors; the display and debug methods only
 * read their object.
 */
#include "core/error.hpp"

#include <fmt/format.h>

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quorin {

namespace detail {
void result_access_failed(const char* what) noexcept {
  // An impossible state: fatal, without unwinding.
  std::fprintf(stderr, "fatal: %s\n", what);
  // abort() is not required to flush stdio streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}
}  // namespace detail

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Iterating as unsigned char keeps bytes of 0x80 and above out of the control range test below;
  // they are copied through, so UTF-8 text stays readable.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {
// The names appear unquoted in IoError::debug(). An errno without a case here becomes
// "Uncategorized", but its number is still kept in IoError::code.
const char* errno_kind(int err) {
  switch (err) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case EINTR:
      return "Interrupted";
    case EINVAL:
      return "InvalidInput";
    case ENOSPC:
      return "StorageFull";
    case ETIMEDOUT:
      return "TimedOut";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EPIPE:
      return "BrokenPipe";
    case EAGAIN:
      return "WouldBlock";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    default:
      return "Uncategorized";
  }
}
}  // namespace

IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer (which may not be buf).
  const char* msg = strerror_r(err, buf, sizeof buf);
  // msg may point into the local buf; building the std::string member here copies the text before
  // buf goes away.
  return IoError{err, errno_kind(err), msg};
}

IoError IoError::other(std::string message, std::string kind) {
  return IoError{std::nullopt, std::move(kind), std::move(message)};
}

std::string IoError::display() const {
  if (code) return fmt::format("{} (os error {})", message, *code);
  return message;
}

// The presence of a code picks the form. On Linux, from_errno(ENOENT) gives Os { code: 2, kind:
// NotFound, message: "No such file or directory" }, while an error from other() has no number and
// prints as Custom.
std::string IoError::debug() const {
  if (code) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *code, kind,
                       debug_quote(message));
  }
  return fmt::format("Custom {{ kind: {}, error: {} }}", kind, debug_quote(message));
}

// With no URL known, the bare message is used, which avoids an empty pair of parentheses in the
// text.
std::string HttpError::display() const {
  if (url.empty()) return message;
  return fmt::format("error sending request for url ({}): {}", url, message);
}

std::string HttpError::debug() const {
  return fmt::format("HttpError {{ kind: {}, url: {}, message: {} }}", kind, debug_quote(url),
                     debug_quote(message));
}

// The visitor needs an overload for each payload type: std::visit does not compile if a new
// variant is added without one. operator== compares these texts, so a change of wording here can
// also change which errors count as equal.
std::string AgentError::display() const {
  struct Visitor {
    std::string operator()(const Config& e) const { return "config error: " + e.text; }
    std::string operator()(const Io& e) const { return "io error: " + e.error.display(); }
    std::string operator()(const Http& e) const { return "http error: " + e.error.display(); }
    std::string operator()(const Json& e) const { return "json error: " + e.error.display(); }
    std::string operator()(const Crypto& e) const { return "crypto error: " + e.text; }
    std::string operator()(const KeyStore& e) const { return "key store error: " + e.text; }
    std::string operator()(const NotPaired&) const {
      return "not paired \u2014 call `pair_device` first";
    }
    std::string operator()(const Backend& e) const {
      return fmt::format("backend rejected request ({}): {}", e.status, e.message);
    }
    std::string operator()(const Certificate& e) const { return "invalid certificate: " + e.text; }
    std::string operator()(const Fence& e) const { return "fencing token rejected: " + e.text; }
    std::string operator()(const Internal& e) const { return "internal: " + e.text; }
  };
  return std::visit(Visitor{}, payload_);
}

// Same dispatch as display(), with the variant's name around the payload. NotPaired carries no
// data and prints as the bare name.
std::string AgentError::debug() const {
  struct Visitor {
    std::string operator()(const Config& e) const { return "Config(" + debug_quote(e.text) + ")"; }
    std::string operator()(const Io& e) const { return "Io(" + e.error.debug() + ")"; }
    std::string operator()(const Http& e) const { return "Http(" + e.error.debug() + ")"; }
    std::string operator()(const Json& e) const { return "Json(" + e.error.debug() + ")"; }
    std::string operator()(const Crypto& e) const { return "Crypto(" + debug_quote(e.text) + ")"; }
    std::string operator()(const KeyStore& e) const {
      return "KeyStore(" + debug_quote(e.text) + ")";
    }
    std::string operator()(const NotPaired&) const { return "NotPaired"; }
    std::string operator()(const Backend& e) const {
      return fmt::format("Backend {{ status: {}, message: {} }}", e.status, debug_quote(e.message));
    }
    std::string operator()(const Certificate& e) const {
      return "Certificate(" + debug_quote(e.text) + ")";
    }
    std::string operator()(const Fence& e) const { return "Fence(" + debug_quote(e.text) + ")"; }
    std::string operator()(const Internal& e) const {
      return "Internal(" + debug_quote(e.text) + ")";
    }
  };
  return std::visit(Visitor{}, payload_);
}

}  // namespace quorin

namespace quorin::json {

std::string JsonError::display() const {
  if (line_ == 0) return message_;
  return fmt::format("{} at line {} column {}", message_, line_, column_);
}

std::string JsonError::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", debug_quote(message_), line_, column_);
}

}  // namespace quorin::json
