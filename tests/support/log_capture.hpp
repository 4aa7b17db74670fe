// Collects the log lines written while it lives, at every level.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace quorin::testing {

class LogCapture {
 public:
  LogCapture() {
    log::reset_for_tests();
    (void)log::install(log::Config{log::Filter({{"", log::Level::Trace}}), false});
    log::set_writer_for_tests(&LogCapture::write, this);
  }
  ~LogCapture() { log::reset_for_tests(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines holding every one of the needles.
  std::size_t count(std::initializer_list<std::string_view> needles) {
    std::size_t n = 0;
    for (const auto& line : lines()) {
      bool all = true;
      for (auto needle : needles) all = all && line.find(needle) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  static void write(std::string_view line, void* self) {
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard lock(c->mutex_);
    c->lines_.emplace_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace quorin::testing
