/*
 * Sends records through GLib's own g_log and checks which of them reach the agent log, and in what
 * form. The writer and the filter are set up before the first record, and the log is reset while
 * the vector the writer points to still exists.
 */
#include "app/glib_log_bridge.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include "core/log.hpp"

namespace quorin::app {
namespace {

TEST(GlibLogBridge, LibraryRecordsReachTheAgentLogThroughItsFilter) {
  log::reset_for_tests();
  std::vector<std::string> lines;
  log::set_writer_for_tests(
      [](std::string_view line, void* ctx) {
        static_cast<std::vector<std::string>*>(ctx)->emplace_back(line);
      },
      &lines);
  auto filter = log::Filter::parse("info,glib::Chatty=debug");
  ASSERT_TRUE(filter);
  ASSERT_TRUE(log::install(log::Config{*filter, false}).ok());
  forward_glib_logging();

  g_log("GStreamer", G_LOG_LEVEL_WARNING, "pipeline %s", "stalled");
  g_log("GStreamer", G_LOG_LEVEL_DEBUG, "too chatty");
  g_log("Chatty", G_LOG_LEVEL_DEBUG, "let through");
  g_log("Gtk", G_LOG_LEVEL_CRITICAL, "assertion failed");

  // Four records went in. GStreamer's debug record falls below the general info level, while
  // Chatty's passes by its own rule; a GLib critical arrives as ERROR.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" WARN glib::GStreamer: pipeline stalled")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("DEBUG glib::Chatty: let through")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("ERROR glib::Gtk: assertion failed")) << lines[2];
  log::reset_for_tests();
}

}  // namespace
}  // namespace quorin::app
