// Viewer input on the "input" data channel: the InputMessage JSON reader and
// its injection through a platform InputSink.
//
//   auto msg = remote_control::parse_input_message(payload);          // Json error when invalid
//   if (msg) auto r = remote_control::dispatch_input(*sink, *msg, rect);  // rect: the captured
//   monitor
//
// Messages are tagged by "kind": {"kind":"mouse","x":0.5,"y":0.25,"action":"move"},
// {"kind":"key","code":"KeyC","action":"down","modifiers":1}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/result.hpp"
#include "platform/input.hpp"
#include "platform/monitors.hpp"

namespace quorin::remote_control {

enum class MouseAction : std::uint8_t { Move = 0, Down = 1, Up = 2, Wheel = 3 };
enum class KeyAction : std::uint8_t { Down = 0, Up = 1 };

struct MouseInput {
  float x = 0;  // fraction of the monitor's width, 0 = left edge, 1 = right edge
  float y = 0;  // fraction of its height, 0 = top
  std::optional<std::uint8_t> button;
  MouseAction action = MouseAction::Move;
  std::optional<std::int32_t> wheel_dy;  // notches, positive = towards the user
};

struct KeyInput {
  std::string code;  // a KeyboardEvent.code value
  KeyAction action = KeyAction::Down;
  std::optional<std::uint8_t> modifiers;  // 1 Control, 2 Shift, 4 Alt, 8 Meta
};

using InputMessage = std::variant<MouseInput, KeyInput>;

// Reads one message; any error (AgentError Json) makes the whole message invalid.
AgentResult<InputMessage> parse_input_message(std::string_view payload);

// The key a KeyboardEvent.code names; "unsupported key code: {}" otherwise.
AgentResult<platform::Key> key_for_code(std::string_view code);

// The button of a mouse message's `button` (absent and unknown numbers = left).
platform::MouseButton button_for_number(std::optional<std::uint8_t> number);

// The virtual-screen pixel that a relative position (clamped to [0, 1]) of the
// picture the viewer sees names inside `monitor`; the picture is the monitor's
// image fitted to the encoder (fit_picture: padded or scaled). x = 1 gives the
// monitor's last column, not the next monitor.
struct ScreenPixel {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const ScreenPixel&, const ScreenPixel&) = default;
};
ScreenPixel pointer_pixel(float x, float y, const platform::MonitorRect& monitor);

// Injects one message: pointer positions land on `monitor` (the monitor the
// viewer watches). Modifiers go down Control, Shift, Alt, Meta before the key and
// up in reverse after it; the first failed step ends the message.
AgentResult<void> dispatch_input(platform::InputSink& sink, const InputMessage& message,
                                 const platform::MonitorRect& monitor);

}  // namespace quorin::remote_control
