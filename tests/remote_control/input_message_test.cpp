// The viewer's input messages: what the reader accepts and refuses, the key
// and button tables, where a relative position lands, and the order of the
// injected steps (through a recording sink, then once for real under Xvfb).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote_control/input_message.hpp"
#include "remote_control/viewer_input.hpp"
#include "support/xvfb.hpp"
#include "x11_test_client.hpp"

namespace quorin::remote_control {
namespace {

using platform::CharacterKey;
using platform::Key;
using platform::KeyName;
using platform::MonitorRect;
using platform::MouseButton;

// ---------------------------------------------------------------- reading

TEST(InputMessageParseTest, ReadsMouseMessages) {
  // The members come out of order and with an unknown one among them, and neither matters. A null
  // member is read like an absent one.
  auto m = parse_input_message(
      R"({"x":0.5,"kind":"mouse","y":0.25,"action":"down","button":2,"wheel_dy":null,"extra":[1]})");
  ASSERT_TRUE(m.ok()) << m.error().display();
  const auto& mouse = std::get<MouseInput>(*m);
  EXPECT_FLOAT_EQ(mouse.x, 0.5f);
  EXPECT_FLOAT_EQ(mouse.y, 0.25f);
  EXPECT_EQ(mouse.action, MouseAction::Down);
  EXPECT_EQ(mouse.button, std::optional<std::uint8_t>(2));
  EXPECT_FALSE(mouse.wheel_dy.has_value());
}

TEST(InputMessageParseTest, ReadsKeyMessagesAndActionsByNumber) {
  // An action may be given by its index instead of its name: 1 is Up for a key, and 3 is Wheel for
  // the mouse.
  auto k = parse_input_message(R"({"kind":"key","code":"KeyC","action":1,"modifiers":15})");
  ASSERT_TRUE(k.ok()) << k.error().display();
  const auto& key = std::get<KeyInput>(*k);
  EXPECT_EQ(key.code, "KeyC");
  EXPECT_EQ(key.action, KeyAction::Up);
  EXPECT_EQ(key.modifiers, std::optional<std::uint8_t>(15));

  // Whole numbers are accepted for the floating point members x and y, and wheel_dy may be
  // negative.
  auto wheel = parse_input_message(R"({"kind":"mouse","x":0,"y":1,"action":3,"wheel_dy":-4})");
  ASSERT_TRUE(wheel.ok()) << wheel.error().display();
  EXPECT_EQ(std::get<MouseInput>(*wheel).action, MouseAction::Wheel);
  EXPECT_EQ(std::get<MouseInput>(*wheel).wheel_dy, std::optional<std::int32_t>(-4));
}

TEST(InputMessageParseTest, RefusesInvalidMessagesAsJsonErrors) {
  // Several numbers sit one past a limit: 2147483648 for a signed 32-bit value, 256 for an
  // unsigned 8-bit one, 4 for the mouse's four actions and 2 for the key's two. Names are
  // case-sensitive, and a repeated member is an error instead of the last one winning.
  const struct {
    const char* payload;
    const char* error_part;  // a piece of the display text
  } cases[] = {
      {R"({"type":"mouse","x":0,"y":0,"action":"move"})", "missing field `kind`"},
      {R"({"kind":"touch","x":0,"y":0,"action":"move"})", "unknown variant `touch`"},
      {R"({"kind":"mouse","y":0,"action":"move"})", "missing field `x`"},
      {R"({"kind":"mouse","x":0,"y":0})", "missing field `action`"},
      {R"({"kind":"mouse","x":0,"x":1,"y":0,"action":"move"})", "duplicate field `x`"},
      {R"({"kind":"mouse","x":0,"y":0,"action":"wheel","wheel_dy":1.5})", "floating point"},
      {R"({"kind":"mouse","x":0,"y":0,"action":"wheel","wheel_dy":2147483648})", "i32"},
      {R"({"kind":"mouse","x":0,"y":0,"action":"down","button":256})", "u8"},
      {R"({"kind":"mouse","x":0,"y":0,"action":"Move"})", "unknown variant `Move`"},
      {R"({"kind":"mouse","x":0,"y":0,"action":4})", "variant index 0 <= i < 4"},
      {R"({"kind":"key","code":"KeyA","action":2})", "variant index 0 <= i < 2"},
      {R"({"kind":"key","code":"KeyA","action":"wheel"})", "unknown variant `wheel`"},
      {R"({"kind":"key","code":7,"action":"down"})", "expected a string"},
      {R"({"kind":"key","code":"KeyA","action":"down","modifiers":-1})", "u8"},
      {R"({"kind":"mouse","x":"0","y":0,"action":"move"})", "f32"},
      {R"(not json)", "expected"},
  };
  for (const auto& c : cases) {
    auto r = parse_input_message(c.payload);
    ASSERT_FALSE(r.ok()) << c.payload;
    // The kind is checked besides the text, because a message that can't be read must stay
    // distinct from the internal errors that key_for_code and the dispatch give.
    EXPECT_EQ(r.error().kind(), AgentError::Kind::Json) << c.payload;
    EXPECT_NE(r.error().display().find(c.error_part), std::string::npos)
        << c.payload << " -> " << r.error().display();
  }
}

// ---------------------------------------------------------------- tables

TEST(KeyTableTest, CodesMapToKeysOrAreUnsupported) {
  // Codes for keys with two characters give the unshifted and the shifted one, as on a US layout.
  // "Key" or "Digit" before some other single character gives that bare character, so "Keyq" is
  // U'q' and not a pair like "KeyA". What follows "F" is parsed as a number, so "F05" is F5 and
  // "F+7" is F7. The left and right variants of a modifier give the same key.
  const std::pair<const char*, Key> supported[] = {
      {"KeyA", Key(CharacterKey{U'a', U'A'})},
      {"KeyZ", Key(CharacterKey{U'z', U'Z'})},
      {"Keyq", Key(U'q')},
      {"Key1", Key(U'1')},
      {"Digit1", Key(CharacterKey{U'1', U'!'})},
      {"Digit7", Key(CharacterKey{U'7', U'&'})},
      {"Digit0", Key(CharacterKey{U'0', U')'})},
      {"DigitX", Key(U'X')},
      {"Keyé", Key(U'é')},
      {"Backquote", Key(CharacterKey{U'`', U'~'})},
      {"Minus", Key(CharacterKey{U'-', U'_'})},
      {"Equal", Key(CharacterKey{U'=', U'+'})},
      {"BracketLeft", Key(CharacterKey{U'[', U'{'})},
      {"BracketRight", Key(CharacterKey{U']', U'}'})},
      {"Backslash", Key(CharacterKey{U'\\', U'|'})},
      {"IntlBackslash", Key(CharacterKey{U'\\', U'|'})},
      {"Semicolon", Key(CharacterKey{U';', U':'})},
      {"Quote", Key(CharacterKey{U'\'', U'"'})},
      {"Comma", Key(CharacterKey{U',', U'<'})},
      {"Period", Key(CharacterKey{U'.', U'>'})},
      {"Slash", Key(CharacterKey{U'/', U'?'})},
      {"Numpad0", Key(KeyName::Numpad0)},
      {"Numpad5", Key(KeyName::Numpad5)},
      {"Numpad9", Key(KeyName::Numpad9)},
      {"NumpadDecimal", Key(KeyName::NumpadDecimal)},
      {"NumpadAdd", Key(KeyName::NumpadAdd)},
      {"NumpadSubtract", Key(KeyName::NumpadSubtract)},
      {"NumpadMultiply", Key(KeyName::NumpadMultiply)},
      {"NumpadDivide", Key(KeyName::NumpadDivide)},
      {"NumLock", Key(KeyName::NumLock)},
      {"PrintScreen", Key(KeyName::PrintScreen)},
      {"ScrollLock", Key(KeyName::ScrollLock)},
      {"Pause", Key(KeyName::Pause)},
      {"ContextMenu", Key(KeyName::ContextMenu)},
      {"F1", Key(KeyName::F1)},
      {"F12", Key(KeyName::F12)},
      {"F05", Key(KeyName::F5)},
      {"F+7", Key(KeyName::F7)},
      {"F0000000011", Key(KeyName::F11)},
      {"Enter", Key(KeyName::Enter)},
      {"NumpadEnter", Key(KeyName::Enter)},
      {"Escape", Key(KeyName::Escape)},
      {"Tab", Key(KeyName::Tab)},
      {"Backspace", Key(KeyName::Backspace)},
      {"Space", Key(KeyName::Space)},
      {"Delete", Key(KeyName::Delete)},
      {"Insert", Key(KeyName::Insert)},
      {"Home", Key(KeyName::Home)},
      {"End", Key(KeyName::End)},
      {"PageUp", Key(KeyName::PageUp)},
      {"PageDown", Key(KeyName::PageDown)},
      {"ArrowUp", Key(KeyName::ArrowUp)},
      {"ArrowDown", Key(KeyName::ArrowDown)},
      {"ArrowLeft", Key(KeyName::ArrowLeft)},
      {"ArrowRight", Key(KeyName::ArrowRight)},
      {"ShiftLeft", Key(KeyName::Shift)},
      {"ShiftRight", Key(KeyName::Shift)},
      {"ControlLeft", Key(KeyName::Control)},
      {"ControlRight", Key(KeyName::Control)},
      {"AltLeft", Key(KeyName::Alt)},
      {"AltRight", Key(KeyName::Alt)},
      {"MetaLeft", Key(KeyName::Meta)},
      {"MetaRight", Key(KeyName::Meta)},
      {"CapsLock", Key(KeyName::CapsLock)},
  };
  for (const auto& [code, key] : supported) {
    auto r = key_for_code(code);
    ASSERT_TRUE(r.ok()) << code << ": " << r.error().display();
    EXPECT_EQ(*r, key) << code;
  }
  // The rest after "Key" must be one character, not one byte: "KeyAB" and "Key" fail, while "Keyé"
  // passes above although é takes two bytes in UTF-8. A function key's number must lie from 1 to
  // 12, so F0, F13 and F256 are refused, and a second sign as in "F++1" isn't a number.
  for (const char* code :
       {"KeyAB", "F13", "F0", "F", "F-1", "F 1", "F++1", "", "Key", "enter", "Digit10", "F256",
        "comma", "Numpad", "Numpad10", "NumpadEqual", "IntlRo"}) {
    auto r = key_for_code(code);
    ASSERT_FALSE(r.ok()) << code;
    // display() puts "internal: " in front of the text. The dispatch tests read the text itself
    // and so expect it without that prefix.
    EXPECT_EQ(r.error().display(), std::string("internal: unsupported key code: ") + code);
  }
}

// The numbers 0 to 4 each have their own button. A missing number and those past 4 fall back to
// Left instead of being refused.
TEST(ButtonTableTest, NumbersMapToButtons) {
  EXPECT_EQ(button_for_number(std::nullopt), MouseButton::Left);
  EXPECT_EQ(button_for_number(0), MouseButton::Left);
  EXPECT_EQ(button_for_number(1), MouseButton::Middle);
  EXPECT_EQ(button_for_number(2), MouseButton::Right);
  EXPECT_EQ(button_for_number(3), MouseButton::Back);
  EXPECT_EQ(button_for_number(4), MouseButton::Forward);
  for (int n : {5, 9, 255}) EXPECT_EQ(button_for_number(n), MouseButton::Left) << n;
}

// A fraction is scaled by the monitor's size, held within its pixels and shifted by its origin,
// which may be negative: x 0.25 on left_above gives 320, then -1280 + 320 = -960. A monitor of
// size zero yields its origin.
TEST(PointerPixelTest, RelativePositionsLandInsideTheWatchedMonitor) {
  const MonitorRect primary{0, 0, 1920, 1080};
  const MonitorRect right{1920, 0, 1280, 720};
  const MonitorRect left_above{-1280, -200, 1280, 1024};
  const struct {
    float x, y;
    MonitorRect monitor;
    ScreenPixel want;
  } cases[] = {
      {0.5f, 0.25f, primary, {960, 270}},
      {0.0f, 0.0f, primary, {0, 0}},
      {1.0f, 1.0f, primary, {1919, 1079}},  // the last pixel, not the next monitor's first
      {1.5f, -0.2f, primary, {1919, 0}},
      {0.5f, 0.5f, right, {1920 + 640, 360}},
      {0.0f, 0.0f, right, {1920, 0}},
      {1.0f, 1.0f, right, {1920 + 1279, 719}},
      {0.25f, 0.5f, left_above, {-1280 + 320, -200 + 512}},
      {0.5f, 0.5f, MonitorRect{10, 20, 0, 0}, {10, 20}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pointer_pixel(c.x, c.y, c.monitor), c.want) << c.x << "," << c.y;
  }
}

// The viewer points into the picture it decodes: a screen of odd size streams
// padded by one column and row, a screen above the encoder's limit scaled.
TEST(PointerPixelTest, PositionsAreFractionsOfThePaddedOrScaledPicture) {
  // Odd sides grow by one to become even. The larger screens shrink to three quarters: 5120 * 3/4
  // = 3840 and 1440 * 3/4 = 1080.
  const MonitorRect odd{0, 0, 1279, 719};         // picture 1280x720
  const MonitorRect wide{1920, 100, 5120, 1440};  // picture 3840x1080
  const MonitorRect tall{0, 0, 1440, 5120};       // picture 1080x3840
  // Aims at the middle of a picture pixel, half a pixel from either edge, so that float rounding
  // can't tip the result into a neighbour.
  auto centre = [](std::uint32_t pixel, std::uint32_t side) {
    return static_cast<float>((pixel + 0.5) / side);
  };
  // The first row tells picture and screen apart: half of 1280 is 640, while half of 1279 would be
  // cut to 639. For the scaled picture, column 3000 gives 3000.5 / 3840 * 5120 = 4000.67, which is
  // cut to 4000 and shifted by the origin 1920.
  const struct {
    float x, y;
    MonitorRect monitor;
    ScreenPixel want;
  } cases[] = {
      {0.5f, 0.5f, odd, {640, 360}},
      {centre(1000, 1280), centre(700, 720), odd, {1000, 700}},
      {centre(1278, 1280), centre(718, 720), odd, {1278, 718}},
      {centre(1279, 1280), centre(719, 720), odd, {1278, 718}},  // the padding: the edge pixel
      {1.0f, 1.0f, odd, {1278, 718}},
      {0.0f, 0.0f, wide, {1920, 100}},
      {centre(3000, 3840), centre(540, 1080), wide, {1920 + 4000, 100 + 720}},
      {1.0f, 1.0f, wide, {1920 + 5119, 100 + 1439}},
      {centre(1079, 1080), centre(3839, 3840), tall, {1439, 5119}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pointer_pixel(c.x, c.y, c.monitor), c.want) << c.x << "," << c.y;
  }
  // Every column and row of the padded picture: a click on a picture pixel
  // lands on the screen pixel it shows.
  for (std::uint32_t p = 0; p < 1280; ++p) {
    // Columns map one to one, except that 1279 is padding and falls back to 1278, the last column
    // the screen has.
    EXPECT_EQ(pointer_pixel(centre(p, 1280), 0, odd).x,
              static_cast<std::int32_t>(std::min<std::uint32_t>(p, 1278)))
        << p;
  }
  // The same holds for rows, with 719 as the padding and 718 as the last real one.
  for (std::uint32_t p = 0; p < 720; ++p) {
    EXPECT_EQ(pointer_pixel(0, centre(p, 720), odd).y,
              static_cast<std::int32_t>(std::min<std::uint32_t>(p, 718)))
        << p;
  }
}

// ---------------------------------------------------------------- dispatch

// Records the sink calls; fails the call numbered `fail_at` (from 0).
class RecordingSink final : public platform::InputSink {
 public:
  std::vector<std::string> calls;
  // No call has the number -1, so by default nothing fails.
  int fail_at = -1;

  AgentResult<void> move_pointer(std::int32_t x, std::int32_t y) override {
    return record("move " + std::to_string(x) + "," + std::to_string(y));
  }
  AgentResult<void> mouse_button(MouseButton b, bool pressed) override {
    // The button appears as its enumerator's number, so the expected texts depend on the values in
    // MouseButton: button0 is Left and button2 is Right.
    return record(std::string(pressed ? "press " : "release ") + "button" +
                  std::to_string(static_cast<int>(b)));
  }
  AgentResult<void> wheel(std::int32_t steps) override {
    return record("wheel " + std::to_string(steps));
  }
  AgentResult<void> key(const Key& key, bool pressed) override {
    std::string name;
    if (const auto* n = std::get_if<KeyName>(&key)) {
      // The table is indexed by the enumerator's value, so its order has to follow KeyName. An
      // entry out of place would show a key under the wrong name. Values past the end read
      // "other".
      static const char* names[] = {
          "F1",      "F2",        "F3",      "F4",        "F5",        "F6",         "F7",
          "F8",      "F9",        "F10",     "F11",       "F12",       "Enter",      "Escape",
          "Tab",     "Backspace", "Space",   "Delete",    "Insert",    "Home",       "End",
          "PageUp",  "PageDown",  "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Shift",
          "Control", "Alt",       "Meta",    "CapsLock"};
      name =
          static_cast<std::size_t>(*n) < std::size(names) ? names[static_cast<int>(*n)] : "other";
    } else if (const auto* typed = std::get_if<CharacterKey>(&key)) {
      name = std::string("'") + static_cast<char>(typed->base) + "/" +
             static_cast<char>(typed->shifted) + "'";
    } else {
      // What remains is a bare character, shown without the slash that marks a pair.
      name = std::string("'") + static_cast<char>(std::get<char32_t>(key)) + "'";
    }
    return record(std::string(pressed ? "down " : "up ") + name);
  }

 private:
  AgentResult<void> record(std::string call) {
    // The size is taken before the push, so it equals the number of the present call. The failing
    // call is stored too, which is why the expected lists end with the step that failed.
    const bool failing = static_cast<int>(calls.size()) == fail_at;
    calls.push_back(std::move(call));
    if (failing) return fail(AgentError::internal("events not all injected"));
    return {};
  }
};

// Takes a payload through the reader and dispatch_input and returns the calls the sink saw, even
// when a step failed. The sink is new each time, so fail_at counts from the first step of this
// message.
std::vector<std::string> dispatch(const char* payload, int fail_at = -1,
                                  std::string* error = nullptr,
                                  MonitorRect monitor = {0, 0, 1920, 1080}) {
  auto message = parse_input_message(payload);
  // EXPECT is needed here, because a failing ASSERT returns without a value and so can't be used
  // in a function that returns one.
  EXPECT_TRUE(message.ok()) << payload;
  RecordingSink sink;
  sink.fail_at = fail_at;
  auto r = dispatch_input(sink, *message, monitor);
  if (error != nullptr) *error = r.ok() ? "" : r.error().get<AgentError::Internal>()->text;
  return sink.calls;
}

using Calls = std::vector<std::string>;

TEST(DispatchTest, MouseActionsMakeTheirSteps) {
  // Button actions move the pointer first: 0.1 of 1920 by 1080 is 192,108. A move ignores the
  // button, the wheel sends neither a move nor a button, and a missing wheel_dy counts as 0. The
  // unknown button 9 releases Left.
  EXPECT_EQ(dispatch(R"({"kind":"mouse","x":0.5,"y":0.25,"action":"move","button":2})"),
            (Calls{"move 960,270"}));
  EXPECT_EQ(dispatch(R"({"kind":"mouse","x":0.1,"y":0.1,"action":"down","button":2})"),
            (Calls{"move 192,108", "press button2"}));
  EXPECT_EQ(dispatch(R"({"kind":"mouse","x":0.1,"y":0.1,"action":"up","button":9})"),
            (Calls{"move 192,108", "release button0"}));
  EXPECT_EQ(dispatch(R"({"kind":"mouse","x":0.1,"y":0.1,"action":"down"})"),
            (Calls{"move 192,108", "press button0"}));
  EXPECT_EQ(dispatch(R"({"kind":"mouse","x":0,"y":0,"action":"wheel","wheel_dy":3,"button":1})"),
            (Calls{"wheel 3"}));
  EXPECT_EQ(dispatch(R"({"kind":"mouse","x":0,"y":0,"action":"wheel"})"), (Calls{"wheel 0"}));
}

TEST(DispatchTest, PositionsLandOnTheWatchedMonitor) {
  EXPECT_EQ(dispatch(R"({"kind":"mouse","x":0.5,"y":0.5,"action":"move"})", -1, nullptr,
                     MonitorRect{1920, 0, 1920, 1080}),
            (Calls{"move 2880,540"}));
}

TEST(DispatchTest, ModifiersGoDownInOrderBeforeTheKeyAndUpInReverseAfterIt) {
  // The modifiers are a bit set: 1 is Control and 2 is Shift, and 15 adds Alt and Meta. 16 lies
  // outside the set and presses nothing, just like null. Reversing the order on the way up
  // releases the modifier pressed first last.
  EXPECT_EQ(dispatch(R"({"kind":"key","code":"KeyC","action":"down","modifiers":1})"),
            (Calls{"down Control", "down 'c/C'"}));
  EXPECT_EQ(dispatch(R"({"kind":"key","code":"KeyC","action":"up","modifiers":1})"),
            (Calls{"up 'c/C'", "up Control"}));
  EXPECT_EQ(dispatch(R"({"kind":"key","code":"Comma","action":"down","modifiers":2})"),
            (Calls{"down Shift", "down ',/<'"}));
  EXPECT_EQ(dispatch(R"({"kind":"key","code":"Tab","action":"down","modifiers":15})"),
            (Calls{"down Control", "down Shift", "down Alt", "down Meta", "down Tab"}));
  EXPECT_EQ(dispatch(R"({"kind":"key","code":"Tab","action":"up","modifiers":15})"),
            (Calls{"up Tab", "up Meta", "up Alt", "up Shift", "up Control"}));
  EXPECT_EQ(dispatch(R"({"kind":"key","code":"Tab","action":"down","modifiers":16})"),
            (Calls{"down Tab"}));
  EXPECT_EQ(dispatch(R"({"kind":"key","code":"Tab","action":"down","modifiers":null})"),
            (Calls{"down Tab"}));
}

TEST(DispatchTest, FirstFailedStepEndsTheMessageWithItsLabel) {
  // The list of calls ends at the failed step: nothing follows it, not even the release of a
  // modifier already pressed. The label in front of the error tells a plain move from the move
  // before a button, and a modifier from the key itself.
  const struct {
    const char* payload;
    int fail_at;
    Calls calls;
    const char* error;
  } cases[] = {
      {R"({"kind":"mouse","x":0,"y":0,"action":"move"})",
       0,
       {"move 0,0"},
       "pointer move: events not all injected"},
      {R"({"kind":"mouse","x":0,"y":0,"action":"down"})",
       0,
       {"move 0,0"},
       "pointer move before button: events not all injected"},
      {R"({"kind":"mouse","x":0,"y":0,"action":"down"})",
       1,
       {"move 0,0", "press button0"},
       "button press: events not all injected"},
      {R"({"kind":"mouse","x":0,"y":0,"action":"up"})",
       1,
       {"move 0,0", "release button0"},
       "button release: events not all injected"},
      {R"({"kind":"mouse","x":0,"y":0,"action":"wheel","wheel_dy":1})",
       0,
       {"wheel 1"},
       "wheel: events not all injected"},
      {R"({"kind":"key","code":"KeyA","action":"down","modifiers":3})",
       1,
       {"down Control", "down Shift"},
       "modifier press: events not all injected"},
      {R"({"kind":"key","code":"KeyA","action":"down","modifiers":1})",
       1,
       {"down Control", "down 'a/A'"},
       "key press: events not all injected"},
      {R"({"kind":"key","code":"KeyA","action":"up","modifiers":3})",
       0,
       {"up 'a/A'"},
       "key release: events not all injected"},
      {R"({"kind":"key","code":"KeyA","action":"up","modifiers":3})",
       1,
       {"up 'a/A'", "up Shift"},
       "modifier release: events not all injected"},
      {R"({"kind":"key","code":"NumpadEqual","action":"down","modifiers":1})",
       -1,
       {},
       "unsupported key code: NumpadEqual"},
  };
  // The last case fails without a failing sink: the code is looked up before the modifiers are
  // pressed, so an unsupported key leaves no calls although Control was asked for.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(dispatch(c.payload, c.fail_at, &error), c.calls) << c.payload;
    EXPECT_EQ(error, c.error) << c.payload;
  }
}

// ---------------------------------------------------------------- for real

TEST(DispatchUnderXvfbTest, AClickOnTheSecondMonitorLandsOnTheSecondMonitor) {
  auto x = testing::Xvfb::start({.two_monitors = true});
  ASSERT_TRUE(x) << testing::Xvfb::last_error();
  // This has to come before the window, the sink and the monitor list, since X clients find their
  // server through the DISPLAY variable.
  x->export_display();
  auto window = testing::EventWindow::open();
  ASSERT_TRUE(window);
  auto sink = platform::make_input_sink();
  ASSERT_TRUE(sink.ok()) << sink.error().display();
  auto monitors = platform::enumerate_monitors();
  ASSERT_TRUE(monitors.ok());
  ASSERT_EQ(monitors->size(), 2u);
  const MonitorRect watched = platform::monitor_rect_or_first(*monitors, 1);

  // Down and up go to the same spot. Each is preceded by a pointer move, but the events expected
  // below are the two button events alone.
  for (const char* payload : {R"({"kind":"mouse","x":0.25,"y":0.5,"action":"down","button":2})",
                              R"({"kind":"mouse","x":0.25,"y":0.5,"action":"up","button":2})"}) {
    auto message = parse_input_message(payload);
    ASSERT_TRUE(message.ok());
    ASSERT_TRUE(dispatch_input(**sink, *message, watched).ok());
  }
  const auto events = window->events(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].detail, 3u);  // right button
  // Positions count from the left edge of the whole desktop: 1920 for the first monitor plus 0.25
  // * 1920 = 480 on the second. The height gives 0.5 * 1080 = 540.
  EXPECT_EQ(events[0].x, 1920 + 480);
  EXPECT_EQ(events[0].y, 540);
  EXPECT_EQ(testing::query_pointer(), std::make_pair(1920 + 480, 540));
}

// The session's input injects until closed; closed, it injects nothing and
// fails nothing; released, the key and the button the viewer held are up.
TEST(ViewerInputUnderXvfbTest, ClosedItInjectsNothingAndReleasedWhatWasHeldGoesUp) {
  auto x = testing::Xvfb::start({});
  ASSERT_TRUE(x) << testing::Xvfb::last_error();
  x->export_display();
  auto window = testing::EventWindow::open();
  ASSERT_TRUE(window);
  auto sink = platform::make_input_sink();
  ASSERT_TRUE(sink.ok()) << sink.error().display();
  auto monitors = platform::enumerate_monitors();
  ASSERT_TRUE(monitors.ok());
  const MonitorRect screen = platform::monitor_rect_or_first(*monitors, 0);
  // Later checks compare with this snapshot instead of expecting no keys at all, so a key already
  // down at the start doesn't disturb them.
  const auto keys_before = testing::keys_down();
  // The sink is moved into the input, so from here on the test injects through the input alone.
  ViewerInput input(std::move(*sink));
  // True means that the message was read and inject reported success, not that something reached
  // the screen. The window's events have to show that separately.
  const auto inject = [&](const char* payload) {
    auto message = parse_input_message(payload);
    EXPECT_TRUE(message.ok()) << payload;
    return message.ok() && input.inject(*message, screen).ok();
  };
  ASSERT_TRUE(inject(R"({"kind":"mouse","x":0.5,"y":0.5,"action":"down","button":2})"));
  // No up follows either press, so one button and one key are still held when the input is closed.
  ASSERT_TRUE(inject(R"({"kind":"key","code":"KeyQ","action":"down"})"));
  const auto held = window->events(2);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].type, testing::RecordedEvent::Type::ButtonDown);
  EXPECT_EQ(held[1].type, testing::RecordedEvent::Type::KeyDown);
  EXPECT_NE(testing::keys_down(), keys_before);

  input.close();
  EXPECT_TRUE(input.is_closed());
  EXPECT_TRUE(inject(R"({"kind":"mouse","x":0.1,"y":0.1,"action":"down","button":0})"));
  EXPECT_TRUE(inject(R"({"kind":"key","code":"KeyW","action":"down"})"));
  // Asking for a third event within 300 ms gives one that slipped through the chance to show up in
  // the count.
  EXPECT_EQ(window->events(3, std::chrono::milliseconds(300)).size(), 2u) << "injected when closed";
  EXPECT_NE(testing::keys_down(), keys_before);  // closing alone releases nothing

  input.release();
  input.release();  // again: nothing more
  const auto released = window->events(4);
  ASSERT_EQ(released.size(), 4u);
  EXPECT_EQ(testing::keys_down(), keys_before);
  int ups = 0;
  // Counting starts after the two downs and takes both kinds of up, so the test doesn't fix
  // whether the key or the button is released first.
  for (std::size_t i = 2; i < released.size(); ++i) {
    ups += released[i].type == testing::RecordedEvent::Type::ButtonUp ||
           released[i].type == testing::RecordedEvent::Type::KeyUp;
  }
  EXPECT_EQ(ups, 2);
  EXPECT_TRUE(inject(R"({"kind":"key","code":"KeyE","action":"down"})"));
  // Still four when a fifth is asked for: neither the second release nor the key sent after it
  // added an event, so releasing doesn't open the input again.
  EXPECT_EQ(window->events(5, std::chrono::milliseconds(300)).size(), 4u);
}

}  // namespace
}  // namespace quorin::remote_control
