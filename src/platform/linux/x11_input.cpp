// Input injection on X11 through the XTEST extension: the events reach windows
// exactly as the local user's would. Every request is checked, so a refused
// event is reported instead of silently lost.
#include <fmt/format.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "platform/input.hpp"
#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_keymap.hpp"

namespace quorin::platform {
namespace {

// One message turns the wheel by at most this many notches: each notch is two
// events here, and a huge count would stall the session's event loop.
constexpr std::int32_t kMaxWheelNotches = 100;

std::uint8_t x_button(MouseButton button) {
  switch (button) {
    case MouseButton::Middle:
      return 2;
    case MouseButton::Right:
      return 3;
    case MouseButton::Back:
      return 8;
    case MouseButton::Forward:
      return 9;
    case MouseButton::Left:
      break;
  }
  return 1;
}

class X11InputSink final : public InputSink {
 public:
  static AgentResult<std::unique_ptr<InputSink>> open() {
    QUORIN_TRY_ASSIGN(auto conn, x11::Connection::open());
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn.get(), &xcb_test_id);
    if (ext == nullptr || ext->present == 0) {
      return fail(AgentError::internal("the X server has no XTEST extension"));
    }
    QUORIN_TRY_ASSIGN(auto keymap, x11::Keymap::load(conn));
    return std::unique_ptr<InputSink>(new X11InputSink(std::move(conn), std::move(keymap)));
  }

  ~X11InputSink() override {
    if (conn_.broken()) return;
    // A button left down would turn the local user's next move into a drag.
    for (auto it = held_buttons_.rbegin(); it != held_buttons_.rend(); ++it) {
      (void)fake(XCB_BUTTON_RELEASE, *it, 0, 0);
    }
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      (void)fake(XCB_KEY_RELEASE, it->code, 0, 0);
    }
    for (const xcb_keycode_t code : remapped_) (void)keymap_.assign(conn_, code, 0);
  }

  AgentResult<void> move_pointer(std::int32_t x, std::int32_t y) override {
    QUORIN_TRY_VOID(ready());
    const auto& screen = conn_.screen();
    const auto px =
        static_cast<std::int16_t>(std::clamp<std::int32_t>(x, 0, screen.width_in_pixels - 1));
    const auto py =
        static_cast<std::int16_t>(std::clamp<std::int32_t>(y, 0, screen.height_in_pixels - 1));
    return fake(XCB_MOTION_NOTIFY, 0, px, py);
  }

  AgentResult<void> mouse_button(MouseButton button, bool pressed) override {
    QUORIN_TRY_VOID(ready());
    const std::uint8_t number = x_button(button);
    QUORIN_TRY_VOID(fake(pressed ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, number, 0, 0));
    const auto held = std::find(held_buttons_.begin(), held_buttons_.end(), number);
    if (pressed && held == held_buttons_.end()) held_buttons_.push_back(number);
    if (!pressed && held != held_buttons_.end()) held_buttons_.erase(held);
    return {};
  }

  AgentResult<void> wheel(std::int32_t steps) override {
    QUORIN_TRY_VOID(ready());
    // Buttons 4 and 5 are the wheel's notches away from and towards the user.
    const std::uint8_t button = steps > 0 ? 5 : 4;
    const std::int32_t notches =
        std::min(std::abs(steps == INT32_MIN ? INT32_MAX : steps), kMaxWheelNotches);
    for (std::int32_t i = 0; i < notches; ++i) {
      QUORIN_TRY_VOID(fake(XCB_BUTTON_PRESS, button, 0, 0));
      QUORIN_TRY_VOID(fake(XCB_BUTTON_RELEASE, button, 0, 0));
    }
    return {};
  }

  AgentResult<void> key(const Key& key, bool pressed) override {
    QUORIN_TRY_VOID(ready());
    // A key of the typing block types its Shift character while our Shift is
    // down, found on the Shift level of the layout's keys.
    const bool shifted = std::holds_alternative<CharacterKey>(key) && shift_held();
    x11::Keysym keysym = 0;
    if (const auto* named = std::get_if<KeyName>(&key)) {
      keysym = x11::keysym_for(*named);
    } else if (const auto* typed = std::get_if<CharacterKey>(&key)) {
      keysym = x11::keysym_for_char(shifted ? typed->shifted : typed->base);
    } else {
      const char32_t c = std::get<char32_t>(key);
      if (c == U'\0') return {};
      keysym = c == U'\t'   ? x11::keysym_for(KeyName::Tab)
               : c == U'\n' ? x11::keysym_for(KeyName::Enter)
                            : x11::keysym_for_char(c);
    }
    auto held =
        std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.is(key, keysym); });
    if (!pressed) {
      if (held == held_.end()) {
        // Not pressed by us: release the layout's key anyway, as a stuck key
        // pressed before this sink existed would want.
        if (auto code = keymap_.find(keysym, shifted)) return fake(XCB_KEY_RELEASE, *code, 0, 0);
        return {};
      }
      const xcb_keycode_t code = held->code;
      QUORIN_TRY_VOID(fake(XCB_KEY_RELEASE, code, 0, 0));
      held_.erase(held);
      return {};
    }
    if (held != held_.end()) return fake(XCB_KEY_PRESS, held->code, 0, 0);  // auto-repeat
    QUORIN_TRY_ASSIGN(const xcb_keycode_t code, code_for(keysym, shifted));
    QUORIN_TRY_VOID(fake(XCB_KEY_PRESS, code, 0, 0));
    held_.push_back(Held{key, keysym, code});
    return {};
  }

 private:
  struct Held {
    Key key;
    x11::Keysym keysym;
    xcb_keycode_t code;
    // A typing-block key stays itself while Shift changes what it types; other
    // keys are the same key when they type the same keysym (Tab and '\t').
    bool is(const Key& other, x11::Keysym other_keysym) const {
      if (std::holds_alternative<CharacterKey>(key) ||
          std::holds_alternative<CharacterKey>(other)) {
        return key == other;
      }
      return keysym == other_keysym;
    }
  };

  bool shift_held() const {
    const x11::Keysym shift = x11::keysym_for(KeyName::Shift);
    return std::any_of(held_.begin(), held_.end(),
                       [&](const Held& h) { return h.keysym == shift; });
  }

  // The key code that types `keysym` (on its Shift level when `shifted`): the
  // layout's own, else a spare code given the keysym on both levels. A given
  // code keeps its keysym until the sink goes (a client may look the keysym of
  // an event up only after later events were sent); when no spare code is
  // left, the least recently used one is reused.
  AgentResult<xcb_keycode_t> code_for(x11::Keysym keysym, bool shifted) {
    if (auto code = keymap_.find(keysym, shifted)) {
      auto used = std::find(remapped_.begin(), remapped_.end(), *code);
      if (used != remapped_.end()) std::rotate(used, used + 1, remapped_.end());
      return *code;
    }
    std::vector<xcb_keycode_t> taken;
    for (const auto& h : held_) taken.push_back(h.code);
    std::optional<xcb_keycode_t> code = keymap_.spare(taken);
    auto reused = remapped_.end();
    if (!code) {
      reused = std::find_if(remapped_.begin(), remapped_.end(), [&](xcb_keycode_t c) {
        return std::find(taken.begin(), taken.end(), c) == taken.end();
      });
      if (reused == remapped_.end()) {
        return fail(AgentError::internal(
            fmt::format("no key types keysym 0x{:x} and no spare key code is left", keysym)));
      }
      code = *reused;
    }
    QUORIN_TRY_VOID(keymap_.assign(conn_, *code, keysym));
    if (reused != remapped_.end()) remapped_.erase(reused);
    remapped_.push_back(*code);
    return *code;
  }

  X11InputSink(x11::Connection conn, x11::Keymap keymap)
      : conn_(std::move(conn)), keymap_(std::move(keymap)) {}

  // Takes in the server's news: a keyboard map changed by someone else is
  // reloaded before it is used.
  AgentResult<void> ready() {
    if (conn_.broken()) return fail(AgentError::internal(conn_.broken_text()));
    bool reload = false;
    while (xcb_generic_event_t* raw = xcb_poll_for_event(conn_.get())) {
      x11::Reply<xcb_generic_event_t> event(raw);
      if ((event->response_type & 0x7f) == XCB_MAPPING_NOTIFY &&
          reinterpret_cast<xcb_mapping_notify_event_t*>(event.get())->request ==
              XCB_MAPPING_KEYBOARD) {
        reload = true;
      }
    }
    if (reload) {
      QUORIN_TRY_ASSIGN(auto keymap, x11::Keymap::load(conn_));
      keymap_ = std::move(keymap);
    }
    return {};
  }

  AgentResult<void> fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
    x11::ErrorPtr error(xcb_request_check(
        conn_.get(), xcb_test_fake_input_checked(conn_.get(), type, detail, XCB_CURRENT_TIME,
                                                 conn_.root(), x, y, 0)));
    if (error || conn_.broken()) {
      return fail(AgentError::internal(
          fmt::format("XTestFakeInput: {}", x11::describe_failure(conn_, error.get()))));
    }
    return {};
  }

  x11::Connection conn_;
  x11::Keymap keymap_;
  std::vector<Held> held_;
  std::vector<std::uint8_t> held_buttons_;  // X button numbers pressed and not released
  std::vector<xcb_keycode_t> remapped_;     // spare codes given a keysym, least recently used first
};

}  // namespace

AgentResult<std::unique_ptr<InputSink>> make_input_sink() { return X11InputSink::open(); }

}  // namespace quorin::platform
