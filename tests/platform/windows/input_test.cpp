#include "platform/windows/sendinput_sink.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/windows/win_util.hpp"

namespace quorin::platform::windows_impl {
namespace {

TEST(SendInputCoordinates, RoundToTheSamePixel) {
  struct Case {
    std::int64_t pixel, extent;
    std::int32_t absolute;
  };
  const Case cases[] = {
      {960, 1920, 32785},  {270, 1080, 16399},  {0, 1920, 0},
      {1919, 1920, 65535}, {1920, 1920, 65535}, {-5, 1920, 0},
      {0, 1, 0},           {0, 0, 0},           {1, 2, 65535},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absolute_coordinate(c.pixel, c.extent), c.absolute) << c.pixel << "/" << c.extent;
  }
}

TEST(SendInputKeys, NamedKeysAndButtons) {
  EXPECT_EQ(virtual_key_for(KeyName::F1), (VirtualKey{0x70, false}));
  EXPECT_EQ(virtual_key_for(KeyName::F12), (VirtualKey{0x7B, false}));
  EXPECT_EQ(virtual_key_for(KeyName::Enter), (VirtualKey{0x0D, false}));
  EXPECT_EQ(virtual_key_for(KeyName::Delete), (VirtualKey{0x2E, true}));
  EXPECT_EQ(virtual_key_for(KeyName::PageUp), (VirtualKey{0x21, true}));
  EXPECT_EQ(virtual_key_for(KeyName::ArrowRight), (VirtualKey{0x27, true}));
  EXPECT_EQ(virtual_key_for(KeyName::Meta), (VirtualKey{0x5B, false}));
  EXPECT_EQ(virtual_key_for(KeyName::CapsLock), (VirtualKey{0x14, false}));
  // The rest of a 104-key keyboard: its lock keys, Print Screen, Pause, the
  // menu key, and the keypad's digit and operator keys.
  const std::pair<KeyName, VirtualKey> more[] = {
      {KeyName::PrintScreen, {0x2C, true}},     {KeyName::ScrollLock, {0x91, false}},
      {KeyName::Pause, {0x13, false}},          {KeyName::ContextMenu, {0x5D, true}},
      {KeyName::NumLock, {0x90, true}},         {KeyName::Numpad0, {0x60, false}},
      {KeyName::Numpad5, {0x65, false}},        {KeyName::Numpad9, {0x69, false}},
      {KeyName::NumpadMultiply, {0x6A, false}}, {KeyName::NumpadAdd, {0x6B, false}},
      {KeyName::NumpadSubtract, {0x6D, false}}, {KeyName::NumpadDecimal, {0x6E, false}},
      {KeyName::NumpadDivide, {0x6F, true}},
  };
  for (const auto& [key, vk] : more) {
    EXPECT_EQ(virtual_key_for(key), vk) << static_cast<int>(key);
  }

  EXPECT_EQ(button_flags(MouseButton::Left), (ButtonFlags{0x0002, 0x0004, 0}));
  EXPECT_EQ(button_flags(MouseButton::Middle), (ButtonFlags{0x0020, 0x0040, 0}));
  EXPECT_EQ(button_flags(MouseButton::Right), (ButtonFlags{0x0008, 0x0010, 0}));
  EXPECT_EQ(button_flags(MouseButton::Back), (ButtonFlags{0x0080, 0x0100, 1}));
  EXPECT_EQ(button_flags(MouseButton::Forward), (ButtonFlags{0x0080, 0x0100, 2}));

  EXPECT_EQ(wheel_mouse_data(3), -360);
  EXPECT_EQ(wheel_mouse_data(-1), 120);
  EXPECT_EQ(wheel_mouse_data(0), 0);
  EXPECT_EQ(wheel_mouse_data(INT32_MAX), INT32_MIN);
  EXPECT_EQ(wheel_mouse_data(INT32_MIN), INT32_MAX);
}

TEST(SendInputKeys, ATypingBlockKeyUsesTheLayoutsKeyOnlyAtTheShiftStateHeld) {
  const struct {
    std::int16_t scanned;  // VkKeyScanW's answer
    bool shift_held;
    std::optional<std::uint16_t> vk;
  } cases[] = {
      {0x00BC, false, 0xBC},          // ',' on its key
      {0x01BC, true, 0xBC},           // '<' on the same key with Shift, Shift held
      {0x01BC, false, std::nullopt},  // needs Shift the sink does not hold
      {0x00BC, true, std::nullopt},   // needs no Shift, the sink holds it
      {0x0651, false, std::nullopt},  // Control + Alt ('@' on a German layout)
      {0x0241, false, std::nullopt},  // Control
      {-1, false, std::nullopt},      // no key at all
      {-1, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layout_key_for(c.scanned, c.shift_held), c.vk) << c.scanned << " " << c.shift_held;
  }
}

// Waits until `done` holds: injected input reaches the desktop asynchronously.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(SendInputSink, MovesThePointerOntoTheExactPixel) {
  auto sink = make_input_sink();
  ASSERT_TRUE(sink.ok());
  const int w = ::GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int h = ::GetSystemMetrics(SM_CYVIRTUALSCREEN);
  const int left = ::GetSystemMetrics(SM_XVIRTUALSCREEN);
  const int top = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
  ASSERT_GT(w, 1);
  const POINT targets[] = {{left + 100, top + 200},
                           {left, top},
                           {left + w - 1, top + h - 1},
                           {left + w / 2, top + h / 3}};
  for (const POINT& p : targets) {
    ASSERT_TRUE((*sink)->move_pointer(p.x, p.y).ok());
    POINT at{};
    EXPECT_TRUE(eventually([&] { return ::GetCursorPos(&at) && at.x == p.x && at.y == p.y; }))
        << "wanted " << p.x << "," << p.y << " got " << at.x << "," << at.y;
  }
}

bool key_down(int vk) { return (::GetAsyncKeyState(vk) & 0x8000) != 0; }

// Records the keyboard and mouse events that reach the desktop's low-level
// hooks, as every program's input does: what the system made of our events.
class HookRecorder {
 public:
  struct Event {
    bool keyboard = false;
    DWORD code = 0;  // vkCode, or the mouse message (WM_MOUSEWHEEL, ...)
    DWORD scan = 0;
    DWORD flags = 0;
    DWORD mouse_data = 0;
    ULONG_PTR extra = 0;
  };

  HookRecorder() {
    thread_ = std::thread([this] { run(); });
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HookRecorder() {
    ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  bool installed() const { return installed_; }

  // Waits until `count` events have arrived; returns what arrived.
  std::vector<Event> wait_for(std::size_t count) {
    eventually([&] {
      std::lock_guard lock(mutex_);
      return events_.size() >= count;
    });
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  static LRESULT CALLBACK on_key(int code, WPARAM w, LPARAM l) {
    if (code == HC_ACTION) {
      const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(l);
      current_->add({true, k->vkCode, k->scanCode, k->flags, 0, k->dwExtraInfo});
    }
    return ::CallNextHookEx(nullptr, code, w, l);
  }
  static LRESULT CALLBACK on_mouse(int code, WPARAM w, LPARAM l) {
    if (code == HC_ACTION && w != WM_MOUSEMOVE) {
      const auto* m = reinterpret_cast<const MSLLHOOKSTRUCT*>(l);
      current_->add({false, static_cast<DWORD>(w), 0, m->flags, m->mouseData, m->dwExtraInfo});
    }
    return ::CallNextHookEx(nullptr, code, w, l);
  }
  void add(Event e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
  }
  void run() {
    current_ = this;
    thread_id_ = ::GetCurrentThreadId();
    MSG msg;
    ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // creates the message queue
    HHOOK keys = ::SetWindowsHookExW(WH_KEYBOARD_LL, &on_key, ::GetModuleHandleW(nullptr), 0);
    HHOOK mouse = ::SetWindowsHookExW(WH_MOUSE_LL, &on_mouse, ::GetModuleHandleW(nullptr), 0);
    installed_ = keys != nullptr && mouse != nullptr;
    ready_ = true;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
    if (keys != nullptr) ::UnhookWindowsHookEx(keys);
    if (mouse != nullptr) ::UnhookWindowsHookEx(mouse);
  }

  static inline HookRecorder* current_ = nullptr;
  std::thread thread_;
  std::atomic<DWORD> thread_id_{0};
  std::atomic<bool> ready_{false};
  std::atomic<bool> installed_{false};
  std::mutex mutex_;
  std::vector<Event> events_;
};

TEST(SendInputSink, HeldKeysAreReleasedWithTheSink) {
  {
    auto sink = make_input_sink();
    ASSERT_TRUE(sink.ok());
    ASSERT_TRUE((*sink)->key(KeyName::Shift, true).ok());
    EXPECT_TRUE(eventually([] { return key_down(VK_SHIFT); }));
    ASSERT_TRUE((*sink)->key(KeyName::Control, true).ok());
    ASSERT_TRUE((*sink)->key(KeyName::Control, false).ok());
    EXPECT_TRUE(eventually([] { return !key_down(VK_CONTROL); }));
    EXPECT_TRUE(key_down(VK_SHIFT));
  }
  EXPECT_TRUE(eventually([] { return !key_down(VK_SHIFT); }));
}

TEST(SendInputSink, EventsCarryTheirCodesFlagsAndMark) {
  HookRecorder hooks;
  ASSERT_TRUE(hooks.installed());
  auto sink = make_input_sink();
  ASSERT_TRUE(sink.ok());

  // A character key goes in by its scan code, a named key by its virtual key.
  const UINT scan_c = ::MapVirtualKeyW(::VkKeyScanW(L'c') & 0xFF, MAPVK_VK_TO_VSC);
  ASSERT_TRUE((*sink)->key(char32_t{U'c'}, true).ok());
  ASSERT_TRUE((*sink)->key(char32_t{U'c'}, false).ok());
  ASSERT_TRUE((*sink)->key(KeyName::Delete, true).ok());
  ASSERT_TRUE((*sink)->key(KeyName::Delete, false).ok());
  // NUL injects nothing; a line feed is the Enter key.
  ASSERT_TRUE((*sink)->key(char32_t{0}, true).ok());
  ASSERT_TRUE((*sink)->key(char32_t{U'\n'}, true).ok());
  ASSERT_TRUE((*sink)->key(char32_t{U'\n'}, false).ok());
  auto keys = hooks.wait_for(6);
  ASSERT_EQ(keys.size(), 6u);
  for (const auto& e : keys) {
    EXPECT_TRUE(e.keyboard);
    EXPECT_EQ(e.extra, kInjectedExtraInfo);
    EXPECT_NE(e.flags & LLKHF_INJECTED, 0u);
  }
  EXPECT_EQ(keys[0].scan, scan_c);
  EXPECT_EQ(keys[0].flags & LLKHF_UP, 0u);
  EXPECT_EQ(keys[1].scan, scan_c);
  EXPECT_NE(keys[1].flags & LLKHF_UP, 0u);
  EXPECT_EQ(keys[2].code, static_cast<DWORD>(VK_DELETE));
  EXPECT_NE(keys[2].flags & LLKHF_EXTENDED, 0u);
  EXPECT_NE(keys[3].flags & LLKHF_UP, 0u);
  EXPECT_EQ(keys[4].code, static_cast<DWORD>(VK_RETURN));
  EXPECT_EQ(keys[4].flags & LLKHF_EXTENDED, 0u);

  // Buttons and the wheel.
  ASSERT_TRUE((*sink)->mouse_button(MouseButton::Right, true).ok());
  ASSERT_TRUE((*sink)->mouse_button(MouseButton::Right, false).ok());
  ASSERT_TRUE((*sink)->mouse_button(MouseButton::Forward, true).ok());
  ASSERT_TRUE((*sink)->mouse_button(MouseButton::Forward, false).ok());
  ASSERT_TRUE((*sink)->wheel(3).ok());
  auto mouse = hooks.wait_for(5);
  ASSERT_EQ(mouse.size(), 5u);
  EXPECT_EQ(mouse[0].code, static_cast<DWORD>(WM_RBUTTONDOWN));
  EXPECT_EQ(mouse[1].code, static_cast<DWORD>(WM_RBUTTONUP));
  EXPECT_EQ(mouse[2].code, static_cast<DWORD>(WM_XBUTTONDOWN));
  EXPECT_EQ(HIWORD(mouse[2].mouse_data), XBUTTON2);
  EXPECT_EQ(mouse[3].code, static_cast<DWORD>(WM_XBUTTONUP));
  EXPECT_EQ(mouse[4].code, static_cast<DWORD>(WM_MOUSEWHEEL));
  EXPECT_EQ(static_cast<short>(HIWORD(mouse[4].mouse_data)), -360);
  for (const auto& e : mouse) EXPECT_EQ(e.extra, kInjectedExtraInfo);
}

TEST(SendInputSink, HeldButtonsAreReleasedWithTheSink) {
  HookRecorder hooks;
  ASSERT_TRUE(hooks.installed());
  {
    auto sink = make_input_sink();
    ASSERT_TRUE(sink.ok());
    ASSERT_TRUE((*sink)->mouse_button(MouseButton::Left, true).ok());
    ASSERT_TRUE((*sink)->mouse_button(MouseButton::Back, true).ok());
    ASSERT_TRUE((*sink)->mouse_button(MouseButton::Right, true).ok());
    ASSERT_TRUE((*sink)->mouse_button(MouseButton::Right, false).ok());  // not held any more
    ASSERT_EQ(hooks.wait_for(4).size(), 4u);
    EXPECT_TRUE(key_down(VK_LBUTTON));
  }
  // The rest goes up with the sink, the last pressed first.
  auto released = hooks.wait_for(2);
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0].code, static_cast<DWORD>(WM_XBUTTONUP));
  EXPECT_EQ(HIWORD(released[0].mouse_data), XBUTTON1);
  EXPECT_EQ(released[1].code, static_cast<DWORD>(WM_LBUTTONUP));
  for (const auto& e : released) EXPECT_EQ(e.extra, kInjectedExtraInfo);
  EXPECT_TRUE(eventually([] { return !key_down(VK_LBUTTON); }));
  EXPECT_TRUE(hooks.wait_for(1).empty());  // nothing else
}

bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A key release as the low-level hook sees it. Wine reports the release of a
// Unicode event (VK_PACKET) without LLKHF_UP; the event itself still arrives.
bool is_release(const HookRecorder::Event& e) {
  if ((e.flags & LLKHF_UP) != 0) return true;
  if (e.code == VK_PACKET && running_under_wine()) {
    std::printf("note: Wine reports a Unicode key release without LLKHF_UP\n");
    return true;
  }
  return false;
}

std::string describe(const std::vector<HookRecorder::Event>& events) {
  std::string out;
  for (const auto& e : events) {
    out += "{vk " + std::to_string(e.code) + " scan " + std::to_string(e.scan) +
           ((e.flags & LLKHF_UP) != 0 ? " up} " : " down} ");
  }
  return out;
}

// What this desktop's layout makes of a typing-block key at a Shift state: the
// scan code of the key that types the character there, else the character as
// a Unicode event (VK_PACKET with the character as its scan code).
std::pair<DWORD, DWORD> expected_key_event(wchar_t ch, bool shift_held) {
  if (const auto vk = layout_key_for(::VkKeyScanW(ch), shift_held)) {
    return {*vk, ::MapVirtualKeyW(*vk, MAPVK_VK_TO_VSC)};
  }
  return {VK_PACKET, static_cast<DWORD>(ch)};
}

TEST(SendInputSink, TypingBlockAndKeypadKeys) {
  HookRecorder hooks;
  ASSERT_TRUE(hooks.installed());
  auto sink = make_input_sink();
  ASSERT_TRUE(sink.ok());
  const Key comma = CharacterKey{U',', U'<'};
  // ',' without Shift, '<' with Shift held, each released as it was pressed
  // even when Shift went up in between.
  ASSERT_TRUE((*sink)->key(comma, true).ok());
  ASSERT_TRUE((*sink)->key(comma, false).ok());
  ASSERT_TRUE((*sink)->key(KeyName::Shift, true).ok());
  ASSERT_TRUE((*sink)->key(comma, true).ok());
  ASSERT_TRUE((*sink)->key(KeyName::Shift, false).ok());
  ASSERT_TRUE((*sink)->key(comma, false).ok());
  auto keys = hooks.wait_for(6);
  ASSERT_EQ(keys.size(), 6u) << describe(keys);
  const auto plain = expected_key_event(L',', false);
  const auto shifted = expected_key_event(L'<', true);
  EXPECT_EQ(plain.first, static_cast<DWORD>(VK_OEM_COMMA));  // the US layout's own key
  EXPECT_EQ(keys[0].scan, plain.second) << describe(keys);
  EXPECT_EQ(keys[1].scan, plain.second) << describe(keys);
  EXPECT_NE(keys[1].flags & LLKHF_UP, 0u) << describe(keys);
  EXPECT_EQ(keys[2].code, static_cast<DWORD>(VK_SHIFT)) << describe(keys);
  EXPECT_EQ(keys[3].scan, shifted.second) << describe(keys);
  EXPECT_EQ(keys[3].flags & LLKHF_UP, 0u) << describe(keys);
  EXPECT_NE(keys[4].flags & LLKHF_UP, 0u) << describe(keys);  // Shift
  EXPECT_EQ(keys[5].scan, shifted.second) << describe(keys);
  EXPECT_TRUE(is_release(keys[5])) << describe(keys);

  // A character whose key needs the other Shift state goes in as a Unicode
  // event, which types it whatever Shift does.
  const Key needs_shift = CharacterKey{U'?', U'/'};
  ASSERT_TRUE((*sink)->key(needs_shift, true).ok());
  ASSERT_TRUE((*sink)->key(needs_shift, false).ok());
  auto unicode = hooks.wait_for(2);
  ASSERT_EQ(unicode.size(), 2u) << describe(unicode);
  EXPECT_EQ(unicode[0].code, static_cast<DWORD>(VK_PACKET)) << describe(unicode);
  EXPECT_EQ(unicode[0].scan, static_cast<DWORD>(U'?')) << describe(unicode);
  EXPECT_EQ(unicode[1].code, static_cast<DWORD>(VK_PACKET)) << describe(unicode);
  EXPECT_EQ(unicode[1].scan, static_cast<DWORD>(U'?')) << describe(unicode);
  EXPECT_TRUE(is_release(unicode[1])) << describe(unicode);

  // Keypad digits and operators are the keypad's own virtual keys.
  for (const auto& [key, vk] :
       {std::pair{KeyName::Numpad7, VK_NUMPAD7}, std::pair{KeyName::NumpadDivide, VK_DIVIDE}}) {
    ASSERT_TRUE((*sink)->key(key, true).ok());
    ASSERT_TRUE((*sink)->key(key, false).ok());
    auto pad = hooks.wait_for(2);
    ASSERT_EQ(pad.size(), 2u) << describe(pad);
    EXPECT_EQ(pad[0].code, static_cast<DWORD>(vk)) << describe(pad);
  }
  EXPECT_FALSE(key_down(VK_SHIFT));
}

}  // namespace
}  // namespace quorin::platform::windows_impl
