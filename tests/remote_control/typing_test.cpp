// Every key code of a standard 104/105-key keyboard typed through the viewer's
// input path (message -> key table -> XTest sink) into another X client, with
// and without Shift, under a US and a non-US (Turkish) keyboard map: the keys
// type what they type on a US keyboard whatever the local map, and what the map
// lacks arrives through spare key codes.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote_control/input_message.hpp"
#include "support/xvfb.hpp"
#include "x11_test_client.hpp"

namespace quorin::remote_control {
namespace {

using quorin::testing::EventWindow;
using quorin::testing::RecordedEvent;
using Type = RecordedEvent::Type;

constexpr unsigned kShiftMask = 1u << 0;  // X.h's ShiftMask

struct Typed {
  std::string code;
  std::string base;     // the text without Shift
  std::string shifted;  // with Shift
};

// A US keyboard's typing block and keypad, written out from its key caps.
std::vector<Typed> us_keyboard() {
  std::vector<Typed> keys = {
      {"Backquote", "`", "~"},
      {"Digit1", "1", "!"},
      {"Digit2", "2", "@"},
      {"Digit3", "3", "#"},
      {"Digit4", "4", "$"},
      {"Digit5", "5", "%"},
      {"Digit6", "6", "^"},
      {"Digit7", "7", "&"},
      {"Digit8", "8", "*"},
      {"Digit9", "9", "("},
      {"Digit0", "0", ")"},
      {"Minus", "-", "_"},
      {"Equal", "=", "+"},
      {"BracketLeft", "[", "{"},
      {"BracketRight", "]", "}"},
      {"Backslash", "\\", "|"},
      {"Semicolon", ";", ":"},
      {"Quote", "'", "\""},
      {"Comma", ",", "<"},
      {"Period", ".", ">"},
      {"Slash", "/", "?"},
      {"IntlBackslash", "\\", "|"},
      {"Space", " ", " "},
      // The keypad types its digits and operators, NumLock or not, Shift or not.
      {"Numpad0", "0", "0"},
      {"Numpad1", "1", "1"},
      {"Numpad2", "2", "2"},
      {"Numpad3", "3", "3"},
      {"Numpad4", "4", "4"},
      {"Numpad5", "5", "5"},
      {"Numpad6", "6", "6"},
      {"Numpad7", "7", "7"},
      {"Numpad8", "8", "8"},
      {"Numpad9", "9", "9"},
      {"NumpadDecimal", ".", "."},
      {"NumpadAdd", "+", "+"},
      {"NumpadSubtract", "-", "-"},
      {"NumpadMultiply", "*", "*"},
      {"NumpadDivide", "/", "/"},
  };
  for (char c = 'A'; c <= 'Z'; ++c) {
    keys.push_back({std::string("Key") + c, std::string(1, static_cast<char>(c - 'A' + 'a')),
                    std::string(1, c)});
  }
  return keys;
}

// The keys that type no text, by the keysym a client sees.
const std::pair<const char*, unsigned long> kNamedKeys[] = {
    {"Escape", XK_Escape},
    {"F1", XK_F1},
    {"F12", XK_F12},
    {"PrintScreen", XK_Print},
    {"ScrollLock", XK_Scroll_Lock},
    {"Pause", XK_Pause},
    {"Backspace", XK_BackSpace},
    {"Tab", XK_Tab},
    {"Enter", XK_Return},
    {"NumpadEnter", XK_Return},
    {"Insert", XK_Insert},
    {"Delete", XK_Delete},
    {"Home", XK_Home},
    {"End", XK_End},
    {"PageUp", XK_Prior},
    {"PageDown", XK_Next},
    {"ArrowUp", XK_Up},
    {"ArrowDown", XK_Down},
    {"ArrowLeft", XK_Left},
    {"ArrowRight", XK_Right},
    {"ContextMenu", XK_Menu},
    {"MetaLeft", XK_Super_L},
    {"MetaRight", XK_Super_L},
};

class TypingTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    x_ = quorin::testing::Xvfb::start({.width = 1280, .height = 720});
    ASSERT_TRUE(x_) << quorin::testing::Xvfb::last_error();
    x_->export_display();
    if (GetParam() != "us") {
      std::string out;
      ASSERT_EQ(x_->run_tool({"setxkbmap", GetParam()}, &out), std::optional<int>(0)) << out;
    }
    window_ = EventWindow::open();
    ASSERT_TRUE(window_);
    auto sink = platform::make_input_sink();
    ASSERT_TRUE(sink.ok()) << sink.error().display();
    sink_ = std::move(*sink);
  }

  // Presses and releases `code` through the input messages (with Shift as the
  // viewer's modifier bit); the events the client saw for it.
  std::vector<RecordedEvent> type(const std::string& code, bool shift) {
    const std::string modifiers = shift ? "2" : "0";
    for (const char* action : {"down", "up"}) {
      auto message = parse_input_message(R"({"kind":"key","code":")" + code + R"(","action":")" +
                                         action + R"(","modifiers":)" + modifiers + "}");
      EXPECT_TRUE(message.ok()) << code;
      if (!message.ok()) return {};
      auto r = dispatch_input(*sink_, *message, platform::MonitorRect{0, 0, 1280, 720});
      EXPECT_TRUE(r.ok()) << code << ": " << r.error().display();
    }
    const std::size_t count = shift ? 4 : 2;
    const auto all = window_->events(seen_ + count);
    std::vector<RecordedEvent> mine(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return mine;
  }

  // The key event (down, then up) among a typed key's events, Shift's left out.
  static std::vector<RecordedEvent> key_events(const std::vector<RecordedEvent>& events) {
    std::vector<RecordedEvent> out;
    for (const auto& e : events) {
      if (e.keysym != XK_Shift_L) out.push_back(e);
    }
    return out;
  }

  std::unique_ptr<quorin::testing::Xvfb> x_;
  std::unique_ptr<EventWindow> window_;
  std::unique_ptr<platform::InputSink> sink_;
  std::size_t seen_ = 0;
};

TEST_P(TypingTest, EveryKeyTypesItsUsCharacterWithAndWithoutShift) {
  if (GetParam() == "tr") {
    // The map is really another one: the key of the US 'i' types a dotless i.
    const auto syms = quorin::testing::keysyms_of(31);
    ASSERT_FALSE(syms.empty());
    ASSERT_EQ(syms.front(), static_cast<unsigned long>(XK_idotless));
  }
  for (const Typed& key : us_keyboard()) {
    for (const bool shift : {false, true}) {
      const auto events = key_events(type(key.code, shift));
      ASSERT_EQ(events.size(), 2u) << key.code << (shift ? " with Shift" : "");
      EXPECT_EQ(events[0].type, Type::KeyDown);
      EXPECT_EQ(events[0].text, shift ? key.shifted : key.base)
          << key.code << (shift ? " with Shift" : "") << " under " << GetParam();
      EXPECT_EQ((events[0].state & kShiftMask) != 0, shift) << key.code;
      EXPECT_EQ(events[1].type, Type::KeyUp);
      EXPECT_EQ(events[1].detail, events[0].detail) << key.code;  // the same key goes up
      if (GetParam() == "tr" && key.code == "Digit2" && shift) {
        // '@' is on no Shift level of the Turkish map: a spare code carries it.
        EXPECT_EQ(quorin::testing::keysyms_of(events[0].detail),
                  (std::vector<unsigned long>{XK_at, XK_at}));
      }
    }
  }
  for (const auto& [code, keysym] : kNamedKeys) {
    const auto events = key_events(type(code, false));
    ASSERT_EQ(events.size(), 2u) << code;
    EXPECT_EQ(events[0].typed_keysym, keysym) << code << " under " << GetParam();
  }
  // NumLock toggles; twice leaves the server as it was. The keypad keys typed
  // their digits above whatever its state.
  for (int i = 0; i < 2; ++i) {
    const auto events = key_events(type("NumLock", false));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].typed_keysym, static_cast<unsigned long>(XK_Num_Lock));
  }
  for (const auto& key : {std::string("Numpad7"), std::string("NumpadDecimal")}) {
    (void)key_events(type("NumLock", false));
    const auto events = key_events(type(key, false));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].text, key == "Numpad7" ? "7" : ".") << "with NumLock toggled";
    (void)key_events(type("NumLock", false));
  }
  EXPECT_TRUE(quorin::testing::keys_down().empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, TypingTest, ::testing::Values("us", "tr"),
                         [](const auto& info) { return info.param; });

TEST(TypingTableTest, CodesWithoutAKeyStayUnsupported) {
  for (const char* code : {"F13", "NumpadEqual", "NumpadComma", "IntlRo", "IntlYen", "Fn", "comma",
                           "Numpad10", "KeyAB", ""}) {
    auto r = key_for_code(code);
    ASSERT_FALSE(r.ok()) << code;
    EXPECT_EQ(r.error().display(), std::string("internal: unsupported key code: ") + code);
  }
}

}  // namespace
}  // namespace quorin::remote_control
