/*
 * Turns a JSON input event from the viewer into calls on the platform's input sink.
 * parse_input_message chooses between MouseInput and KeyInput by the "kind" member and decodes the
 * members through the json specializations further down; dispatch_input then hands the result to
 * the mouse or the key path. Mouse positions go through pointer_pixel, which maps the encoded
 * picture to the monitor, and key codes through key_for_code. The first step that fails ends the
 * dispatch with an error that names it.
 */
#include "remote_control/input_message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/json/read.hpp"
#include "media/picture_fit.hpp"

namespace quorin::remote_control {
namespace {

// An action is its name or its number.
template <class E, std::size_t N>
struct ActionDecode {
  // Every N other than 4 gets the text for two values, so an action with a third size needs its
  // own case here.
  static constexpr std::string_view expected =
      N == 4 ? "variant index 0 <= i < 4" : "variant index 0 <= i < 2";
  template <class Src>
  static json::JsonResult<E> read(Src& src, const std::array<std::string_view, N>& names) {
    auto kind = src.peek();
    if (!kind) return fail(std::move(kind).error());
    if (*kind == json::Peek::Number) {
      // The largest number accepted is N - 1: for the mouse, 3 means the same as "wheel" and 4 is
      // an error.
      auto index = src.read_unsigned(N - 1, expected);
      if (!index) return fail(std::move(index).error());
      return static_cast<E>(*index);
    }
    auto index = src.read_enum(std::span<const std::string_view>(names));
    if (!index) return fail(std::move(index).error());
    return static_cast<E>(*index);
  }
};

// The position in these arrays is cast straight to the enum, so their order must follow the enum's
// values. The same name can have different numbers: "up" is 2 for the mouse and 1 for a key.
constexpr std::array<std::string_view, 4> kMouseActionNames{"move", "down", "up", "wheel"};
constexpr std::array<std::string_view, 2> kKeyActionNames{"down", "up"};

// The code points of a UTF-8 text; nullopt when it is not valid UTF-8.
std::optional<std::u32string> code_points(std::string_view text) {
  std::u32string out;
  // At the top of each round `i` stands on the first byte of a sequence; the loop header has no
  // step because the length is only known further down.
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    // The high bits of the first byte give the length and its low bits the top of the code point;
    // each following byte adds six bits. For the bytes C3 A9, C3 gives length 2 and the value 3,
    // A9 adds 0x29, and (3 << 6) | 0x29 is 0xE9.
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if ((b0 & 0xe0) == 0xc0) {
      len = 2;
      cp = b0 & 0x1f;
    } else if ((b0 & 0xf0) == 0xe0) {
      len = 3;
      cp = b0 & 0x0f;
    } else if ((b0 & 0xf8) == 0xf0) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot begin a sequence.
      return std::nullopt;
    }
    // Keeps the loop below from reading past the end when the last sequence is cut short.
    if (i + len > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3f);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// A decimal number as an unsigned 8-bit integer is read: one optional '+',
// then digits only (leading zeros allowed).
std::optional<unsigned> parse_u8(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(ch - '0');
    // Checked after every digit, so the value never gets beyond 2559 and cannot overflow, however
    // long the text is. "256" is given up at its last digit.
    if (value > 255) return std::nullopt;
  }
  return value;
}

struct NamedCode {
  std::string_view code;
  platform::KeyName key;
};
// Left and right modifiers share one key name, and so do Enter and NumpadEnter: which of the two
// was pressed is lost from here on. The other numpad keys keep names of their own.
constexpr NamedCode kNamedCodes[] = {
    {"Enter", platform::KeyName::Enter},
    {"NumpadEnter", platform::KeyName::Enter},
    {"Escape", platform::KeyName::Escape},
    {"Tab", platform::KeyName::Tab},
    {"Backspace", platform::KeyName::Backspace},
    {"Space", platform::KeyName::Space},
    {"Delete", platform::KeyName::Delete},
    {"Insert", platform::KeyName::Insert},
    {"Home", platform::KeyName::Home},
    {"End", platform::KeyName::End},
    {"PageUp", platform::KeyName::PageUp},
    {"PageDown", platform::KeyName::PageDown},
    {"ArrowUp", platform::KeyName::ArrowUp},
    {"ArrowDown", platform::KeyName::ArrowDown},
    {"ArrowLeft", platform::KeyName::ArrowLeft},
    {"ArrowRight", platform::KeyName::ArrowRight},
    {"ShiftLeft", platform::KeyName::Shift},
    {"ShiftRight", platform::KeyName::Shift},
    {"ControlLeft", platform::KeyName::Control},
    {"ControlRight", platform::KeyName::Control},
    {"AltLeft", platform::KeyName::Alt},
    {"AltRight", platform::KeyName::Alt},
    {"MetaLeft", platform::KeyName::Meta},
    {"MetaRight", platform::KeyName::Meta},
    {"CapsLock", platform::KeyName::CapsLock},
    {"PrintScreen", platform::KeyName::PrintScreen},
    {"ScrollLock", platform::KeyName::ScrollLock},
    {"Pause", platform::KeyName::Pause},
    {"ContextMenu", platform::KeyName::ContextMenu},
    {"NumLock", platform::KeyName::NumLock},
    {"Numpad0", platform::KeyName::Numpad0},
    {"Numpad1", platform::KeyName::Numpad1},
    {"Numpad2", platform::KeyName::Numpad2},
    {"Numpad3", platform::KeyName::Numpad3},
    {"Numpad4", platform::KeyName::Numpad4},
    {"Numpad5", platform::KeyName::Numpad5},
    {"Numpad6", platform::KeyName::Numpad6},
    {"Numpad7", platform::KeyName::Numpad7},
    {"Numpad8", platform::KeyName::Numpad8},
    {"Numpad9", platform::KeyName::Numpad9},
    {"NumpadDecimal", platform::KeyName::NumpadDecimal},
    {"NumpadAdd", platform::KeyName::NumpadAdd},
    {"NumpadSubtract", platform::KeyName::NumpadSubtract},
    {"NumpadMultiply", platform::KeyName::NumpadMultiply},
    {"NumpadDivide", platform::KeyName::NumpadDivide},
};

// The punctuation keys of the typing block: what each types on a US keyboard,
// without and with Shift. IntlBackslash (the extra key of 105-key keyboards)
// types what the US layout gives it on Windows.
struct PunctuationCode {
  std::string_view code;
  platform::CharacterKey key;
};
constexpr PunctuationCode kPunctuationCodes[] = {
    {"Backquote", {U'`', U'~'}},   {"Minus", {U'-', U'_'}},        {"Equal", {U'=', U'+'}},
    {"BracketLeft", {U'[', U'{'}}, {"BracketRight", {U']', U'}'}}, {"Backslash", {U'\\', U'|'}},
    {"Semicolon", {U';', U':'}},   {"Quote", {U'\'', U'"'}},       {"Comma", {U',', U'<'}},
    {"Period", {U'.', U'>'}},      {"Slash", {U'/', U'?'}},        {"IntlBackslash", {U'\\', U'|'}},
};

// The shifted characters of the digit row, "Digit0" to "Digit9".
constexpr std::u32string_view kShiftedDigits = U")!@#$%^&*(";

// The modifier keys of the bit mask, in pressing order.
constexpr std::array<std::pair<std::uint8_t, platform::KeyName>, 4> kModifiers{{
    {1, platform::KeyName::Control},
    {2, platform::KeyName::Shift},
    {4, platform::KeyName::Alt},
    {8, platform::KeyName::Meta},
}};

// "{step}: {cause}", the cause without the "internal: " of its display text.
AgentError step_failed(std::string_view step, const AgentError& cause) {
  const auto* internal = cause.get<AgentError::Internal>();
  return AgentError::internal(
      fmt::format("{}: {}", step, internal != nullptr ? internal->text : cause.display()));
}

AgentResult<void> dispatch_mouse(platform::InputSink& sink, const MouseInput& m,
                                 const platform::MonitorRect& monitor) {
  if (m.action == MouseAction::Wheel) {
    // The wheel turns wherever the pointer already is: the x and y of the message are not used. A
    // missing wheel_dy is still sent, as 0.
    auto r = sink.wheel(m.wheel_dy.value_or(0));
    if (!r) return fail(step_failed("wheel", r.error()));
    return {};
  }
  const ScreenPixel at = pointer_pixel(m.x, m.y, monitor);
  // Button messages move the pointer too, so that the press or release happens at the position in
  // the message and not where the pointer was last left. If the move fails, no button is sent.
  auto moved = sink.move_pointer(at.x, at.y);
  if (m.action == MouseAction::Move) {
    if (!moved) return fail(step_failed("pointer move", moved.error()));
    return {};
  }
  if (!moved) return fail(step_failed("pointer move before button", moved.error()));
  const bool press = m.action == MouseAction::Down;
  auto clicked = sink.mouse_button(button_for_number(m.button), press);
  if (!clicked)
    return fail(step_failed(press ? "button press" : "button release", clicked.error()));
  return {};
}

AgentResult<void> dispatch_key(platform::InputSink& sink, const KeyInput& k) {
  // The code is resolved before anything is sent, so an unsupported one leaves no modifier held
  // down.
  QUORIN_TRY_ASSIGN(const platform::Key key, key_for_code(k.code));
  const std::uint8_t mask = k.modifiers.value_or(0);
  if (k.action == KeyAction::Down) {
    // Modifiers go down before the key, in table order. A mask of 5 has the bits 1 and 4 set,
    // which gives Control, then Alt, then the key. Bits above 8 match no entry and have no effect.
    for (const auto& [bit, modifier] : kModifiers) {
      if ((mask & bit) == 0) continue;
      auto r = sink.key(modifier, true);
      if (!r) return fail(step_failed("modifier press", r.error()));
    }
    auto r = sink.key(key, true);
    if (!r) return fail(step_failed("key press", r.error()));
    return {};
  }
  auto r = sink.key(key, false);
  if (!r) return fail(step_failed("key release", r.error()));
  // Mirrors the press: the key has gone up first, and the modifiers follow in reverse order, for a
  // mask of 5 Alt and then Control. The mask is the one in this message; nothing is remembered
  // from the press.
  for (auto it = kModifiers.rbegin(); it != kModifiers.rend(); ++it) {
    if ((mask & it->first) == 0) continue;
    auto released = sink.key(it->second, false);
    if (!released) return fail(step_failed("modifier release", released.error()));
  }
  return {};
}

}  // namespace
}  // namespace quorin::remote_control

// The specializations interrupt the remote_control namespace because they belong to json. They
// have to stand after ActionDecode and the name arrays, which they use, and before
// parse_input_message, whose decode_tagged call needs them already declared.
template <>
struct quorin::json::Decode<quorin::remote_control::MouseAction> {
  template <class Src>
  static JsonResult<quorin::remote_control::MouseAction> read(Src& src) {
    return quorin::remote_control::ActionDecode<quorin::remote_control::MouseAction, 4>::read(
        src, quorin::remote_control::kMouseActionNames);
  }
};
template <>
struct quorin::json::Decode<quorin::remote_control::KeyAction> {
  template <class Src>
  static JsonResult<quorin::remote_control::KeyAction> read(Src& src) {
    return quorin::remote_control::ActionDecode<quorin::remote_control::KeyAction, 2>::read(
        src, quorin::remote_control::kKeyActionNames);
  }
};
template <>
struct quorin::json::Record<quorin::remote_control::MouseInput> {
  using M = quorin::remote_control::MouseInput;
  static constexpr std::string_view description = "struct variant InputMessage::Mouse";
  // A message may leave out "button", which then counts as the left one, and "wheel_dy", which
  // counts as 0. The position and the action have to be there, for a wheel message too.
  static constexpr auto fields = std::make_tuple(
      json::required("x", &M::x), json::required("y", &M::y), json::optional("button", &M::button),
      json::required("action", &M::action), json::optional("wheel_dy", &M::wheel_dy));
};
template <>
struct quorin::json::Record<quorin::remote_control::KeyInput> {
  using K = quorin::remote_control::KeyInput;
  static constexpr std::string_view description = "struct variant InputMessage::Key";
  // Without "modifiers" the mask is taken as 0 and the key is sent alone.
  static constexpr auto fields =
      std::make_tuple(json::required("code", &K::code), json::required("action", &K::action),
                      json::optional("modifiers", &K::modifiers));
};
template <>
struct quorin::json::Tagged<quorin::remote_control::InputMessage> {
  static constexpr std::string_view name = "InputMessage";
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 2> tags{"mouse", "key"};
};

namespace quorin::remote_control {

// Takes, for example, {"kind":"key","code":"KeyA","action":"down","modifiers":2}, which
// dispatch_input later turns into Shift down and then the A key down. Text that does not decode
// comes back as a JSON error and nothing reaches the sink.
AgentResult<InputMessage> parse_input_message(std::string_view payload) {
  auto message = json::decode_tagged<InputMessage>(payload);
  if (!message) return fail(AgentError::json(std::move(message).error()));
  return std::move(*message);
}

// Tries the patterns for letters, digits and function keys first, then the two tables of fixed
// names. Text that fits none of them, or that code_points refuses, gives an error quoting the
// code.
AgentResult<platform::Key> key_for_code(std::string_view code) {
  auto unsupported = [&] {
    return fail(AgentError::internal(fmt::format("unsupported key code: {}", code)));
  };
  const auto chars = code_points(code);
  if (!chars) return unsupported();
  // The length is counted in code points, not bytes, so "Key" with a single non-ASCII letter after
  // it also comes in here.
  if (chars->size() == 4 && code.starts_with("Key")) {
    const char32_t c = (*chars)[3];
    // The pair holds the character without and with Shift: "KeyQ" gives q and Q. A character
    // outside A to Z has no known partner and is passed on alone.
    if (c >= U'A' && c <= U'Z') return platform::Key(platform::CharacterKey{c - U'A' + U'a', c});
    return platform::Key(c);
  }
  if (chars->size() == 6 && code.starts_with("Digit")) {
    const char32_t c = (*chars)[5];
    if (c >= U'0' && c <= U'9') {
      // The digit's value is the index into the shifted row: "Digit2" gives 2 and @.
      return platform::Key(platform::CharacterKey{c, kShiftedDigits[c - U'0']});
    }
    return platform::Key(c);
  }
  if (code.starts_with("F")) {
    // "F5" becomes F1 + 4, which relies on F1 to F12 being consecutive in KeyName. parse_u8 allows
    // a plus sign and leading zeros, so "F05" is F5 as well. "F13" is out of range, matches no
    // table entry below and ends as unsupported.
    if (const auto n = parse_u8(code.substr(1)); n && *n >= 1 && *n <= 12) {
      return platform::Key(
          static_cast<platform::KeyName>(static_cast<unsigned>(platform::KeyName::F1) + (*n - 1)));
    }
  }
  // Whole codes are compared, with case. No code stands in both tables, so the order of the two
  // searches does not matter.
  for (const auto& named : kNamedCodes) {
    if (named.code == code) return platform::Key(named.key);
  }
  for (const auto& punctuation : kPunctuationCodes) {
    if (punctuation.code == code) return platform::Key(punctuation.key);
  }
  return unsupported();
}

platform::MouseButton button_for_number(std::optional<std::uint8_t> number) {
  // A missing number, 0 and everything above 4 count as the left button. The numbers are those of
  // a browser's mouse events, where 1 is the middle button and 2 the right one.
  switch (number.value_or(0)) {
    case 1:
      return platform::MouseButton::Middle;
    case 2:
      return platform::MouseButton::Right;
    case 3:
      return platform::MouseButton::Back;
    case 4:
      return platform::MouseButton::Forward;
    default:
      return platform::MouseButton::Left;
  }
}

ScreenPixel pointer_pixel(float x, float y, const platform::MonitorRect& monitor) {
  // The viewer points into the encoded picture, which may be padded or scaled.
  const media::PictureFit fit = media::fit_picture(monitor.width, monitor.height);
  // monitor_offset counts from the monitor's own corner, so the monitor's origin is added to get a
  // screen position: with an origin of 1920, an offset of 100 becomes 2020. The sum is formed in
  // 64 bits and only then narrowed, so the addition itself cannot overflow.
  return ScreenPixel{
      static_cast<std::int32_t>(monitor.x + std::int64_t{media::monitor_offset(
                                                x, monitor.width, fit.width, fit.image_width)}),
      static_cast<std::int32_t>(monitor.y + std::int64_t{media::monitor_offset(
                                                y, monitor.height, fit.height, fit.image_height)})};
}

AgentResult<void> dispatch_input(platform::InputSink& sink, const InputMessage& message,
                                 const platform::MonitorRect& monitor) {
  if (const auto* mouse = std::get_if<MouseInput>(&message))
    return dispatch_mouse(sink, *mouse, monitor);
  // Whatever is not a mouse message is taken to be a key. With a further alternative in
  // InputMessage, std::get would throw here, so that one would need its own branch first.
  return dispatch_key(sink, std::get<KeyInput>(message));
}

}  // namespace quorin::remote_control
