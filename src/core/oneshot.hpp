// One-shot channel: one value from one sender to one receiver.
//
//   auto [tx, rx] = make_oneshot<int>(ex);
//   tx.send(5);                          // at most once; later sends are ignored
//   std::optional<int> v = co_await rx.receive();   // nullopt: sender dropped unsent
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/cancellation.hpp"

namespace quorin {

namespace detail {
template <class T>
struct OneShotState {
  explicit OneShotState(Executor ex) : done(std::move(ex)) {}
  std::mutex mutex;
  std::optional<T> value;
  bool sent = false;
  CancellationSignal done;  // fired on send or when the sender is dropped
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  // Returns false when a value was already sent.
  bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->sent) return false;
      state_->value.emplace(std::move(value));
      state_->sent = true;
    }
    state_->done.cancel();
    return true;
  }

 private:
  void release() {
    if (state_) state_->done.cancel();
    state_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

  // The value, or std::nullopt when the sender was dropped without sending.
  Task<std::optional<T>> receive() {
    auto state = state_;
    co_await state->done.wait();
    std::lock_guard lock(state->mutex);
    co_return std::exchange(state->value, std::nullopt);
  }

  // True once a value was sent or the sender is gone.
  bool is_ready() const { return state_->done.is_cancelled(); }
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(Executor ex) {
  auto state = std::make_shared<detail::OneShotState<T>>(std::move(ex));
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace quorin
