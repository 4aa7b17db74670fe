/*
 * Sorts each reported error into a warning, a debug line or a wait. report() parks data-channel
 * transport errors in held_ and starts one expire() task for each; whichever of expire() and
 * connection_closing() takes an entry out under mutex_ is the one that logs it, so no entry is
 * logged twice. Logging and spawning happen with the mutex released.
 */
#include "media/stack_errors.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "media/peer_impl.hpp"

namespace quorin::media {
namespace {

constexpr const char* kText = "webrtc stack reported an error";

void log_failure(const StackError& e) {
  QLOG_WARN(kPeerLogTarget, kText, log::field("source", e.source), log::field("text", e.text));
}

void log_of_the_end(const StackError& e) {
  QLOG_DEBUG(kPeerLogTarget, kText, log::field("source", e.source), log::field("text", e.text),
             log::field("as_the_connection_ended", true));
}

}  // namespace

void StackErrorLog::report(StackError error) {
  std::unique_lock lock(mutex_);
  if (closing_) {
    lock.unlock();
    log_of_the_end(error);
    return;
  }
  if (!error.data_channel_transport) {
    lock.unlock();
    log_failure(error);
    return;
  }
  // The id names the entry for expire(), since a position in held_ shifts when an earlier entry is
  // erased.
  const std::uint64_t id = next_id_++;
  held_.push_back(Held{id, std::move(error)});
  lock.unlock();
  spawn(ex_, expire(weak_from_this(), id));
}

void StackErrorLog::connection_closing() {
  std::vector<Held> held;
  {
    // Setting the flag and emptying held_ under one lock leaves no gap: a concurrent report()
    // either lands in the swapped list or sees closing_.
    std::lock_guard lock(mutex_);
    closing_ = true;
    held.swap(held_);
  }
  for (const Held& h : held) log_of_the_end(h.error);
}

Task<void> StackErrorLog::expire(std::weak_ptr<StackErrorLog> self, std::uint64_t id) {
  co_await sleep_for(kEndGrace);
  auto log = self.lock();
  if (!log) co_return;
  std::optional<StackError> expired;
  {
    std::lock_guard lock(log->mutex_);
    auto it = std::find_if(log->held_.begin(), log->held_.end(),
                           [id](const Held& h) { return h.id == id; });
    if (it == log->held_.end()) co_return;  // the connection's close took it
    expired = std::move(it->error);
    log->held_.erase(it);
  }
  log_failure(*expired);
}

}  // namespace quorin::media
