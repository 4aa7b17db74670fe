/*
 * Counts failures in a window measured from its first one and reports when they reach the
 * threshold.
 */
#include "session/ice_failure.hpp"

#include <limits>

namespace quorin::session {

IceFailureOutcome record_ice_failure(IceFailureBook& book, IceFailureBook::Clock::time_point now) {
  // With the defaults, failures at 0, 20 and 30 s switch; a third at 31 s restarts the count at 1.
  if (!book.first_failure || now - *book.first_failure > book.grace) {
    book.first_failure = now;
    book.count = 1;
  } else if (book.count < std::numeric_limits<std::uint32_t>::max()) {
    ++book.count;
  }
  book.last_failure = now;
  return book.count >= book.threshold ? IceFailureOutcome::SwitchToWss
                                      : IceFailureOutcome::Absorbed;
}

}  // namespace quorin::session
