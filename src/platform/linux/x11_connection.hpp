// RAII owners for XCB connections and replies, and the texts of X failures.
// XCB reports a lost display as a connection state and every protocol error as
// a value, so nothing here can end the process.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/result.hpp"

namespace quorin::platform::x11 {

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
// A reply or an error event from XCB, freed with free().
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;
using ErrorPtr = Reply<xcb_generic_error_t>;

class Connection {
 public:
  // Connects to the display named by DISPLAY. Fails with an Internal error
  // "cannot open X display {name}: {reason}".
  static AgentResult<Connection> open();

  xcb_connection_t* get() const noexcept { return conn_.get(); }
  const xcb_screen_t& screen() const noexcept { return *screen_; }
  xcb_window_t root() const noexcept { return screen_->root; }
  // True once the display connection is broken; it never recovers.
  bool broken() const noexcept;
  // "X display connection lost ({reason})" and the like.
  std::string broken_text() const;

 private:
  struct Disconnect {
    void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
  };
  Connection(std::unique_ptr<xcb_connection_t, Disconnect> conn, const xcb_screen_t* screen)
      : conn_(std::move(conn)), screen_(screen) {}

  std::unique_ptr<xcb_connection_t, Disconnect> conn_;
  const xcb_screen_t* screen_ = nullptr;
};

// "X display connection lost ({reason})": the state of a broken connection,
// also of one that Xlib owns.
std::string broken_connection_text(xcb_connection_t* conn);

// "BadMatch (X error 8, request 130.4)".
std::string describe_x_error(const xcb_generic_error_t& error);
// The failure of a request that gave no reply: the X error's text, or the
// connection's when the display went away.
std::string describe_failure(const Connection& conn, const xcb_generic_error_t* error);

AgentResult<xcb_atom_t> intern_atom(const Connection& conn, std::string_view name);
// The atom's name; empty when it has none.
std::string atom_name(const Connection& conn, xcb_atom_t atom);

}  // namespace quorin::platform::x11
