// The JSON reader's error: a message and, when the error was found while the
// text itself was read, the place where reading stopped (line 0 = no place).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorin::json {

class JsonError {
 public:
  JsonError() = default;
  explicit JsonError(std::string message, std::size_t line = 0, std::size_t column = 0)
      : message_(std::move(message)), line_(line), column_(column) {}

  const std::string& message() const noexcept { return message_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }
  bool has_position() const noexcept { return line_ != 0; }

  // Sets the place unless the error already has one.
  JsonError& fix_position(std::size_t line, std::size_t column) {
    if (line_ == 0) {
      line_ = line;
      column_ = column;
    }
    return *this;
  }

  // "{message}" or "{message} at line {line} column {column}".
  std::string display() const;
  // Error("{message}", line: {line}, column: {column})
  std::string debug() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;

 private:
  std::string message_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

}  // namespace quorin::json
