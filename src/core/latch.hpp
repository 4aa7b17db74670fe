// Latch: a flag that is set once and stays set, which tasks can wait for.
//
//   Latch answered(ex);
//   answered.set();                       // from any thread, any number of times
//   co_await answered.wait();             // completes at once when already set
//
// FirstValueLatch<T> carries the value of the first set; later ones are dropped.
//
// Like every wait on the runtime, wait() also completes when the waiting
// operation is cancelled (the losing side of `a || b`): look at the latch then.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "core/cancellation.hpp"

namespace quorin {

class Latch {
 public:
  explicit Latch(Executor ex) : signal_(std::move(ex)) {}
  void set() const { signal_.cancel(); }
  bool is_set() const { return signal_.is_cancelled(); }
  Task<void> wait() const { return signal_.wait(); }

 private:
  CancellationSignal signal_;
};

template <class T>
class FirstValueLatch {
 public:
  explicit FirstValueLatch(Executor ex) : latch_(std::move(ex)) {}
  // True when this value was the first.
  bool set(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return false;
      value_.emplace(std::move(value));
    }
    latch_.set();
    return true;
  }
  bool is_set() const { return latch_.is_set(); }
  std::optional<T> value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Completes once there is a value (read it with value()), or when the
  // waiting operation is cancelled.
  Task<void> wait() const { return latch_.wait(); }

 private:
  Latch latch_;
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace quorin
