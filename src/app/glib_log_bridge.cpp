/*
 * Routes GLib's structured log records into the agent's log: forward_glib_logging registers
 * write_record, which picks domain and message out of a record's fields, has to_level map its
 * flags, and emits what the filter lets through.
 */
#include "app/glib_log_bridge.hpp"

#include <glib.h>

#include <string>

#include "core/log.hpp"

namespace quorin::app {

namespace {

log::Level to_level(GLogLevelFlags flags) {
  // Flags are a bit mask, so the tests run from most to least severe and the first match wins;
  // debug and unknown levels fall through to Debug.
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count,
                              gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    // A negative length marks a zero-terminated string, which the string_view assignments below
    // rely on; other fields are skipped.
    if (fields[i].length < 0 && fields[i].value != nullptr) {
      const auto* text = static_cast<const char*>(fields[i].value);
      if (key == "GLIB_DOMAIN") domain = text;
      if (key == "MESSAGE") message = text;
    }
  }
  const std::string target = "glib::" + std::string(domain);
  const log::Level level = to_level(flags);
  if (log::enabled(level, target)) log::emit(level, target, message);
  // Filtered records count as handled too, so GLib does not see a failed write.
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

// GLib accepts a writer only once per process, so this must not be called twice.
void forward_glib_logging() { g_log_set_writer_func(write_record, nullptr, nullptr); }

}  // namespace quorin::app
