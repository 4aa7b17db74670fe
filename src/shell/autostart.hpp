// Registers the agent to start again with the user's session, at every start.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace quorin::shell {

inline constexpr std::string_view kAutostartName = "Quorin Agent";
inline constexpr std::string_view kAutostartArgument = "--autostart";

// Registers the running executable and logs the outcome itself: the info event
// "autostart registered" or the warning "autostart registration failed (non-fatal)"
// (target quorin_agent::autostart). Never fails the caller; blocks until done.
void register_autostart();
// The same for a given executable (tests).
void register_autostart_for(const std::filesystem::path& executable);

}  // namespace quorin::shell
