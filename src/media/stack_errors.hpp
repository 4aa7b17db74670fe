// The errors the WebRTC stack posts on the pipeline's bus, logged once each.
// The data channels' transport (the SCTP association) errs when the viewer's
// side ends it: a viewer that leaves aborts it a moment before or after its
// bye reaches the session, and the connection's close follows. Such an error
// waits kEndGrace for that close and is then the end's (debug); one that no
// close follows is a failure of the data channels (WARN, once the grace is
// over). Every other error warns at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime.hpp"

namespace quorin::media {

struct StackError {
  std::string source;  // the element that posted it ("sctpenc0")
  std::string text;
  bool data_channel_transport = false;  // posted by the SCTP elements
};

class StackErrorLog : public std::enable_shared_from_this<StackErrorLog> {
 public:
  static constexpr std::chrono::seconds kEndGrace{3};

  explicit StackErrorLog(Executor ex) : ex_(std::move(ex)) {}

  // From the stack's threads; never blocks.
  void report(StackError error);
  // The connection is being closed: the errors held, and any later ones, are
  // the end's.
  void connection_closing();

 private:
  struct Held {
    std::uint64_t id;
    StackError error;
  };
  static Task<void> expire(std::weak_ptr<StackErrorLog> self, std::uint64_t id);

  Executor ex_;
  std::mutex mutex_;
  bool closing_ = false;       // under mutex_
  std::vector<Held> held_;     // under mutex_
  std::uint64_t next_id_ = 0;  // under mutex_
};

}  // namespace quorin::media
