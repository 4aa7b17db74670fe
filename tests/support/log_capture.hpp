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
  // Events holding every one of the needles, those the log left out included:
  // a line of its own each, plus the count of every "... suppressed N similar"
  // line that holds the needles.
  std::size_t accounted(std::initializer_list<std::string_view> needles) {
    constexpr std::string_view kSuppressed = " ... suppressed ";
    std::size_t n = 0;
    for (const auto& line : lines()) {
      bool all = true;
      for (auto needle : needles) all = all && line.find(needle) != std::string::npos;
      if (!all) continue;
      const auto at = line.find(kSuppressed);
      n += at == std::string::npos ? 1 : std::stoull(line.substr(at + kSuppressed.size()));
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
