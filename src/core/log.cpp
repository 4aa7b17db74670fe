/*
 * Filters log records by level and target, limits repeated warnings and errors, and writes the
 * rest as single lines to stdout or a test writer. A record passes the filter without a lock;
 * then, under the sink's mutex, overdue repeat counts are collected, the limiter decides, and
 * summaries go out ahead of the line itself. Nothing is logged until install has filled the one
 * static Sink and published its pointer, which also switches the lock-free filter checks on.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/utf8.hpp"

namespace quorin::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

// Ignores case but wants the whole text to match: "Warn" parses, while "warn " with a trailing
// space or an empty text gives nullopt.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// A bare level has an empty target, so it sorts last and acts as the default. The sort is stable:
// of two directives for the same target, the one written first decides.
Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  // Most specific (longest target) first, so the first match decides.
  std::stable_sort(
      directives_.begin(), directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
}

namespace {
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// A directive covers its own target and whatever is nested below it at a "::" boundary: "net"
// matches "net" and "net::tcp" but not "network". An empty directive matches everything.
bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive)
    return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}
}  // namespace

// Reads a comma-separated list such as "info,net=debug": info everywhere, debug for net and below.
// Empty pieces are skipped, but one bad level or target rejects the whole text. An empty text
// gives a filter without directives, which enables nothing.
std::optional<Filter> Filter::parse(std::string_view text) {
  std::vector<Directive> out;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level(piece);
        if (!level) return std::nullopt;
        out.push_back({"", *level});
      } else {
        const auto target = piece.substr(0, eq);
        const auto level = parse_level(piece.substr(eq + 1));
        if (!level || !valid_target(target)) return std::nullopt;
        out.push_back({std::string(target), *level});
      }
    }
    // Must come before remove_prefix: npos + 1 wraps to 0, so the last piece would be parsed
    // forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return Filter(std::move(out));
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    // The first match is final, even when a shorter directive would allow more. The comparison
    // relies on Level running from Off up to the most verbose. The extra test is needed because
    // Off <= d.level holds for every directive, so a record of level Off would otherwise pass.
    if (target_matches(d.target, target)) return level <= d.level && level != Level::Off;
  }
  return false;
}

// An upper bound over all targets: a level above it is disabled everywhere. Off when there are no
// directives.
Level Filter::max_level() const {
  Level max = Level::Off;
  for (const auto& d : directives_) max = std::max(max, d.level);
  return max;
}

// Text values are quoted here; display keeps them bare. Both still pass through append_escaped
// when the line is built.
Field field(std::string_view name, std::string_view value) {
  return Field{std::string(name), debug_quote(value)};
}
Field field(std::string_view name, bool value) {
  return Field{std::string(name), value ? "true" : "false"};
}
Field display(std::string_view name, std::string_view value) {
  return Field{std::string(name), std::string(value)};
}
Field error(const AgentError& err) { return display("error", err.display()); }
Field debug(std::string_view name, const AgentError& err) { return display(name, err.debug()); }

Config config_from_env() {
  Config config;
  // Colour codes are for a terminal's eyes: in a pipe or a file they are noise.
  const char* no_color = std::getenv("NO_COLOR");
  // NO_COLOR counts only when it is set and not empty.
  config.colour = ::isatty(STDOUT_FILENO) == 1 && !(no_color != nullptr && *no_color != '\0');
  if (auto text = env_text("QUORIN_LOG")) {
    // Text that does not parse leaves the filter Config starts with.
    if (auto filter = Filter::parse(*text)) config.filter = std::move(*filter);
  }
  return config;
}

namespace {

using Clock = std::chrono::steady_clock;

// Repeated warnings and errors: a message of one target gets kBurst lines at
// once and then one a second; the lines left out are counted, and the count
// goes out as "<message> ... suppressed N similar" before the next line of
// that message let through, or once none came for kQuiet. A viewer that sends
// 200,000 bad messages fills the log with a few hundred lines, not 200,000.
class RepeatLimiter {
 public:
  static constexpr double kBurst = 300;
  static constexpr double kPerSecond = 1;
  static constexpr auto kQuiet = std::chrono::seconds(2);
  static constexpr std::size_t kMaxEntries = 512;

  struct Summary {
    Level level;
    std::string target;
    std::string message;
    std::uint64_t count;
  };

  // True when the line goes out; the summary of what was left out before it
  // is added to `due`.
  bool admit(Level level, std::string_view target, std::string_view message, Clock::time_point now,
             std::vector<Summary>& due) {
    // Level, target and message identify a repeat. The separator keeps target "ab" with message
    // "c" apart from "a" with "bc".
    std::string key;
    key.reserve(target.size() + message.size() + 2);
    key.push_back(static_cast<char>(level));
    key.append(target).push_back('\x1f');
    key.append(message);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      // A full table first drops idle entries. If that frees nothing, the new message goes out
      // unlimited, so memory stays bounded and no unfamiliar message is lost.
      if (entries_.size() >= kMaxEntries) forget_idle(now);
      if (entries_.size() >= kMaxEntries) return true;  // too many kinds to follow
      it = entries_
               .emplace(std::move(key), Entry{kBurst, now, 0, now, level, std::string(target),
                                              std::string(message)})
               .first;
    }
    Entry& e = it->second;
    // Tokens grow with elapsed time up to the burst size. Refused calls keep their fraction too:
    // an empty bucket tried every 0.25 s refuses three times and admits the fourth. After a long
    // pause the budget is 300 again, not more.
    e.tokens = std::min(kBurst, e.tokens + kPerSecond * seconds(now - e.refilled));
    e.refilled = now;
    if (e.tokens < 1) {
      // pending_ counts entries rather than lines, so it rises only on an entry's first suppressed
      // line; take_summary lowers it again.
      if (e.suppressed++ == 0) ++pending_;
      e.last_suppressed = now;
      return false;
    }
    e.tokens -= 1;
    take_summary(e, due);
    return true;
  }

  // The summaries of the messages that went quiet (all of them: `all`).
  void sweep(Clock::time_point now, bool all, std::vector<Summary>& due) {
    // Keeps the common case cheap: no table walk when nothing is owed, and otherwise at most one
    // every 250 ms unless `all` is set.
    if (pending_ == 0 || (!all && now < next_sweep_)) return;
    next_sweep_ = now + std::chrono::milliseconds(250);
    for (auto& [key, e] : entries_) {
      // The entry stays in the table after its count is taken, so a message that resumes continues
      // with its remaining tokens instead of a fresh burst.
      if (e.suppressed != 0 && (all || now - e.last_suppressed >= kQuiet)) take_summary(e, due);
    }
  }

  void clear() {
    entries_.clear();
    pending_ = 0;
  }

 private:
  struct Entry {
    double tokens;
    Clock::time_point refilled;
    std::uint64_t suppressed;
    Clock::time_point last_suppressed;
    Level level;
    std::string target;
    std::string message;
  };

  static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  void take_summary(Entry& e, std::vector<Summary>& due) {
    if (e.suppressed == 0) return;
    due.push_back(Summary{e.level, e.target, e.message, e.suppressed});
    e.suppressed = 0;
    --pending_;
  }

  // Messages whose budget is whole again and that owe no count.
  void forget_idle(Clock::time_point now) {
    std::erase_if(entries_, [&](const auto& item) {
      const Entry& e = item.second;
      return e.suppressed == 0 && e.tokens + kPerSecond * seconds(now - e.refilled) >= kBurst;
    });
  }

  std::unordered_map<std::string, Entry> entries_;
  std::size_t pending_ = 0;  // entries with a count to write
  Clock::time_point next_sweep_{};
};

struct Sink {
  std::mutex mutex;  // serialises whole lines and the limiter
  Config config;
  Writer writer = nullptr;
  void* context = nullptr;
  RepeatLimiter repeats;
};
// Null means logging is off. g_installed is separate because it picks the winning installer before
// the configuration is written, while g_sink is set only once that is done.
std::atomic<Sink*> g_sink{nullptr};
std::atomic<bool> g_installed{false};
Sink* sink_storage() {
  static Sink sink;  // never destroyed before other statics that log
  return &sink;
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
    case Level::Off:
      break;
  }
  return "";
}

// UTC with six fractional digits. The whole seconds are split off first, so micros is just the
// remainder: 5.25 s past the minute prints as 05.250000Z.
std::string now_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}
}  // namespace

// Outside text (close reasons, answer bodies, error texts) reaches the log
// through messages and field values: no byte of it may end the line or drive
// the terminal. C0 controls, DEL and C1 controls (U+0080..U+009F) become
// escapes (\n, \r, \t, \u{1b}), and a byte that is not UTF-8 becomes \x{hh}
// (an 8-bit terminal would take 0x9b for CSI). Everything else, backslashes
// included, is kept, so that an already quoted value passes unchanged.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Scans ahead over bytes that need no escape, so the run is appended in one piece. The scan
    // moves by whole UTF-8 sequences; otherwise it would stop at continuation bytes and escape
    // valid characters.
    std::size_t plain = i;
    while (plain < text.size()) {
      const auto c = static_cast<unsigned char>(text[plain]);
      if (c < 0x20 || c == 0x7f) break;
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence_length(text, plain);
        // U+0080..U+009F are C2 80..C2 9F.
        if (n == 0 || (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[plain + 1]) < 0xA0))
          break;
        plain += n;
        continue;
      }
      ++plain;
    }
    out.append(text.substr(i, plain - i));
    i = plain;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (utf8_sequence_length(text, i) == 2) {  // a C1 control
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += fmt::format("\\x{{{:02x}}}", c);
    }
    ++i;
  }
}

// Gives timestamp, level padded to five columns, target, message and then name=value pairs, as in
// " WARN net: closed code=4". There is no newline at the end: write_line adds it for stdout, and a
// test writer gets the line without it.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour,
                        std::string_view timestamp) {
  std::string line;
  line.reserve(64 + message.size());
  const char* dim = colour ? "\x1b[2m" : "";
  const char* reset = colour ? "\x1b[0m" : "";
  line += fmt::format("{}{}{} ", dim, timestamp, reset);
  line += fmt::format("{}{:>5}{} ", colour ? level_colour(level) : "", level_name(level), reset);
  line += fmt::format("{}{}:{} ", dim, target, reset);
  append_escaped(line, message);
  for (const auto& f : fields) {
    line += ' ';
    if (colour) {
      line += fmt::format("\x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m", f.name);
    } else {
      line += fmt::format("{}=", f.name);
    }
    append_escaped(line, f.value);
  }
  return line;
}

Result<void, std::string> install(Config config) {
  bool expected = false;
  // One caller wins the exchange; later ones fail here without touching the active configuration.
  if (!g_installed.compare_exchange_strong(expected, true)) {
    return fail(std::string("a global logger has already been set"));
  }
  Sink* sink = sink_storage();
  {
    std::lock_guard lock(sink->mutex);
    sink->config = std::move(config);
  }
  // Published after the configuration is complete: enabled and emit read the filter without the
  // mutex and rely on this store paired with their acquire load.
  g_sink.store(sink);
  return {};
}

// The writer is called with the sink's mutex held, so it must not log itself: the mutex is not
// recursive. A null writer sends lines back to stdout.
void set_writer_for_tests(Writer writer, void* context) {
  Sink* sink = sink_storage();
  std::lock_guard lock(sink->mutex);
  sink->writer = writer;
  sink->context = context;
}

void reset_for_tests() {
  // Cleared first, so new records are dropped while the rest is reset. set_writer_for_tests takes
  // the mutex itself, hence the lock below comes only after that call.
  g_sink.store(nullptr);
  g_installed.store(false);
  set_writer_for_tests(nullptr, nullptr);
  Sink* sink = sink_storage();
  std::lock_guard lock(sink->mutex);
  sink->repeats.clear();
}

bool enabled(Level level, std::string_view target) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->config.filter.enabled(level, target);
}

namespace {

// Under the sink's lock.
void write_line(Sink* sink, std::string line) {
  if (sink->writer != nullptr) {
    sink->writer(line, sink->context);
    return;
  }
  // Added to the same buffer, so that line and newline normally leave in one write.
  line.push_back('\n');
  std::string_view rest(line);
  // write may accept only part of the line, so the loop continues with the rest. On an error or
  // zero the remainder is dropped.
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Under the sink's lock.
void write_summaries(Sink* sink, const std::vector<RepeatLimiter::Summary>& due,
                     std::string_view timestamp) {
  for (const auto& s : due) {
    write_line(sink, format_line(s.level, s.target,
                                 fmt::format("{} ... suppressed {} similar", s.message, s.count),
                                 {}, sink->config.colour, timestamp));
  }
}

}  // namespace

// Callable from several threads. Disabled records return before the timestamp, the lock or any
// formatting is paid for.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || !sink->config.filter.enabled(level, target)) return;
  const std::string timestamp = now_timestamp();
  const auto now = Clock::now();
  std::vector<RepeatLimiter::Summary> due;
  std::lock_guard lock(sink->mutex);
  // There is no timer: summaries of quiet messages go out when some later record of any level
  // passes the filter, or through flush_suppressed.
  sink->repeats.sweep(now, false, due);
  const bool limited = level == Level::Error || level == Level::Warn;
  // Fields are not part of the repeat key, so lines differing only in field values share one
  // budget. Levels below Warn skip the limiter.
  const bool admitted = !limited || sink->repeats.admit(level, target, message, now, due);
  // Written even when the current line is refused, since the sweep may have collected counts of
  // other messages.
  write_summaries(sink, due, timestamp);
  if (admitted) {
    write_line(sink, format_line(level, target, message, fields, sink->config.colour, timestamp));
  }
}

// Writes every owed count at once, ignoring the quiet period and the sweep interval. Useful before
// exit, when no later record would bring them out. Does nothing when no logger is installed.
void flush_suppressed() {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  const std::string timestamp = now_timestamp();
  std::vector<RepeatLimiter::Summary> due;
  std::lock_guard lock(sink->mutex);
  sink->repeats.sweep(Clock::now(), true, due);
  write_summaries(sink, due, timestamp);
}

}  // namespace quorin::log
