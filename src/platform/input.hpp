// Input injection: synthetic pointer, button, wheel and key events on the local
// desktop, as if made by the local user.
//
// One holder at a time (the session keeps the sink behind an async mutex).
// Each call is short: it queues its events to the window system and returns;
// no call waits for the desktop to react.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "core/error.hpp"
#include "core/result.hpp"

namespace quorin::platform {

enum class MouseButton : std::uint8_t { Left, Middle, Right, Back, Forward };

// The keys that are injected by what they are rather than by the character
// they type.
enum class KeyName : std::uint8_t {
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  Enter,
  Escape,
  Tab,
  Backspace,
  Space,
  Delete,
  Insert,
  Home,
  End,
  PageUp,
  PageDown,
  ArrowUp,
  ArrowDown,
  ArrowLeft,
  ArrowRight,
  Shift,
  Control,
  Alt,
  Meta,
  CapsLock,
  PrintScreen,
  ScrollLock,
  Pause,
  ContextMenu,
  NumLock,
  // The keypad's keys type their digit or operator whatever the NumLock state.
  Numpad0,
  Numpad1,
  Numpad2,
  Numpad3,
  Numpad4,
  Numpad5,
  Numpad6,
  Numpad7,
  Numpad8,
  Numpad9,
  NumpadDecimal,
  NumpadAdd,
  NumpadSubtract,
  NumpadMultiply,
  NumpadDivide,
};

// A key of the typing block, named by what it types on a US keyboard: `base`,
// or `shifted` while a Shift of this sink is down. The local keyboard map does
// not change that ("Comma" types ',' and '<' on any layout).
struct CharacterKey {
  char32_t base = 0;
  char32_t shifted = 0;
  friend bool operator==(const CharacterKey&, const CharacterKey&) = default;
};

// A key: a named key, the key that types one Unicode character, or a key of the
// typing block.
using Key = std::variant<KeyName, char32_t, CharacterKey>;

class InputSink {
 public:
  // Releases every button and key this sink pressed and has not released yet.
  virtual ~InputSink() = default;

  // Moves the pointer to pixel (x, y) of the virtual screen.
  virtual AgentResult<void> move_pointer(std::int32_t x, std::int32_t y) = 0;
  // Presses or releases a button where the pointer is.
  virtual AgentResult<void> mouse_button(MouseButton button, bool pressed) = 0;
  // Turns the wheel by `steps` notches; positive = towards the user (scrolls down).
  virtual AgentResult<void> wheel(std::int32_t steps) = 0;
  // Presses or releases a key. A character that no key of the current keyboard
  // map types is given a spare key code for as long as it is needed.
  virtual AgentResult<void> key(const Key& key, bool pressed) = 0;
};

// The platform's sink (on Linux: XTest on the display named by DISPLAY).
AgentResult<std::unique_ptr<InputSink>> make_input_sink();

}  // namespace quorin::platform
