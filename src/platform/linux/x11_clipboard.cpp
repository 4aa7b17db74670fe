// Clipboard text on X11: the CLIPBOARD selection with UTF-8 text.
//
// X keeps no clipboard contents of its own: the program that copied serves the
// text to every program that pastes, for as long as it owns the selection. So
// writing hands the text to an owner thread with its own connection and
// window, which answers SelectionRequest events until another program copies.
// Reading asks the current owner to convert the selection, on a connection of
// its own, with a time-out.
#include <fmt/format.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/clipboard.hpp"
#include "platform/linux/x11_connection.hpp"

namespace quorin::platform {
namespace {

constexpr std::string_view kLogTarget = "quorin_agent::clipboard";
using Clock = std::chrono::steady_clock;

// How long a paste waits for the owner's answer (and for each further piece
// of an incremental transfer).
constexpr auto kReadTimeout = std::chrono::seconds(1);
// How long a copy waits for the server to confirm the ownership.
constexpr auto kWriteTimeout = std::chrono::seconds(2);
// A text read from another program larger than this is refused: the agent
// never sends more than a data-channel message anyway.
constexpr std::size_t kMaxReadBytes = 16u << 20;

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xc0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3f)));
    }
  }
  return out;
}

// UTF-8 to Latin-1 for the legacy STRING target; what Latin-1 lacks becomes '?'.
std::string utf8_to_latin1(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    if (i + len > utf8.size()) len = utf8.size() - i;
    if (len == 1) {
      out.push_back(static_cast<char>(b));
    } else if (len == 2 && b >= 0xc2 && b <= 0xc3) {
      out.push_back(
          static_cast<char>(((b & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3f)));
    } else {
      out.push_back('?');
    }
    i += len;
  }
  return out;
}

// The text as the agent hands it on: up to its first NUL, valid UTF-8.
std::string clean_text(std::string_view bytes) {
  const auto nul = bytes.find('\0');
  if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  return utf8_lossy(bytes);
}

struct Atoms {
  xcb_atom_t clipboard = XCB_NONE;
  xcb_atom_t utf8_string = XCB_NONE;
  xcb_atom_t text = XCB_NONE;
  xcb_atom_t text_plain_utf8 = XCB_NONE;
  xcb_atom_t targets = XCB_NONE;
  xcb_atom_t incr = XCB_NONE;
  xcb_atom_t transfer = XCB_NONE;  // our window's property that receives the text
  xcb_atom_t stamp = XCB_NONE;     // our window's property touched to learn the server time
  xcb_atom_t wake = XCB_NONE;      // client message that ends the owner thread

  static AgentResult<Atoms> intern(const x11::Connection& conn) {
    Atoms a;
    const std::pair<xcb_atom_t*, std::string_view> names[] = {
        {&a.clipboard, "CLIPBOARD"},
        {&a.utf8_string, "UTF8_STRING"},
        {&a.text, "TEXT"},
        {&a.text_plain_utf8, "text/plain;charset=utf-8"},
        {&a.targets, "TARGETS"},
        {&a.incr, "INCR"},
        {&a.transfer, "_QUORIN_CLIPBOARD_TRANSFER"},
        {&a.stamp, "_QUORIN_CLIPBOARD_STAMP"},
        {&a.wake, "_QUORIN_CLIPBOARD_WAKE"},
    };
    for (const auto& [slot, name] : names) {
      QUORIN_TRY_ASSIGN(*slot, x11::intern_atom(conn, name));
    }
    return a;
  }
};

// An unmapped input-only window: a selection needs a window as its owner and
// as the place the owner puts the converted text.
AgentResult<xcb_window_t> create_window(const x11::Connection& conn) {
  const xcb_window_t window = xcb_generate_id(conn.get());
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  x11::ErrorPtr error(xcb_request_check(
      conn.get(), xcb_create_window_checked(conn.get(), 0, window, conn.root(), -10, -10, 1, 1, 0,
                                            XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                                            XCB_CW_EVENT_MASK, &mask)));
  if (error || conn.broken()) {
    return fail(AgentError::internal(
        fmt::format("CreateWindow: {}", x11::describe_failure(conn, error.get()))));
  }
  return window;
}

// The next event that `match` accepts (others are dropped), or null at the
// deadline or when the connection breaks.
template <class Match>
x11::Reply<xcb_generic_event_t> wait_event(const x11::Connection& conn, Clock::time_point deadline,
                                           Match match) {
  while (true) {
    while (xcb_generic_event_t* raw = xcb_poll_for_event(conn.get())) {
      x11::Reply<xcb_generic_event_t> event(raw);
      if (match(*event)) return event;
    }
    if (conn.broken()) return nullptr;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return nullptr;
    pollfd pfd{xcb_get_file_descriptor(conn.get()), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(left.count()));
  }
}

// ------------------------------------------------------------------ writing

class ClipboardOwner {
 public:
  static ClipboardOwner& instance() {
    // Never destroyed: the thread may be serving a paste while the process exits.
    static auto* owner = new ClipboardOwner();
    return *owner;
  }

  AgentResult<void> publish(std::string text) {
    std::unique_lock lock(mutex_);
    QUORIN_TRY_VOID(ensure_running(lock));
    pending_ = std::move(text);
    const std::uint64_t ticket = ++requested_;
    // A zero-length append makes the server send a PropertyNotify carrying its
    // current time: the ownership is taken with that time, not CurrentTime.
    xcb_change_property(conn_->get(), XCB_PROP_MODE_APPEND, window_, atoms_.stamp, XCB_ATOM_STRING,
                        8, 0, nullptr);
    xcb_flush(conn_->get());
    const bool answered =
        changed_.wait_for(lock, kWriteTimeout, [&] { return completed_ >= ticket || !running_; });
    if (!answered || completed_ < ticket) {
      return fail(AgentError::internal(
          running_ ? std::string("the X server did not confirm the clipboard ownership")
                   : fmt::format("clipboard owner stopped: {}", stop_reason_)));
    }
    if (!owned_) {
      return fail(AgentError::internal("another program kept the CLIPBOARD selection"));
    }
    return {};
  }

 private:
  ClipboardOwner() = default;

  AgentResult<void> ensure_running(std::unique_lock<std::mutex>& lock) {
    const char* env = std::getenv("DISPLAY");
    const std::string display = env != nullptr ? env : "";
    if (running_ && display == display_) return {};
    if (running_) {
      // DISPLAY changed: leave the old display to its own clipboard.
      xcb_client_message_event_t wake{};
      wake.response_type = XCB_CLIENT_MESSAGE;
      wake.format = 32;
      wake.window = window_;
      wake.type = atoms_.wake;
      xcb_send_event(conn_->get(), 0, window_, 0, reinterpret_cast<const char*>(&wake));
      xcb_flush(conn_->get());
    }
    if (thread_.joinable()) {
      lock.unlock();
      thread_.join();
      lock.lock();
    }
    conn_.reset();
    owned_ = false;
    QUORIN_TRY_ASSIGN(auto conn, x11::Connection::open());
    QUORIN_TRY_ASSIGN(auto atoms, Atoms::intern(conn));
    QUORIN_TRY_ASSIGN(auto window, create_window(conn));
    conn_ = std::make_unique<x11::Connection>(std::move(conn));
    atoms_ = atoms;
    window_ = window;
    display_ = display;
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return {};
  }

  void run() {
    std::string reason = "the X display connection was lost";
    while (xcb_generic_event_t* raw = xcb_wait_for_event(conn_->get())) {
      x11::Reply<xcb_generic_event_t> event(raw);
      const std::uint8_t type = event->response_type & 0x7f;
      if (type == XCB_PROPERTY_NOTIFY) {
        const auto& ev = *reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
        if (ev.window == window_ && ev.atom == atoms_.stamp) take_ownership(ev.time);
      } else if (type == XCB_SELECTION_REQUEST) {
        serve(*reinterpret_cast<const xcb_selection_request_event_t*>(event.get()));
      } else if (type == XCB_SELECTION_CLEAR) {
        const auto& ev = *reinterpret_cast<const xcb_selection_clear_event_t*>(event.get());
        if (ev.selection == atoms_.clipboard) {
          std::lock_guard lock(mutex_);
          owned_ = false;
          text_.clear();
        }
      } else if (type == XCB_CLIENT_MESSAGE) {
        const auto& ev = *reinterpret_cast<const xcb_client_message_event_t*>(event.get());
        if (ev.type == atoms_.wake) {
          reason = "the display changed";
          break;
        }
      }
    }
    std::lock_guard lock(mutex_);
    running_ = false;
    owned_ = false;
    stop_reason_ = reason;
    changed_.notify_all();
  }

  void take_ownership(xcb_timestamp_t time) {
    std::string text;
    std::uint64_t ticket = 0;
    {
      std::lock_guard lock(mutex_);
      text = pending_;
      ticket = requested_;
    }
    xcb_connection_t* c = conn_->get();
    xcb_set_selection_owner(c, window_, atoms_.clipboard, time);
    xcb_generic_error_t* raw = nullptr;
    x11::Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms_.clipboard), &raw));
    x11::ErrorPtr error(raw);
    std::lock_guard lock(mutex_);
    owned_ = reply && reply->owner == window_;
    if (owned_) {
      text_ = std::move(text);
      owned_since_ = time;
    }
    completed_ = ticket;
    changed_.notify_all();
  }

  void serve(const xcb_selection_request_event_t& req) {
    xcb_connection_t* c = conn_->get();
    // Obsolete clients leave the property out: the target names it then.
    const xcb_atom_t property = req.property != XCB_NONE ? req.property : req.target;
    std::optional<std::string> text;
    xcb_timestamp_t since = 0;
    {
      std::lock_guard lock(mutex_);
      if (owned_) text = text_;
      since = owned_since_;
    }
    bool served = false;
    const bool in_time = req.time == XCB_CURRENT_TIME || req.time >= since;
    if (text && req.selection == atoms_.clipboard && in_time && req.owner == window_) {
      // Room for the property data in one request (with BIG-REQUESTS, ~16 MiB).
      const std::size_t room = std::size_t{xcb_get_maximum_request_length(c)} * 4 - 64;
      if (req.target == atoms_.targets) {
        const xcb_atom_t targets[] = {atoms_.targets, atoms_.utf8_string, atoms_.text_plain_utf8,
                                      XCB_ATOM_STRING, atoms_.text};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM, 32,
                            std::size(targets), targets);
        served = true;
      } else if (req.target == atoms_.utf8_string || req.target == atoms_.text ||
                 req.target == atoms_.text_plain_utf8 || req.target == XCB_ATOM_STRING) {
        const bool latin1 = req.target == XCB_ATOM_STRING;
        const std::string data = latin1 ? utf8_to_latin1(*text) : *text;
        const xcb_atom_t type = latin1                                 ? xcb_atom_t{XCB_ATOM_STRING}
                                : req.target == atoms_.text_plain_utf8 ? atoms_.text_plain_utf8
                                                                       : atoms_.utf8_string;
        if (data.size() <= room) {
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, type, 8,
                              static_cast<std::uint32_t>(data.size()), data.data());
          served = true;
        }
      }
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = req.time;
    notify.requestor = req.requestor;
    notify.selection = req.selection;
    notify.target = req.target;
    notify.property = served ? property : XCB_NONE;
    xcb_send_event(c, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notify));
    xcb_flush(c);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<x11::Connection> conn_;
  Atoms atoms_;
  xcb_window_t window_ = XCB_NONE;
  std::string display_;
  std::thread thread_;
  bool running_ = false;
  std::string stop_reason_;
  std::string pending_;          // the text of the latest write
  std::uint64_t requested_ = 0;  // writes asked for
  std::uint64_t completed_ = 0;  // writes whose ownership attempt is done
  bool owned_ = false;
  std::string text_;  // the text served while owned_
  xcb_timestamp_t owned_since_ = 0;
};

// ------------------------------------------------------------------ reading

struct Converted {
  xcb_atom_t type = XCB_NONE;
  std::string bytes;
};

// Reads our window's transfer property (deleting it), following an
// incremental transfer to its end.
AgentResult<std::optional<Converted>> take_property(const x11::Connection& conn,
                                                    xcb_window_t window, const Atoms& atoms) {
  xcb_connection_t* c = conn.get();
  auto get = [&]() -> AgentResult<x11::Reply<xcb_get_property_reply_t>> {
    xcb_generic_error_t* raw = nullptr;
    x11::Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c,
        xcb_get_property(c, 1, window, atoms.transfer, XCB_GET_PROPERTY_TYPE_ANY, 0,
                         kMaxReadBytes / 4 + 1),
        &raw));
    x11::ErrorPtr error(raw);
    if (!reply) {
      return fail(AgentError::internal(
          fmt::format("GetProperty: {}", x11::describe_failure(conn, error.get()))));
    }
    return reply;
  };
  auto bytes_of = [](const xcb_get_property_reply_t& r) {
    return std::string(static_cast<const char*>(xcb_get_property_value(&r)),
                       static_cast<std::size_t>(xcb_get_property_value_length(&r)));
  };

  QUORIN_TRY_ASSIGN(auto first, get());
  if (first->type == XCB_NONE) return std::optional<Converted>();
  if (first->bytes_after > 0) {
    return fail(AgentError::internal("clipboard text larger than 16 MiB"));
  }
  if (first->type != atoms.incr)
    return std::optional<Converted>(Converted{first->type, bytes_of(*first)});

  // Incremental: the owner writes one piece per deletion, then an empty one.
  Converted out;
  while (true) {
    auto event = wait_event(conn, Clock::now() + kReadTimeout, [&](const xcb_generic_event_t& e) {
      if ((e.response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
      const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
      return p.window == window && p.atom == atoms.transfer && p.state == XCB_PROPERTY_NEW_VALUE;
    });
    if (!event) {
      return fail(AgentError::internal(
          conn.broken() ? conn.broken_text()
                        : std::string("clipboard owner stopped an incremental transfer")));
    }
    QUORIN_TRY_ASSIGN(auto piece, get());
    if (out.type == XCB_NONE) out.type = piece->type;
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(piece.get()));
    if (length == 0) return std::optional<Converted>(std::move(out));
    if (out.bytes.size() + length > kMaxReadBytes) {
      return fail(AgentError::internal("clipboard text larger than 16 MiB"));
    }
    out.bytes += bytes_of(*piece);
  }
}

AgentResult<std::optional<std::string>> read_selection() {
  QUORIN_TRY_ASSIGN(auto conn, x11::Connection::open());
  QUORIN_TRY_ASSIGN(const Atoms atoms, Atoms::intern(conn));
  xcb_connection_t* c = conn.get();
  xcb_generic_error_t* raw = nullptr;
  x11::Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atoms.clipboard), &raw));
  x11::ErrorPtr owner_error(raw);
  if (!owner) {
    return fail(AgentError::internal(
        fmt::format("GetSelectionOwner: {}", x11::describe_failure(conn, owner_error.get()))));
  }
  if (owner->owner == XCB_NONE) return std::optional<std::string>();

  QUORIN_TRY_ASSIGN(const xcb_window_t window, create_window(conn));
  for (const xcb_atom_t target : {atoms.utf8_string, xcb_atom_t{XCB_ATOM_STRING}}) {
    xcb_convert_selection(c, window, atoms.clipboard, target, atoms.transfer, XCB_CURRENT_TIME);
    xcb_flush(c);
    auto event = wait_event(conn, Clock::now() + kReadTimeout, [&](const xcb_generic_event_t& e) {
      return (e.response_type & 0x7f) == XCB_SELECTION_NOTIFY &&
             reinterpret_cast<const xcb_selection_notify_event_t&>(e).requestor == window;
    });
    if (!event) {
      return fail(AgentError::internal(
          conn.broken() ? conn.broken_text()
                        : std::string("the clipboard owner did not answer in time")));
    }
    const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(*event);
    if (notify.property == XCB_NONE) continue;  // this target refused; try the next
    QUORIN_TRY_ASSIGN(auto converted, take_property(conn, window, atoms));
    if (!converted) continue;
    if (converted->type == XCB_ATOM_STRING) {
      return std::optional<std::string>(clean_text(latin1_to_utf8(converted->bytes)));
    }
    return std::optional<std::string>(clean_text(converted->bytes));
  }
  return std::optional<std::string>();  // the owner holds something other than text
}

}  // namespace

AgentResult<std::optional<std::string>> read_clipboard_text() {
  // Always through the server, even while our own thread owns the selection:
  // only the server knows whether another program has copied since.
  auto result = read_selection();
  if (!result) {
    QLOG_DEBUG(kLogTarget, "clipboard get_text failed", log::error(result.error()));
  } else if (!*result) {
    QLOG_DEBUG(kLogTarget, "clipboard get_text failed",
               log::error(AgentError::internal("the clipboard holds no text")));
  }
  return result;
}

AgentResult<void> write_clipboard_text(std::string_view text) {
  auto result = ClipboardOwner::instance().publish(std::string(text));
  if (!result) QLOG_DEBUG(kLogTarget, "clipboard set_text failed", log::error(result.error()));
  return result;
}

}  // namespace quorin::platform
