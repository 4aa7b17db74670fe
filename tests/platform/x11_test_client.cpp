/*
 * Watches and serves an X server's clients through connections of its own. An input window
 * collects button and key events in a list that grows for the life of the object, while the
 * pointer, keyboard and paste helpers open a display, ask one question and close it again. The
 * clipboard owner takes the selection on the calling thread, then leaves its display to a serving
 * thread until a quit message from a second connection ends the loop. Recording, pasting and
 * piecewise sending wait against a steady-clock deadline through one shared helper.
 */
#include "x11_test_client.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace quorin::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Each Display here is used by one thread; Xlib still needs its locks set up
// once a process has displays on several threads.
const bool kThreads = XInitThreads() != 0;

Display* dpy(void* p) { return static_cast<Display*>(p); }

// Waits until `d` has an event or the deadline passes.
bool wait_readable(Display* d, Clock::time_point deadline) {
  // Xlib may already have read events into its own queue; the socket would then be silent and the
  // poll would sleep although an event is there. XPending also flushes buffered requests.
  if (XPending(d) > 0) return true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The cast drops fractions, so less than a full millisecond left counts as expired. This also
  // keeps a negative timeout, which means wait forever, away from `poll`.
  if (left.count() <= 0) return false;
  pollfd pfd{ConnectionNumber(d), POLLIN, 0};
  ::poll(&pfd, 1, static_cast<int>(left.count()));
  return XPending(d) > 0;
}

}  // namespace

std::unique_ptr<EventWindow> EventWindow::open() {
  (void)kThreads;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return nullptr;
  std::unique_ptr<EventWindow> w(new EventWindow());
  // From here the object owns the connection and its destructor closes it.
  w->display_ = d;
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attrs{};
  // Override-redirect keeps a window manager from moving, framing or delaying the window, so it
  // really covers the screen.
  attrs.override_redirect = True;
  attrs.event_mask =
      ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask;
  // An InputOnly window draws nothing but still receives input. X requires border width and depth
  // 0 for this class, and CopyFromParent is 0 as the depth.
  w->window_ = XCreateWindow(d, RootWindow(d, screen), 0, 0, DisplayWidth(d, screen),
                             DisplayHeight(d, screen), 0, CopyFromParent, InputOnly, CopyFromParent,
                             CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(d, w->window_);
  XEvent ev;
  // The server rejects focus on a window that is not viewable, so the map must have happened
  // first. StructureNotifyMask above is what makes MapNotify arrive.
  do {
    XNextEvent(d, &ev);
  } while (ev.type != MapNotify);
  XSetInputFocus(d, w->window_, RevertToParent, CurrentTime);
  // The round trip makes sure the server has processed the focus request before the caller starts
  // to send keys.
  XSync(d, False);
  return w;
}

EventWindow::~EventWindow() {
  // Closing the connection also destroys the window that was created on it.
  if (display_ != nullptr) XCloseDisplay(dpy(display_));
}

// Moves events from the connection into `seen_` until the count or the deadline is reached.
// `seen_` is not emptied, so `until` counts from the opening of the window: after a call that
// returned 2 events, waiting for 2 more takes `until` = 4.
std::vector<RecordedEvent> EventWindow::events(std::size_t until,
                                               std::chrono::milliseconds settle) {
  Display* d = dpy(display_);
  const auto deadline = Clock::now() + settle;
  while (seen_.size() < until && wait_readable(d, deadline)) {
    while (XPending(d) > 0 && seen_.size() < until) {
      XEvent ev;
      XNextEvent(d, &ev);
      RecordedEvent r{};
      switch (ev.type) {
        case MappingNotify:
          // The server sends this to clients whatever their event mask. Without the refresh, later
          // keys would be looked up in Xlib's cached, outdated map.
          XRefreshKeyboardMapping(&ev.xmapping);
          continue;
        case ButtonPress:
        case ButtonRelease:
          r.type = ev.type == ButtonPress ? RecordedEvent::Type::ButtonDown
                                          : RecordedEvent::Type::ButtonUp;
          r.detail = ev.xbutton.button;
          r.state = ev.xbutton.state;
          r.x = ev.xbutton.x_root;
          r.y = ev.xbutton.y_root;
          break;
        case KeyPress:
        case KeyRelease:
          r.type = ev.type == KeyPress ? RecordedEvent::Type::KeyDown : RecordedEvent::Type::KeyUp;
          r.detail = ev.xkey.keycode;
          // Column 0 is the unshifted keysym: Shift+a gives `a` here, while the lookup below
          // applies the modifiers and gives `A`.
          r.keysym = XLookupKeysym(&ev.xkey, 0);
          {
            char text[16];
            KeySym typed = NoSymbol;
            const int n = XLookupString(&ev.xkey, text, sizeof(text), &typed, nullptr);
            r.typed_keysym = typed;
            // XLookupString does not terminate the text, so its length comes from the return
            // value; keys such as Shift yield 0 bytes and an empty string.
            r.text.assign(text, n > 0 ? static_cast<std::size_t>(n) : 0);
          }
          r.state = ev.xkey.state;
          r.x = ev.xkey.x_root;
          r.y = ev.xkey.y_root;
          break;
        default:
          continue;
      }
      seen_.push_back(r);
    }
  }
  return seen_;
}

// Asks over a fresh connection. The result is nullopt without a display or when the pointer is on
// another screen than the default one.
std::optional<std::pair<int, int>> query_pointer() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  Window root_return, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  const Bool ok =
      XQueryPointer(d, DefaultRootWindow(d), &root_return, &child, &rx, &ry, &wx, &wy, &mask);
  XCloseDisplay(d);
  if (!ok) return std::nullopt;
  return std::make_pair(rx, ry);
}

std::vector<unsigned long> keysyms_of(unsigned keycode) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return {};
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(keycode), 1, &per);
  std::vector<unsigned long> out;
  // The first two columns are the plain and the shifted keysym of the first group; a map with
  // fewer columns gives a shorter result.
  for (int i = 0; i < per && i < 2; ++i) out.push_back(syms[i]);
  XFree(syms);
  XCloseDisplay(d);
  return out;
}

std::vector<unsigned> keys_down() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return {};
  char keys[32];
  XQueryKeymap(d, keys);
  XCloseDisplay(d);
  std::vector<unsigned> out;
  for (unsigned i = 0; i < 256; ++i) {
    // The keymap is a bit vector of 32 bytes, lowest bit first: key code 38 is bit 6 of byte 4.
    if ((keys[i / 8] >> (i % 8)) & 1) out.push_back(i);
  }
  return out;
}

// ------------------------------------------------------------------ clipboard

struct ForeignClipboard::State {
  Behaviour behaviour;
  std::string text;
  Display* display = nullptr;
  Window window = 0;
  Atom clipboard = 0, utf8 = 0, targets = 0, incr = 0, png = 0, quit = 0;
  std::thread thread;
  // Written by the serving thread and read by `still_owner` on the caller's thread, hence atomic.
  std::atomic<bool> owner{false};

  // Completes a request. `property` names where the data was stored, or is None to refuse; the
  // other fields echo the request so that the requestor can match the answer.
  void send_notify(const XSelectionRequestEvent& req, Atom property) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.property = property;
    reply.xselection.time = req.time;
    XSendEvent(display, req.requestor, False, NoEventMask, &reply);
    XFlush(display);
  }

  void put(Window w, Atom property, Atom type, const std::string& bytes) {
    XChangeProperty(display, w, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
  }

  // Sends the text in pieces of 1000 bytes, each after the paster deleted the last.
  void serve_incr(const XSelectionRequestEvent& req) {
    // Selecting property changes before announcing the transfer ensures that the requestor's first
    // deletion is not missed.
    XSelectInput(display, req.requestor, PropertyChangeMask);
    long size = static_cast<long>(text.size());
    // Type INCR with the total size announces the transfer. Format 32 data is handed to Xlib as an
    // array of `long`, whatever the width of `long`.
    XChangeProperty(display, req.requestor, req.property, incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    send_notify(req, req.property);
    std::size_t offset = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      if (!wait_readable(display, deadline)) break;
      XEvent ev;
      XNextEvent(display, &ev);
      // Our own writes raise PropertyNotify too, with state PropertyNewValue; reacting to them
      // would overwrite a piece that has not been read yet.
      if (ev.type != PropertyNotify || ev.xproperty.window != req.requestor ||
          ev.xproperty.atom != req.property || ev.xproperty.state != PropertyDelete) {
        continue;
      }
      // A text of 2500 bytes goes out as 1000, 1000, 500 and 0 bytes. At `offset` equal to the
      // size, `substr` returns an empty string instead of throwing.
      const std::string piece = text.substr(offset, 1000);
      put(req.requestor, req.property, utf8, piece);
      XFlush(display);
      offset += piece.size();
      // The empty property just written tells the requestor that the transfer is complete.
      if (piece.empty()) break;
    }
    XSelectInput(display, req.requestor, NoEventMask);
  }

  void run() {
    while (true) {
      XEvent ev;
      XNextEvent(display, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == quit) return;
      // Losing the selection does not end the loop; the thread keeps running until the quit
      // message.
      if (ev.type == SelectionClear) owner = false;
      if (ev.type != SelectionRequest) continue;
      const XSelectionRequestEvent& req = ev.xselectionrequest;
      // This comes after the quit and clear checks, so a silent owner can still be stopped and
      // still notices a loss of ownership.
      if (behaviour == Behaviour::NeverAnswer) continue;
      // Stays None unless a branch below stores data, so unsupported targets, including image/png
      // itself, are refused rather than left waiting.
      Atom property = None;
      if (behaviour == Behaviour::ServeImage) {
        if (req.target == targets) {
          const Atom list[] = {targets, png};
          XChangeProperty(display, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(list), 2);
          property = req.property;
        }
      } else if (req.target == utf8 && behaviour == Behaviour::ServeIncr) {
        // The transfer sends its own notification, so the common reply below must be skipped.
        // STRING and TARGETS requests still get an ordinary answer in this mode.
        serve_incr(req);
        continue;
      } else if (req.target == utf8 || req.target == XA_STRING) {
        put(req.requestor, req.property, req.target, text);
        property = req.property;
      } else if (req.target == targets) {
        const Atom list[] = {targets, utf8, XA_STRING};
        XChangeProperty(display, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 3);
        property = req.property;
      }
      send_notify(req, property);
    }
  }
};

// Builds the whole state before starting the thread. Returns nullptr when there is no display or
// the server does not report this window as the owner.
std::unique_ptr<ForeignClipboard> ForeignClipboard::own(Behaviour behaviour, std::string text) {
  auto state = std::make_unique<State>();
  state->behaviour = behaviour;
  state->text = std::move(text);
  state->display = XOpenDisplay(nullptr);
  if (state->display == nullptr) return nullptr;
  Display* d = state->display;
  state->window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  state->clipboard = XInternAtom(d, "CLIPBOARD", False);
  state->utf8 = XInternAtom(d, "UTF8_STRING", False);
  state->targets = XInternAtom(d, "TARGETS", False);
  state->incr = XInternAtom(d, "INCR", False);
  state->png = XInternAtom(d, "image/png", False);
  state->quit = XInternAtom(d, "_TEST_QUIT", False);
  XSetSelectionOwner(d, state->clipboard, state->window, CurrentTime);
  XSync(d, False);
  if (XGetSelectionOwner(d, state->clipboard) != state->window) return nullptr;
  // Set before the thread starts, so a SelectionClear it handles cannot be overwritten with true.
  state->owner = true;
  // The raw pointer stays valid after the move below, because moving a unique_ptr does not move
  // the State it points to.
  auto* raw = state.get();
  state->thread = std::thread([raw] { raw->run(); });
  std::unique_ptr<ForeignClipboard> out(new ForeignClipboard());
  out->state_ = std::move(state);
  return out;
}

ForeignClipboard::~ForeignClipboard() {
  // A second connection wakes the serving thread; its own display is busy in XNextEvent.
  Display* d = XOpenDisplay(nullptr);
  if (d != nullptr) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = state_->window;
    ev.xclient.message_type = XInternAtom(d, "_TEST_QUIT", False);
    ev.xclient.format = 32;
    // With an empty event mask the server delivers the message to the client that created the
    // window, which is the serving thread's connection.
    XSendEvent(d, state_->window, False, NoEventMask, &ev);
    XFlush(d);
    XCloseDisplay(d);
  }
  // The display may be closed only after the thread has stopped using it.
  state_->thread.join();
  XCloseDisplay(state_->display);
}

bool ForeignClipboard::still_owner() const { return state_->owner; }

std::optional<ForeignClipboard::Pasted> ForeignClipboard::paste(const std::string& target) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom target_atom = XInternAtom(d, target.c_str(), False);
  const Atom prop = XInternAtom(d, "_TEST_PASTE", False);
  XConvertSelection(d, clipboard, target_atom, prop, w, CurrentTime);
  XFlush(d);
  std::optional<Pasted> out;
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (wait_readable(d, deadline)) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != SelectionNotify) continue;
    // None is the owner's refusal, so the result stays empty without waiting for the deadline.
    if (ev.xselection.property == None) break;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is in 32-bit units, so up to 64 MiB is read. True deletes the property once it
    // has been read to the end, which is also the signal an incremental sender waits for.
    XGetWindowProperty(d, w, prop, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count,
                       &after, &data);
    Pasted p;
    char* name = type != None ? XGetAtomName(d, type) : nullptr;
    p.type = name != nullptr ? name : "";
    if (name != nullptr) XFree(name);
    // Xlib returns format 32 items as `long`, so three atoms take 24 bytes where `long` has 8;
    // formats 8 and 16 use 1 and 2 bytes per item.
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    if (data != nullptr) {
      p.bytes.assign(reinterpret_cast<const char*>(data), count * unit);
      XFree(data);
    }
    out = std::move(p);
    break;
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return out;
}

}  // namespace quorin::testing
