/*
 * Turns pointer, wheel and key requests into Windows input events and injects them with SendInput.
 * The free functions hold the pure mappings: pixels to absolute coordinates, key names to virtual
 * keys, buttons to flags, wheel steps to wheel data. The sink class adds the state they lack:
 * which buttons and keys it has pressed, and the exact events that pressed each key. That record
 * drives auto-repeat, matching releases, the choice of shifted characters and the clean-up on
 * destruction, so it changes only after an injection has succeeded.
 */
#include "platform/windows/sendinput_sink.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/windows/win_util.hpp"

namespace quorin::platform {
namespace windows_impl {

// Maps pixel 0 to 0 and the last pixel to 65535, rounding to the nearest step; pixels outside are
// clamped to the edge. With an extent of 1920, pixel 960 gives (62913600 + 959) / 1919 = 32785.
// The arithmetic is 64-bit because the product exceeds 32 bits from pixel 32769 on.
std::int32_t absolute_coordinate(std::int64_t pixel, std::int64_t extent) {
  // An extent of 1 would divide by zero below.
  if (extent <= 1) return 0;
  pixel = std::clamp<std::int64_t>(pixel, 0, extent - 1);
  const std::int64_t s = pixel > 0 ? 1 : 0;
  return static_cast<std::int32_t>((pixel * 65535 + s * ((extent - 1) / 2)) / (extent - 1));
}

VirtualKey virtual_key_for(KeyName key) {
  switch (key) {
    case KeyName::Enter:
      return {VK_RETURN, false};
    case KeyName::Escape:
      return {VK_ESCAPE, false};
    case KeyName::Tab:
      return {VK_TAB, false};
    case KeyName::Backspace:
      return {VK_BACK, false};
    case KeyName::Space:
      return {VK_SPACE, false};
    // From here on, true marks an extended key. It tells the navigation and arrow keys from the
    // keypad keys that share their scan codes.
    case KeyName::Delete:
      return {VK_DELETE, true};
    case KeyName::Insert:
      return {VK_INSERT, true};
    case KeyName::Home:
      return {VK_HOME, true};
    case KeyName::End:
      return {VK_END, true};
    case KeyName::PageUp:
      return {VK_PRIOR, true};
    case KeyName::PageDown:
      return {VK_NEXT, true};
    case KeyName::ArrowUp:
      return {VK_UP, true};
    case KeyName::ArrowDown:
      return {VK_DOWN, true};
    case KeyName::ArrowLeft:
      return {VK_LEFT, true};
    case KeyName::ArrowRight:
      return {VK_RIGHT, true};
    case KeyName::Shift:
      return {VK_SHIFT, false};
    case KeyName::Control:
      return {VK_CONTROL, false};
    case KeyName::Alt:
      return {VK_MENU, false};
    case KeyName::Meta:
      return {VK_LWIN, false};
    case KeyName::CapsLock:
      return {VK_CAPITAL, false};
    case KeyName::PrintScreen:
      return {VK_SNAPSHOT, true};
    case KeyName::ScrollLock:
      return {VK_SCROLL, false};
    case KeyName::Pause:
      return {VK_PAUSE, false};
    case KeyName::ContextMenu:
      return {VK_APPS, true};
    case KeyName::NumLock:
      return {VK_NUMLOCK, true};
    // The keypad's own virtual keys type their digit whatever the NumLock state.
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
      // Needs Numpad0 to Numpad9 to be contiguous in KeyName too: Numpad7 becomes VK_NUMPAD0 + 7.
      return {static_cast<std::uint16_t>(
                  VK_NUMPAD0 + (static_cast<int>(key) - static_cast<int>(KeyName::Numpad0))),
              false};
    case KeyName::NumpadDecimal:
      return {VK_DECIMAL, false};
    case KeyName::NumpadAdd:
      return {VK_ADD, false};
    case KeyName::NumpadSubtract:
      return {VK_SUBTRACT, false};
    case KeyName::NumpadMultiply:
      return {VK_MULTIPLY, false};
    case KeyName::NumpadDivide:
      return {VK_DIVIDE, true};
    default:
      break;
  }
  // F1 to F12 are contiguous in both enumerations.
  const auto offset =
      static_cast<std::uint16_t>(static_cast<int>(key) - static_cast<int>(KeyName::F1));
  // F5 has offset 4 and becomes VK_F5. The cap at 11 means that a name without a case above still
  // yields a function key, at most F12, so a new KeyName needs its own case.
  return {static_cast<std::uint16_t>(VK_F1 + std::min<std::uint16_t>(offset, 11)), false};
}

// The third value says which X button is meant and is 0 for the others, whose flags already name
// the button. Left is also the result for an unlisted value.
ButtonFlags button_flags(MouseButton button) {
  switch (button) {
    case MouseButton::Middle:
      return {MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP, 0};
    case MouseButton::Right:
      return {MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP, 0};
    case MouseButton::Back:
      return {MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, XBUTTON1};
    case MouseButton::Forward:
      return {MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, XBUTTON2};
    case MouseButton::Left:
      break;
  }
  return {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP, 0};
}

std::int32_t wheel_mouse_data(std::int32_t steps) {
  // One notch is 120, and Windows counts scrolling towards the user as negative, so positive steps
  // scroll down: 3 gives -360. Multiplying in 64 bits lets 20000000 steps be clamped to the
  // smallest 32-bit value instead of overflowing.
  const std::int64_t data = -120 * static_cast<std::int64_t>(steps);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      data, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Takes a VkKeyScanW result: virtual key in the low byte, required modifiers in the high byte, -1
// for no key. 0x0141 gives 0x41 while Shift is held and nothing while it is not.
std::optional<std::uint16_t> layout_key_for(std::int16_t scanned, bool shift_held) {
  if (scanned == -1) return std::nullopt;
  const auto bits = static_cast<std::uint16_t>(scanned);
  const unsigned shift_state = bits >> 8;
  if ((shift_state & ~1u) != 0) return std::nullopt;  // Control, Alt or more
  // Nothing here presses or lifts Shift to suit a character, so the key fits only if its need for
  // Shift matches the current state.
  if (((shift_state & 1u) != 0) != shift_held) return std::nullopt;
  return static_cast<std::uint16_t>(bits & 0xFF);
}

namespace {

INPUT mouse_input(LONG dx, LONG dy, std::uint32_t data, DWORD flags) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.mouseData = data;
  in.mi.dwFlags = flags;
  in.mi.time = 0;
  // Key events carry the same mark, so whatever this sink injects is tagged alike.
  in.mi.dwExtraInfo = kInjectedExtraInfo;
  return in;
}

INPUT key_input(WORD vk, WORD scan, DWORD flags) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = scan;
  in.ki.dwFlags = flags;
  in.ki.time = 0;
  in.ki.dwExtraInfo = kInjectedExtraInfo;
  return in;
}

AgentResult<void> send(std::vector<INPUT> events) {
  // An empty list is a success: the zero character produces no events.
  if (events.empty()) return {};
  const UINT sent =
      ::SendInput(static_cast<UINT>(events.size()), events.data(), static_cast<int>(sizeof(INPUT)));
  // SendInput returns how many events it inserted; fewer than asked means the rest were blocked.
  // Those already inserted are not taken back.
  if (sent != events.size()) {
    return fail(AgentError::internal("not all input events were injected"));
  }
  return {};
}

// The events of one character key: the Tab and Enter keys for tab and line
// feed, otherwise one scan-code event per UTF-16 unit.
AgentResult<std::vector<INPUT>> character_events(char32_t ch, bool pressed) {
  const DWORD up = pressed ? 0 : KEYEVENTF_KEYUP;
  if (ch == U'\t') return std::vector<INPUT>{key_input(VK_TAB, 0, up)};
  if (ch == U'\n') return std::vector<INPUT>{key_input(VK_RETURN, 0, up)};
  std::vector<INPUT> events;
  // Yet the key is still recorded as held, with an empty list, and its release sends nothing
  // either.
  if (ch == 0) return events;
  wchar_t units[2];
  std::size_t count = 1;
  // Characters above U+FFFF become a surrogate pair: U+1F600 leaves 0xF600, which splits into
  // 0xD83D and 0xDE00.
  if (ch >= 0x10000) {
    units[0] = static_cast<wchar_t>(0xD800 + ((ch - 0x10000) >> 10));
    units[1] = static_cast<wchar_t>(0xDC00 + ((ch - 0x10000) & 0x3FF));
    count = 2;
  } else {
    units[0] = static_cast<wchar_t>(ch);
  }
  for (std::size_t i = 0; i < count; ++i) {
    // A missing key for either unit fails the whole character before anything has been sent.
    const SHORT scanned = ::VkKeyScanW(units[i]);
    if (scanned == -1) {
      return fail(AgentError::internal("the character has no key on this keyboard"));
    }
    const UINT scan =
        ::MapVirtualKeyW(static_cast<UINT>(static_cast<USHORT>(scanned)), MAPVK_VK_TO_VSC);
    if (scan == 0) return fail(AgentError::internal("the character's key has no scan code"));
    events.push_back(key_input(0, static_cast<WORD>(scan), KEYEVENTF_SCANCODE | up));
  }
  return events;
}

// The event of a typing-block key: the scan code of the layout's key for the
// character of the Shift state held, else the character as a Unicode event.
std::vector<INPUT> typed_key_events(const CharacterKey& key, bool shift_held, bool pressed) {
  const DWORD up = pressed ? 0 : KEYEVENTF_KEYUP;
  const char32_t ch = shift_held ? key.shifted : key.base;
  const auto unit = static_cast<wchar_t>(ch);  // the US characters are all ASCII
  // With Shift held and '!' wanted, a US layout reports 0x0131, so the scan code of the 1 key is
  // sent. A layout that types '!' without Shift does not match the held state, and the character
  // goes out as a Unicode event.
  if (const auto vk = layout_key_for(::VkKeyScanW(unit), shift_held)) {
    const UINT scan = ::MapVirtualKeyW(*vk, MAPVK_VK_TO_VSC);
    if (scan != 0) return {key_input(0, static_cast<WORD>(scan), KEYEVENTF_SCANCODE | up)};
  }
  // For a Unicode event the virtual key must be 0 and the scan field carries the UTF-16 unit.
  return {key_input(0, static_cast<WORD>(unit), KEYEVENTF_UNICODE | up)};
}

// The same events as key releases.
std::vector<INPUT> released(std::vector<INPUT> events) {
  // Writes the keyboard member of INPUT, so the list must hold key events alone. Setting the flag
  // on an event that is already a release changes nothing.
  for (INPUT& e : events) e.ki.dwFlags |= KEYEVENTF_KEYUP;
  return events;
}

// Calls change the two held lists without a lock, so callers must not use one sink from several
// threads at once.
class SendInputSink final : public InputSink {
 public:
  // Released in reverse order of pressing, so a modifier pressed first goes up last. The events
  // are sent directly, not through mouse_button() or key(), which would erase from the lists while
  // they are being walked. Failures are ignored, as a destructor has nowhere to report them.
  ~SendInputSink() override {
    // Buttons and keys still held by a viewer that went away must not stay down.
    for (auto it = held_buttons_.rbegin(); it != held_buttons_.rend(); ++it) {
      (void)mouse_button_event(*it, false);
    }
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) (void)send(released(it->press));
  }

  AgentResult<void> move_pointer(std::int32_t x, std::int32_t y) override {
    // Absolute coordinates span the whole virtual desktop, so a pixel of any
    // monitor, the captured one included, is reachable.
    const int left = ::GetSystemMetrics(SM_XVIRTUALSCREEN);
    const int top = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int width = ::GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int height = ::GetSystemMetrics(SM_CYVIRTUALSCREEN);
    // GetSystemMetrics returns 0 when it fails.
    if (width <= 0 || height <= 0) {
      return fail(AgentError::internal("the screen's size is unreadable"));
    }
    // The virtual desktop's origin is negative when a monitor lies left of or above the primary
    // one. With left at -1920, x = -1920 becomes pixel 0.
    const LONG dx = absolute_coordinate(static_cast<std::int64_t>(x) - left, width);
    const LONG dy = absolute_coordinate(static_cast<std::int64_t>(y) - top, height);
    return send({mouse_input(dx, dy, 0,
                             MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK)});
  }

  AgentResult<void> mouse_button(MouseButton button, bool pressed) override {
    // Sent first: if it fails, the list stays as it was. A repeated press is sent again but
    // recorded once, so destruction releases the button once.
    QUORIN_TRY_VOID(mouse_button_event(button, pressed));
    const auto held = std::find(held_buttons_.begin(), held_buttons_.end(), button);
    if (pressed && held == held_buttons_.end()) held_buttons_.push_back(button);
    if (!pressed && held != held_buttons_.end()) held_buttons_.erase(held);
    return {};
  }

  AgentResult<void> wheel(std::int32_t steps) override {
    return send({mouse_input(0, 0, static_cast<std::uint32_t>(wheel_mouse_data(steps)),
                             MOUSEEVENTF_WHEEL)});
  }

  AgentResult<void> key(const Key& key, bool pressed) override {
    const auto held =
        std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.key == key; });
    if (held != held_.end()) {
      // A release mirrors the press, even when Shift changed in between.
      if (!pressed) {
        QUORIN_TRY_VOID(send(released(held->press)));
        held_.erase(held);
        return {};
      }
      // Replays the recorded events, so a repeat keeps the character first pressed even if Shift
      // has changed since.
      return send(held->press);  // auto-repeat
    }
    // Also reached by a release without a recorded press; it is still sent, built from the Shift
    // state of this moment.
    QUORIN_TRY_ASSIGN(auto events, key_events(key, pressed));
    QUORIN_TRY_VOID(send(events));
    // Recorded after sending, so a press that failed is neither repeated nor released later. The
    // events can be moved because send() took its own copy.
    if (pressed) held_.push_back(Held{key, std::move(events)});
    return {};
  }

 private:
  struct Held {
    Key key;
    std::vector<INPUT> press;  // the events that pressed it
  };

  static AgentResult<void> mouse_button_event(MouseButton button, bool pressed) {
    const ButtonFlags flags = button_flags(button);
    return send({mouse_input(0, 0, flags.mouse_data, pressed ? flags.press : flags.release)});
  }

  // Knows only a Shift pressed through this sink as a named key, not one held down on the
  // machine's own keyboard.
  bool shift_held() const {
    return std::any_of(held_.begin(), held_.end(),
                       [](const Held& h) { return h.key == Key(KeyName::Shift); });
  }

  AgentResult<std::vector<INPUT>> key_events(const Key& key, bool pressed) const {
    if (const auto* named = std::get_if<KeyName>(&key)) {
      const VirtualKey vk = virtual_key_for(*named);
      DWORD flags = vk.extended ? KEYEVENTF_EXTENDEDKEY : 0;
      if (!pressed) flags |= KEYEVENTF_KEYUP;
      return std::vector<INPUT>{key_input(vk.code, 0, flags)};
    }
    if (const auto* typed = std::get_if<CharacterKey>(&key)) {
      return typed_key_events(*typed, shift_held(), pressed);
    }
    // The last alternative left after the two checks; std::get would throw if the key held another
    // type.
    return character_events(std::get<char32_t>(key), pressed);
  }

  // Kept in the order of pressing, which the destructor walks backwards.
  std::vector<Held> held_;                 // pressed through this sink and not released yet
  std::vector<MouseButton> held_buttons_;  // likewise
};

}  // namespace
}  // namespace windows_impl

AgentResult<std::unique_ptr<InputSink>> make_input_sink() {
  return std::unique_ptr<InputSink>(new windows_impl::SendInputSink());
}

}  // namespace quorin::platform
