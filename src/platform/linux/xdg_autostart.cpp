/*
 * Makes a program start at login by writing a desktop file for it. register_autostart creates the
 * folder, derives the file name from the entry's name, builds the text and has write_replacing
 * swap the finished file in, so registering the same name again replaces the earlier entry. The
 * command passes through two layers in a fixed order: quote_exec_argument for the Exec syntax,
 * then escape_string_value for the file's own string syntax.
 */
#include "platform/linux/xdg_autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/linux/unique_fd.hpp"
#include "platform/linux/xdg_folders.hpp"

namespace quorin::platform {
namespace linux_impl {
namespace {

// One of these characters in an argument forces double quotes. `%` is not listed because it is
// doubled with or without quotes.
constexpr std::string_view kReserved = " \t\n\r\"'\\><~|&;$*?#()`";

// The desktop file's escapes for a string value.
std::string escape_string_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

// One Exec argument before the string escapes: quoted when asked or needed.
std::string quote_exec_argument(std::string_view argument, bool always_quote) {
  // An empty argument needs its quotes, or it would vanish between the spaces that separate
  // arguments.
  const bool quote = always_quote || argument.empty() ||
                     argument.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : argument) {
    if (c == '%') {
      out += "%%";  // a lone % would start a field code
      continue;
    }
    // Unquoted arguments cannot hold these four, since each is in kReserved.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

AgentError errno_error(int err) { return AgentError::io(IoError::from_errno(err)); }

// Writes `text` to `target` through a temporary file beside it, so a reader
// never sees half an entry.
Result<void> write_replacing(const std::filesystem::path& target, std::string_view text) {
  // The temporary file sits in the target's folder because rename() cannot cross file systems.
  // mkostemp writes the real name into `tmpl`, which unlink and rename use later.
  std::string tmpl = target.string() + ".XXXXXX";
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return fail(errno_error(errno));
  // Takes the error as a value, so the close and unlink here cannot overwrite errno before it is
  // reported.
  auto abandon = [&](int err) {
    fd.reset();
    ::unlink(tmpl.c_str());
    return fail(errno_error(err));
  };
  std::size_t done = 0;
  // write() may accept only part of the text, so the loop resumes at `done`; an interrupted call
  // is simply repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file as 0600, hence the chmod. The flush comes before the rename, so the
  // final name is not given to data that failed to reach the disk.
  if (::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0) return abandon(errno);
  if (const int err = fd.close(); err != 0) return abandon(err);
  if (::rename(tmpl.c_str(), target.c_str()) != 0) return abandon(errno);
  return {};
}

}  // namespace

Result<std::filesystem::path> autostart_folder() {
  if (auto config = xdg_base_folder("XDG_CONFIG_HOME", ".config")) return *config / "autostart";
  return fail(AgentError::io(IoError::other("no home folder for the autostart entry", "NotFound")));
}

// Works byte by byte: a two-byte UTF-8 letter gives two dashes, and `/` and `.` become dashes too,
// so the result stays a single path component.
std::string autostart_file_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += c;
    } else {
      out += '-';
    }
  }
  if (out.empty()) out = "autostart";
  return out + ".desktop";
}

std::string desktop_exec_value(const AutostartEntry& entry) {
  std::string exec = quote_exec_argument(entry.executable, true);
  for (const auto& argument : entry.arguments) {
    exec += ' ';
    exec += quote_exec_argument(argument, false);
  }
  // The string escapes go on last, over the joined line. The argument a\b is first quoted as
  // "a\\b" and then stored as "a\\\\b"; reading the file undoes the layers in reverse.
  return escape_string_value(exec);
}

std::string desktop_entry_text(const AutostartEntry& entry) {
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + escape_string_value(entry.name) + "\n";
  // desktop_exec_value has already applied the string escapes, so a second pass here would double
  // the backslashes again.
  text += "Exec=" + desktop_exec_value(entry) + "\n";
  text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

}  // namespace linux_impl

Result<void> register_autostart(const AutostartEntry& entry) {
  QUORIN_TRY_ASSIGN(auto folder, linux_impl::autostart_folder());
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(AgentError::io(IoError::from_errno(ec.value())));
  return linux_impl::write_replacing(folder / linux_impl::autostart_file_name(entry.name),
                                     linux_impl::desktop_entry_text(entry));
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  // The kernel keeps this link to the running binary, so the result does not depend on argv[0] or
  // the working directory.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(AgentError::io(IoError::from_errno(ec.value())));
  return path;
}

}  // namespace quorin::platform
