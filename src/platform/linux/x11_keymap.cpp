/*
 * Finds the key code that types a keysym and lends unused codes to keysyms the layout lacks. load
 * copies the server's map into one flat table, per_ keysyms for each code from min_ up, and find
 * and spare search that copy without asking the server. assign changes the server first and the
 * copy after it, so a later find sees the lent code. Changes made by other clients show up only
 * after a new load.
 */
#include "platform/linux/x11_keymap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quorin::platform::x11 {

Keysym keysym_for(KeyName key) {
  switch (key) {
    case KeyName::Enter:
      return 0xff0d;  // Return
    case KeyName::Escape:
      return 0xff1b;
    case KeyName::Tab:
      return 0xff09;
    case KeyName::Backspace:
      return 0xff08;
    case KeyName::Space:
      return 0x0020;
    case KeyName::Delete:
      return 0xffff;
    case KeyName::Insert:
      return 0xff63;
    case KeyName::Home:
      return 0xff50;
    case KeyName::End:
      return 0xff57;
    case KeyName::PageUp:
      return 0xff55;  // Prior
    case KeyName::PageDown:
      return 0xff56;  // Next
    case KeyName::ArrowUp:
      return 0xff52;
    case KeyName::ArrowDown:
      return 0xff54;
    case KeyName::ArrowLeft:
      return 0xff51;
    case KeyName::ArrowRight:
      return 0xff53;
    case KeyName::Shift:
      return 0xffe1;  // Shift_L
    case KeyName::Control:
      return 0xffe3;  // Control_L
    case KeyName::Alt:
      return 0xffe9;  // Alt_L
    case KeyName::Meta:
      return 0xffeb;  // Super_L
    case KeyName::CapsLock:
      return 0xffe5;
    case KeyName::PrintScreen:
      return 0xff61;  // Print
    case KeyName::ScrollLock:
      return 0xff14;
    case KeyName::Pause:
      return 0xff13;
    case KeyName::ContextMenu:
      return 0xff67;  // Menu
    case KeyName::NumLock:
      return 0xff7f;
    // The keypad's digit and operator keysyms, not the navigation ones that its
    // keys give without NumLock: the layout's keypad keys carry the digits on
    // their second level only, so the digits usually come through spare codes.
    case KeyName::Numpad0:
    case KeyName::Numpad1:
    case KeyName::Numpad2:
    case KeyName::Numpad3:
    case KeyName::Numpad4:
    case KeyName::Numpad5:
    case KeyName::Numpad6:
    case KeyName::Numpad7:
    case KeyName::Numpad8:
    case KeyName::Numpad9:
      // Relies on the ten digit enumerators being consecutive: Numpad7 gives 0xffb0 + 7 = 0xffb7.
      return 0xffb0 + static_cast<Keysym>(static_cast<std::uint8_t>(key) -
                                          static_cast<std::uint8_t>(KeyName::Numpad0));
    case KeyName::NumpadDecimal:
      return 0xffae;  // KP_Decimal
    case KeyName::NumpadAdd:
      return 0xffab;
    case KeyName::NumpadSubtract:
      return 0xffad;
    case KeyName::NumpadMultiply:
      return 0xffaa;
    case KeyName::NumpadDivide:
      return 0xffaf;
    // What is left is taken for a function key, so a new KeyName needs its own case above or it
    // gets a keysym counted from F1. F5 gives 0xffbe + 4 = 0xffc2.
    default:
      break;
  }
  // F1 (0xffbe) to F12 are consecutive, as are the enumerators.
  return 0xffbe + static_cast<Keysym>(static_cast<std::uint8_t>(key) -
                                      static_cast<std::uint8_t>(KeyName::F1));
}

Keysym keysym_for_char(char32_t c) {
  const auto cp = static_cast<Keysym>(c);
  // The gaps are the control codes, which are not keysyms of their own. U+00E9 stays 0xe9, while
  // U+20AC becomes 0x010020ac.
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
  return 0x01000000u | cp;
}

AgentResult<Keymap> Keymap::load(const Connection& conn) {
  const xcb_setup_t* setup = xcb_get_setup(conn.get());
  const xcb_keycode_t min = setup->min_keycode;
  // Both ends count: codes 8 to 255 make 248.
  const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - min + 1);
  xcb_generic_error_t* raw = nullptr;
  Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
      conn.get(), xcb_get_keyboard_mapping(conn.get(), min, count), &raw));
  ErrorPtr error(raw);
  if (!reply) {
    return fail(AgentError::internal(
        fmt::format("GetKeyboardMapping: {}", describe_failure(conn, error.get()))));
  }
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  const int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
  const std::uint8_t per = reply->keysyms_per_keycode;
  // find and spare divide by per_, so zero is refused here, and a short reply would make the copy
  // below read past its end.
  if (per == 0 || length < int{count} * per) {
    return fail(AgentError::internal("GetKeyboardMapping: short keyboard map"));
  }
  // The keysyms are copied because the reply is freed on return.
  return Keymap(min, per, std::vector<Keysym>(syms, syms + std::size_t{count} * per));
}

// Searches the first two levels only, so a character on a higher level counts as missing. If
// several codes carry the keysym, the lowest wins.
std::optional<xcb_keycode_t> Keymap::find(Keysym keysym, bool shifted) const {
  const std::size_t level = shifted ? 1 : 0;
  if (level >= per_) return std::nullopt;
  const std::size_t count = syms_.size() / per_;
  for (std::size_t i = 0; i < count; ++i) {
    const auto code = static_cast<xcb_keycode_t>(min_ + i);
    // With min_ 8 and per_ 7, code 38 starts at entry 210, and its Shift level is entry 211.
    if (row(code)[level] == keysym) return code;
  }
  return std::nullopt;
}

std::optional<xcb_keycode_t> Keymap::spare(const std::vector<xcb_keycode_t>& taken) const {
  const std::size_t count = syms_.size() / per_;
  // From the top: the low codes are the physical keys of common layouts.
  for (std::size_t i = count; i-- > 0;) {
    const auto code = static_cast<xcb_keycode_t>(min_ + i);
    const Keysym* r = row(code);
    // Each level must be empty, since a code with a keysym on a higher level alone is still in
    // use. The taken list keeps out codes the caller is using even if the map shows them empty.
    if (std::all_of(r, r + per_, [](Keysym s) { return s == 0; }) &&
        std::find(taken.begin(), taken.end(), code) == taken.end()) {
      return code;
    }
  }
  return std::nullopt;
}

AgentResult<void> Keymap::assign(const Connection& conn, xcb_keycode_t code, Keysym keysym) {
  // A whole row is sent, so older keysyms on higher levels are cleared too. With keysym 0 the row
  // is all zeros, and spare can offer the code again.
  std::vector<Keysym> entry(per_, 0);
  entry[0] = keysym;
  if (per_ > 1) entry[1] = keysym;
  ErrorPtr error(xcb_request_check(
      conn.get(), xcb_change_keyboard_mapping_checked(conn.get(), 1, code, per_, entry.data())));
  // A lost connection can yield no error object, so its state is checked as well.
  if (error || conn.broken()) {
    return fail(AgentError::internal(
        fmt::format("ChangeKeyboardMapping: {}", describe_failure(conn, error.get()))));
  }
  // Reached only once the server has accepted the change, so a failure leaves the copy as it was.
  // The code must come from the loaded range, as the index is not checked.
  Keysym* r = syms_.data() + std::size_t{static_cast<std::uint8_t>(code - min_)} * per_;
  std::copy(entry.begin(), entry.end(), r);
  return {};
}

}  // namespace quorin::platform::x11
