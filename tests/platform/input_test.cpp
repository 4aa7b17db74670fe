// The XTest input sink under a private Xvfb, watched by another X client: a
// window that records what arrives and the server's own pointer and key state.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/input.hpp"
#include "support/xvfb.hpp"
#include "x11_test_client.hpp"

namespace quorin::platform {
namespace {

using testing::EventWindow;
using testing::RecordedEvent;
using testing::Xvfb;
using Type = RecordedEvent::Type;

// Core modifier state bits (X.h's ShiftMask and ControlMask).
constexpr unsigned kShiftMask = 1u << 0;
// Bit 1, between the two, is Caps Lock, so Control is 4 and not 2.
constexpr unsigned kControlMask = 1u << 2;

// Gives each test its own 1280x720 server, a window that records what arrives, and a sink that
// sends the input. The display must be exported before the window and the sink are made, and the
// window is opened first so that it is there before anything is sent.
class InputSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = Xvfb::start({.width = 1280, .height = 720});
    ASSERT_TRUE(x_) << Xvfb::last_error();
    x_->export_display();
    window_ = EventWindow::open();
    ASSERT_TRUE(window_);
    auto sink = make_input_sink();
    ASSERT_TRUE(sink.ok()) << sink.error().display();
    sink_ = std::move(*sink);
  }

  // The order of these members matters: they are destroyed from the last to the first, so the sink
  // can still release held keys while the window and the server exist.
  std::unique_ptr<Xvfb> x_;
  std::unique_ptr<EventWindow> window_;
  std::unique_ptr<InputSink> sink_;
};

TEST_F(InputSinkTest, PointerMovesToTheGivenPixelAndIsClampedToTheScreen) {
  // The last pixel of a 1280x720 screen is (1279, 719). In the final case 5000 is cut to 1279 and
  // -3 is raised to 0, each axis on its own.
  const struct {
    int x, y, want_x, want_y;
  } cases[] = {{960, 270, 960, 270}, {0, 0, 0, 0}, {1279, 719, 1279, 719}, {5000, -3, 1279, 0}};
  for (const auto& c : cases) {
    ASSERT_TRUE(sink_->move_pointer(c.x, c.y).ok());
    EXPECT_EQ(testing::query_pointer(), std::make_pair(c.want_x, c.want_y)) << c.x << "," << c.y;
  }
}

TEST_F(InputSinkTest, ButtonsArriveAsTheirXButtonsWhereThePointerIs) {
  // Back and Forward are 8 and 9 because X uses buttons 4 to 7 for scrolling.
  const std::pair<MouseButton, unsigned> buttons[] = {{MouseButton::Left, 1},
                                                      {MouseButton::Middle, 2},
                                                      {MouseButton::Right, 3},
                                                      {MouseButton::Back, 8},
                                                      {MouseButton::Forward, 9}};
  ASSERT_TRUE(sink_->move_pointer(100, 200).ok());
  for (const auto& [button, number] : buttons) {
    ASSERT_TRUE(sink_->mouse_button(button, true).ok());
    ASSERT_TRUE(sink_->mouse_button(button, false).ok());
  }
  // Five buttons with a press and a release each make 10 events, button i at 2i and 2i + 1. Right,
  // at i = 2, is therefore events 4 and 5 with detail 3.
  const auto events = window_->events(10);
  ASSERT_EQ(events.size(), 10u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(events[2 * i].type, Type::ButtonDown);
    EXPECT_EQ(events[2 * i + 1].type, Type::ButtonUp);
    EXPECT_EQ(events[2 * i].detail, buttons[i].second);
    EXPECT_EQ(events[2 * i + 1].detail, buttons[i].second);
    EXPECT_EQ(events[2 * i].x, 100);
    EXPECT_EQ(events[2 * i].y, 200);
  }
}

TEST_F(InputSinkTest, WheelTurnsAreNotchesOfButtonsFourAndFive) {
  ASSERT_TRUE(sink_->wheel(3).ok());   // towards the user: down
  ASSERT_TRUE(sink_->wheel(-2).ok());  // away: up
  ASSERT_TRUE(sink_->wheel(0).ok());
  // Three notches down and two up make 5 presses and 5 releases, and the zero turn adds none.
  // Asking for 100 lets surplus events show up instead of being left unread. The first six events
  // are button 5, the last four button 4.
  const auto events = window_->events(100, std::chrono::milliseconds(800));
  ASSERT_EQ(events.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(events[i].detail, i < 6 ? 5u : 4u) << i;
    EXPECT_EQ(events[i].type, i % 2 == 0 ? Type::ButtonDown : Type::ButtonUp);
  }
}

TEST_F(InputSinkTest, AHugeWheelTurnIsCappedInsteadOfFloodingTheServer) {
  ASSERT_TRUE(sink_->wheel(2'000'000'000).ok());
  const auto events = window_->events(1000, std::chrono::milliseconds(800));
  // 200 events are 100 notches, each a press and a release; the request for 1000 leaves room to
  // see any excess.
  EXPECT_EQ(events.size(), 200u);
}

TEST_F(InputSinkTest, NamedKeysArriveWithTheirKeysyms) {
  // Keypad names must give the keypad's own keysyms, so Numpad5 is XK_KP_5 and not XK_5. XK_Prior
  // and XK_Next are X's names for Page Up and Page Down.
  const std::pair<KeyName, unsigned long> keys[] = {
      {KeyName::PrintScreen, XK_Print},
      {KeyName::ScrollLock, XK_Scroll_Lock},
      {KeyName::Pause, XK_Pause},
      {KeyName::ContextMenu, XK_Menu},
      {KeyName::NumpadAdd, XK_KP_Add},
      {KeyName::NumpadSubtract, XK_KP_Subtract},
      {KeyName::NumpadMultiply, XK_KP_Multiply},
      {KeyName::NumpadDivide, XK_KP_Divide},
      {KeyName::NumpadDecimal, XK_KP_Decimal},
      {KeyName::Numpad0, XK_KP_0},
      {KeyName::Numpad5, XK_KP_5},
      {KeyName::Numpad9, XK_KP_9},
      {KeyName::Enter, XK_Return},
      {KeyName::Escape, XK_Escape},
      {KeyName::Tab, XK_Tab},
      {KeyName::Backspace, XK_BackSpace},
      {KeyName::Space, XK_space},
      {KeyName::Delete, XK_Delete},
      {KeyName::Insert, XK_Insert},
      {KeyName::Home, XK_Home},
      {KeyName::End, XK_End},
      {KeyName::PageUp, XK_Prior},
      {KeyName::PageDown, XK_Next},
      {KeyName::ArrowUp, XK_Up},
      {KeyName::ArrowDown, XK_Down},
      {KeyName::ArrowLeft, XK_Left},
      {KeyName::ArrowRight, XK_Right},
      {KeyName::Shift, XK_Shift_L},
      {KeyName::Control, XK_Control_L},
      {KeyName::Alt, XK_Alt_L},
      {KeyName::Meta, XK_Super_L},
      {KeyName::F1, XK_F1},
      {KeyName::F12, XK_F12},
  };
  for (const auto& [key, keysym] : keys) {
    // Each key goes up before the next goes down, so Shift, Control, Alt and Meta do not change
    // the keys after them.
    ASSERT_TRUE(sink_->key(key, true).ok());
    ASSERT_TRUE(sink_->key(key, false).ok());
  }
  const auto events = window_->events(2 * std::size(keys));
  ASSERT_EQ(events.size(), 2 * std::size(keys));
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    EXPECT_EQ(events[2 * i].type, Type::KeyDown);
    EXPECT_EQ(events[2 * i].keysym, keys[i].second) << i;
    EXPECT_EQ(events[2 * i + 1].type, Type::KeyUp);
    EXPECT_EQ(events[2 * i + 1].keysym, keys[i].second) << i;
  }
  // The events show what the window received; this asks the server itself whether a key is still
  // down.
  EXPECT_TRUE(testing::keys_down().empty());
}

TEST_F(InputSinkTest, CharactersArriveAsThemselvesEvenWhenTheLayoutLacksThem) {
  // On the layout ('c', '7'), only on a shifted level ('A', '!'), and nowhere (é, €, ✓).
  const std::pair<char32_t, unsigned long> chars[] = {
      {U'c', XK_c},      {U'7', XK_7},      {U'A', XK_A},     {U'!', XK_exclam},
      {U'é', XK_eacute}, {U'€', 0x10020ac}, {U'✓', 0x1002713}};
  // Latin-1 characters have their code point as keysym, others 0x1000000 plus the code point:
  // U+2713 gives 0x1002713.
  for (const auto& [c, keysym] : chars) {
    ASSERT_TRUE(sink_->key(Key(c), true).ok());
    ASSERT_TRUE(sink_->key(Key(c), false).ok());
  }
  const auto events = window_->events(2 * std::size(chars));
  ASSERT_EQ(events.size(), 2 * std::size(chars));
  for (std::size_t i = 0; i < std::size(chars); ++i) {
    EXPECT_EQ(events[2 * i].keysym, chars[i].second) << i;
    // 'A' and '!' must arrive without Shift in the state. A Shift pressed around them would also
    // add events and break the count of 14 above.
    EXPECT_EQ(events[2 * i].state & kShiftMask, 0u) << i;
  }
}

TEST_F(InputSinkTest, TabLineFeedAndNulCharacters) {
  for (const char32_t c : {U'\t', U'\n', U'\0'}) {  // NUL types nothing
    ASSERT_TRUE(sink_->key(Key(c), true).ok());
    ASSERT_TRUE(sink_->key(Key(c), false).ok());
  }
  // Tab and Return give two events each. Asking for a fifth makes one caused by NUL visible,
  // though both NUL calls must still succeed.
  const auto events = window_->events(5, std::chrono::milliseconds(800));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].keysym, XK_Tab);
  EXPECT_EQ(events[2].keysym, XK_Return);
}

TEST_F(InputSinkTest, ModifierHeldByTheSinkAppliesToTheNextKey) {
  ASSERT_TRUE(sink_->key(KeyName::Control, true).ok());
  ASSERT_TRUE(sink_->key(Key(U'c'), true).ok());
  ASSERT_TRUE(sink_->key(Key(U'c'), false).ok());
  ASSERT_TRUE(sink_->key(KeyName::Control, false).ok());
  // The order is Control down, c down, c up, Control up. An event's state is that from just before
  // it, so Control shows first on the c press at index 1, not on its own press.
  const auto events = window_->events(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].keysym, XK_c);
  EXPECT_NE(events[1].state & kControlMask, 0u);
}

TEST_F(InputSinkTest, KeysStillHeldAreReleasedWhenTheSinkGoes) {
  ASSERT_TRUE(sink_->key(KeyName::Shift, true).ok());
  ASSERT_TRUE(sink_->key(Key(U'é'), true).ok());
  EXPECT_EQ(testing::keys_down().size(), 2u);
  // Destroying the sink must have released the keys by the time it returns, as the server is asked
  // right after. They go up in reverse order, é first and Shift last.
  sink_.reset();
  EXPECT_TRUE(testing::keys_down().empty());
  const auto events = window_->events(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].type, Type::KeyUp);
  EXPECT_EQ(events[3].type, Type::KeyUp);
  EXPECT_EQ(events[3].keysym, XK_Shift_L);
}

TEST_F(InputSinkTest, ButtonsStillHeldAreReleasedWhenTheSinkGoes) {
  ASSERT_TRUE(sink_->move_pointer(300, 400).ok());
  ASSERT_TRUE(sink_->mouse_button(MouseButton::Left, true).ok());
  ASSERT_TRUE(sink_->mouse_button(MouseButton::Right, true).ok());
  ASSERT_TRUE(sink_->mouse_button(MouseButton::Right, false).ok());  // released: not again
  ASSERT_TRUE(sink_->mouse_button(MouseButton::Middle, true).ok());
  ASSERT_TRUE(sink_->key(KeyName::Shift, true).ok());
  sink_.reset();
  // Five events were sent before the reset: Left down, Right down, Right up, Middle down, Shift
  // down. The three releases are then events 5 to 7, and asking for nine would reveal a second
  // release of Right.
  const auto events = window_->events(9, std::chrono::milliseconds(800));
  ASSERT_EQ(events.size(), 8u);  // nothing more than these
  // After what was sent: the middle, then the left button go up, then Shift.
  EXPECT_EQ(events[5].type, Type::ButtonUp);
  EXPECT_EQ(events[5].detail, 2u);
  EXPECT_EQ(events[6].type, Type::ButtonUp);
  EXPECT_EQ(events[6].detail, 1u);
  EXPECT_EQ(events[6].x, 300);
  EXPECT_EQ(events[6].y, 400);
  EXPECT_EQ(events[7].type, Type::KeyUp);
  EXPECT_EQ(events[7].keysym, XK_Shift_L);
  EXPECT_TRUE(testing::keys_down().empty());
}

TEST_F(InputSinkTest, TypingBlockKeysFollowTheSinksShiftAndGoUpAsTheyWentDown) {
  // The first character is typed without Shift, the second with it; the sink picks by the Shift it
  // holds itself.
  const Key comma = CharacterKey{U',', U'<'};
  ASSERT_TRUE(sink_->key(comma, true).ok());
  ASSERT_TRUE(sink_->key(comma, false).ok());
  ASSERT_TRUE(sink_->key(KeyName::Shift, true).ok());
  ASSERT_TRUE(sink_->key(comma, true).ok());
  // With Shift already up the same key would now mean ','. The release must still go to the key
  // code that was pressed for '<', or that key would stay down.
  ASSERT_TRUE(sink_->key(KeyName::Shift, false).ok());  // Shift up before the key
  ASSERT_TRUE(sink_->key(comma, false).ok());
  // A character the layout has only without Shift, asked for with Shift held,
  // comes through a spare code that types it on both levels.
  const Key unshifted_only = CharacterKey{U'x', U'ç'};
  ASSERT_TRUE(sink_->key(KeyName::Shift, true).ok());
  ASSERT_TRUE(sink_->key(unshifted_only, true).ok());
  ASSERT_TRUE(sink_->key(unshifted_only, false).ok());
  ASSERT_TRUE(sink_->key(KeyName::Shift, false).ok());
  // Comma down and up are events 0 and 1, Shift down 2, '<' down 3, Shift up 4, its key up 5,
  // Shift down 6, ç down and up 7 and 8, Shift up 9. Exactly ten means that the sink adds no Shift
  // events of its own around ç.
  const auto events = window_->events(10);
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(events[0].text, ",");
  EXPECT_EQ(events[3].text, "<");
  EXPECT_EQ(events[5].type, Type::KeyUp);
  EXPECT_EQ(events[5].detail, events[3].detail);  // the key that went down goes up
  EXPECT_EQ(events[7].typed_keysym, static_cast<unsigned long>(XK_ccedilla));
  EXPECT_NE(events[7].state & kShiftMask, 0u);
  EXPECT_TRUE(testing::keys_down().empty());
}

TEST_F(InputSinkTest, SpareKeyCodesGoBackToTheLayoutWhenTheSinkGoes) {
  // The key is left down on purpose, so the reset has both to release it and to give its code
  // back.
  ASSERT_TRUE(sink_->key(Key(U'✓'), true).ok());
  const auto events = window_->events(1);
  ASSERT_EQ(events.size(), 1u);
  const unsigned code = events[0].detail;
  EXPECT_EQ(testing::keysyms_of(code).front(), 0x1002713u);
  sink_.reset();
  // Keysym 0 is X's NoSymbol; every level of the code must be empty again, not just the first.
  for (const unsigned long keysym : testing::keysyms_of(code)) EXPECT_EQ(keysym, 0u);
}

// X key codes run from 8 to 255, at most 248 for the whole keyboard, so 300 characters cannot each
// keep one. A sink that never took codes back would run out and fail in the loop.
TEST_F(InputSinkTest, ManyDifferentCharactersReuseSpareKeyCodes) {
  // More distinct characters than a keymap has spare codes.
  for (char32_t c = 0x4e00; c < 0x4e00 + 300; ++c) {
    ASSERT_TRUE(sink_->key(Key(c), true).ok()) << static_cast<unsigned>(c);
    ASSERT_TRUE(sink_->key(Key(c), false).ok());
  }
  // 300 presses and releases make 600 events. Only their number and the last type are checked, not
  // which character each one carried.
  const auto events = window_->events(600, std::chrono::seconds(5));
  ASSERT_EQ(events.size(), 600u);
  EXPECT_EQ(events.back().type, Type::KeyUp);
}

// This stands outside the fixture because SetUp there requires a working sink.
TEST(InputSinkWithoutDisplayTest, MakingItFailsWithAnInternalError) {
  ::setenv("DISPLAY", ":9998", 1);
  auto sink = make_input_sink();
  ASSERT_FALSE(sink.ok());
  EXPECT_EQ(sink.error().kind(), AgentError::Kind::Internal);
}

}  // namespace
}  // namespace quorin::platform
