// The core keyboard map of a display: which key code types a keysym, and spare
// key codes (no keysym at all) that can be given a keysym for a while, the way
// X input tools type characters the layout lacks.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "platform/input.hpp"
#include "platform/linux/x11_connection.hpp"

namespace quorin::platform::x11 {

using Keysym = std::uint32_t;

// The keysym of a named key (Meta is the Super key, as the Windows key is).
Keysym keysym_for(KeyName key);
// The keysym that types `c`: Latin-1 keysyms are the code points themselves,
// the rest are 0x01000000 + the code point.
Keysym keysym_for_char(char32_t c);

class Keymap {
 public:
  static AgentResult<Keymap> load(const Connection& conn);

  // The key code whose first keysym (no modifier, first group) is `keysym`, or
  // with `shifted` the one whose Shift level (second keysym) is.
  std::optional<xcb_keycode_t> find(Keysym keysym, bool shifted = false) const;
  // A key code with no keysym that is not in `taken`.
  std::optional<xcb_keycode_t> spare(const std::vector<xcb_keycode_t>& taken) const;

  // Gives `code` the keysym on both shift levels (so Shift does not change the
  // character), or none when `keysym` is 0. Waits for the server's answer.
  AgentResult<void> assign(const Connection& conn, xcb_keycode_t code, Keysym keysym);

 private:
  Keymap(xcb_keycode_t min, std::uint8_t per, std::vector<Keysym> syms)
      : min_(min), per_(per), syms_(std::move(syms)) {}
  const Keysym* row(xcb_keycode_t code) const {
    return syms_.data() + std::size_t{static_cast<std::uint8_t>(code - min_)} * per_;
  }

  xcb_keycode_t min_;
  std::uint8_t per_;  // keysyms per key code
  std::vector<Keysym> syms_;
};

}  // namespace quorin::platform::x11
