// Input injection on Windows through SendInput. The pieces that decide what is
// sent (coordinates, key and button codes) are plain functions, tested apart
// from the system call.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/input.hpp"

namespace quorin::platform::windows_impl {

// Marks every event the agent injects, so that hooks can tell them apart.
inline constexpr std::uintptr_t kInjectedExtraInfo = 100;

// A pixel offset inside an extent of `extent` pixels as an absolute SendInput
// coordinate (0 to 65535), rounded so that the system maps it back onto the
// same pixel. An extent of one pixel or less gives 0.
std::int32_t absolute_coordinate(std::int64_t pixel, std::int64_t extent);

struct VirtualKey {
  std::uint16_t code = 0;
  bool extended = false;  // KEYEVENTF_EXTENDEDKEY: the navigation block's keys
  friend bool operator==(const VirtualKey&, const VirtualKey&) = default;
};
VirtualKey virtual_key_for(KeyName key);

struct ButtonFlags {
  std::uint32_t press = 0;
  std::uint32_t release = 0;
  std::uint32_t mouse_data = 0;  // XBUTTON1 / XBUTTON2 for the side buttons
  friend bool operator==(const ButtonFlags&, const ButtonFlags&) = default;
};
ButtonFlags button_flags(MouseButton button);

// The wheel's mouseData for `steps` notches towards the user: −120 per notch,
// held inside the 32-bit range.
std::int32_t wheel_mouse_data(std::int32_t steps);

// The layout's virtual key that types a character at the Shift state the sink
// holds, from VkKeyScanW's answer for it (`scanned`: virtual key in the low
// byte, the shift state it needs in the high byte). None when the character
// has no key, needs Control or Alt, or needs the other Shift state: the
// character then goes in as a Unicode event, which needs no key.
std::optional<std::uint16_t> layout_key_for(std::int16_t scanned, bool shift_held);

}  // namespace quorin::platform::windows_impl
