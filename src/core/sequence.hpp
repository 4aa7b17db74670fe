// Sequence: the one strand a group of tasks shares, so that they never run at
// the same time and each sees what the others did, in order; and the check,
// at the top of a function that may only run there, that it does.
//
//   Sequence seq(ex);
//   spawn(seq.executor(), task());      // the task and whatever it spawns on its
//                                       // own executor run on the sequence
//   void step() { seq.check(); ... }    // cheap: a look at this thread's strands
//
// Awaiting on a sequence stays on it: Asio resumes a coroutine through its own
// executor, and run_blocking and on_strand hand their results back the same way.
#pragma once

#include <fmt/format.h>

#include "core/strand.hpp"

namespace quorin {

class Sequence {
 public:
  explicit Sequence(Executor ex) : strand_(asio::make_strand(std::move(ex))) {}

  Executor executor() const { return strand_; }
  const Strand& strand() const { return strand_; }
  bool is_current() const { return strand_.running_in_this_thread(); }

  // Ends the process when called off the sequence: code that left it would
  // race with the sequence's other tasks.
  void check(const char* function = __builtin_FUNCTION(), const char* file = __builtin_FILE(),
             int line = __builtin_LINE()) const {
    if (!is_current()) fatal("off its sequence", fmt::format("{} ({}:{})", function, file, line));
  }

 private:
  Strand strand_;
};

}  // namespace quorin
