// Another X client for the desktop tests, written with plain Xlib so that it
// shares no code with what it checks: a window that records input events, a
// pointer query, and a second program's side of the clipboard.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorin::testing {

struct RecordedEvent {
  enum class Type { ButtonDown, ButtonUp, KeyDown, KeyUp } type;
  unsigned detail = 0;       // button number or key code
  unsigned long keysym = 0;  // keys: the keysym of the event (no modifier), after map updates
  // Keys: what a client types for the event with its modifier state
  // (XLookupString): the keysym and its Latin-1 text.
  unsigned long typed_keysym = 0;
  std::string text;
  unsigned state = 0;  // modifier mask at the event
  int x = 0;           // root coordinates
  int y = 0;
};

// A mapped, borderless, override-redirect window covering the whole screen
// that records button and key events.
class EventWindow {
 public:
  static std::unique_ptr<EventWindow> open();  // uses DISPLAY
  ~EventWindow();

  // Every event recorded so far plus those arriving within `settle` (the wait
  // ends early once `until` events are there).
  std::vector<RecordedEvent> events(
      std::size_t until, std::chrono::milliseconds settle = std::chrono::milliseconds(1500));

 private:
  EventWindow() = default;
  void* display_ = nullptr;
  unsigned long window_ = 0;
  std::vector<RecordedEvent> seen_;
};

// The pointer's root position.
std::optional<std::pair<int, int>> query_pointer();
// The keysyms of a key code (first group), as another client would see them now.
std::vector<unsigned long> keysyms_of(unsigned keycode);
// The key codes that are down now.
std::vector<unsigned> keys_down();

// The other program's side of the clipboard.
class ForeignClipboard {
 public:
  enum class Behaviour {
    ServeText,    // answers UTF8_STRING, STRING and TARGETS with `text`
    ServeImage,   // offers only image/png
    ServeIncr,    // sends `text` through an incremental (INCR) transfer in small pieces
    NeverAnswer,  // owns the selection and ignores requests
  };
  // Takes the CLIPBOARD selection and serves it from a thread until destroyed.
  static std::unique_ptr<ForeignClipboard> own(Behaviour behaviour, std::string text = {});
  ~ForeignClipboard();
  // True while this client still owns the selection (no one copied since).
  bool still_owner() const;

  // Converts the CLIPBOARD selection to `target` as a pasting program does: the
  // property's type name and bytes, or nullopt when refused or not answered in 2 s.
  struct Pasted {
    std::string type;
    std::string bytes;
  };
  static std::optional<Pasted> paste(const std::string& target = "UTF8_STRING");

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorin::testing
