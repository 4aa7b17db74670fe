// Structured logging: each event has a level, a target naming its module
// (quorin_agent::session::manager), a short lower-case message and named fields.
// One line per event on standard output:
//
//   2026-12-16T08:00:00.123456Z  INFO quorin_agent: quorin-agent v0.2.8 version="0.2.8"
//
// The filter comes from QUORIN_LOG (comma-separated directives: a bare level, or
// target=level); colour codes are written only when standard output is a
// terminal, and not when NO_COLOR holds a non-empty value.
//
// Warnings and errors that repeat are rate-limited per message and target: 300
// lines at once, then one a second; the count of those left out follows as a
// line of its own, "<message> ... suppressed N similar", before the next one
// let through or once the message was quiet for two seconds.
//
//   QLOG_INFO("quorin_agent::session_poll", "session discovered via poll; joining signaling room",
//             log::field("session_id", id));
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quorin {
class AgentError;
}

namespace quorin::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);                 // "ERROR", "WARN", ...
std::optional<Level> parse_level(std::string_view text);  // case-insensitive, "off" included

struct Directive {
  std::string target;  // empty: every target
  Level level;
  friend bool operator==(const Directive&, const Directive&) = default;
};

// The set of directives in force. The most specific directive whose target is
// the event's target or one of its parent modules decides; none matching = off.
class Filter {
 public:
  Filter() = default;  // no directives: nothing is logged
  explicit Filter(std::vector<Directive> directives);
  static Filter info() { return Filter({{"", Level::Info}}); }

  // Empty text → no directives; any bad piece → std::nullopt (the caller falls back to info).
  static std::optional<Filter> parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const;
  Level max_level() const;  // the most verbose level any directive lets through
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

struct Field {
  std::string name;
  std::string value;  // already rendered
};

// A text field in its debug (quoted) form: name="value".
Field field(std::string_view name, std::string_view value);
inline Field field(std::string_view name, const std::string& value) {
  return field(name, std::string_view(value));
}
inline Field field(std::string_view name, const char* value) {
  return field(name, std::string_view(value));
}
Field field(std::string_view name, bool value);
template <class N>
requires(std::integral<N> || std::floating_point<N>) && (!std::same_as<N, bool>)Field
    field(std::string_view name, N value) {
  return Field{std::string(name), fmt::format("{}", value)};
}
// A field rendered by its display text, unquoted: name=value.
Field display(std::string_view name, std::string_view value);
// The conventional error field: error=<display text>.
Field error(const AgentError& err);
// An error's debug form under a chosen name (the heartbeat's err=...).
Field debug(std::string_view name, const AgentError& err);

struct Config {
  Filter filter = Filter::info();
  bool colour = true;
};

// The configuration start-up derives from QUORIN_LOG, NO_COLOR and whether
// standard output is a terminal.
Config config_from_env();

// Installs the process-wide sink (standard output). Fails if one is installed.
Result<void, std::string> install(Config config);
// Replaces the sink's output for tests (nullptr restores standard output).
using Writer = void (*)(std::string_view line, void* context);
void set_writer_for_tests(Writer writer, void* context);
void reset_for_tests();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Writes now the counts of repeated warnings and errors left out so far (for
// the end of the process: the log writes them by itself otherwise).
void flush_suppressed();

// Appends `text` with its control characters escaped, as every message and
// field value is written: C0, DEL and C1 controls as \n, \r, \t or \u{hex},
// bytes that are not UTF-8 as \x{hex}; all else unchanged.
void append_escaped(std::string& out, std::string_view text);

// Renders one line (without the trailing newline); exposed for tests.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour,
                        std::string_view timestamp);

}  // namespace quorin::log

#define QLOG_AT(level, target, message, ...)                                   \
  do {                                                                         \
    if (::quorin::log::enabled(level, target))                                 \
      ::quorin::log::emit(level, target, message __VA_OPT__(, {__VA_ARGS__})); \
  } while (0)
#define QLOG_ERROR(target, message, ...) \
  QLOG_AT(::quorin::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_WARN(target, message, ...) \
  QLOG_AT(::quorin::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_INFO(target, message, ...) \
  QLOG_AT(::quorin::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_DEBUG(target, message, ...) \
  QLOG_AT(::quorin::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_TRACE(target, message, ...) \
  QLOG_AT(::quorin::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
