// Result<T, E>: the value of a fallible operation, either a T or an error E.
//
// Errors are values in this code base: no exception crosses a module boundary.
// The type is a small subset of C++23 std::expected; QUORIN_TRY / QUORIN_CO_TRY
// propagate an error to the caller (plain function / coroutine).
#pragma once

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorin {

class AgentError;

// Wraps an error so that Result's constructor can tell it from a value.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class E>
Err<std::decay_t<E>> fail(E&& error) {
  return Err<std::decay_t<E>>{std::forward<E>(error)};
}

namespace detail {
[[noreturn]] void result_access_failed(const char* what) noexcept;
}

template <class T, class E = AgentError>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, Result>)&&(
      !std::is_same_v<std::remove_cvref_t<U>, Err<E>>)Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT

  template <class G>
  requires std::is_constructible_v<E, G&&> Result(Err<G> err)
      : state_(std::in_place_index<1>, std::move(err.error)) {}  // NOLINT

  // An error holding E{}. It exists because Asio's coroutine machinery (co_spawn,
  // awaitable operators) builds a placeholder result on its exception path;
  // code of this project never relies on it.
  Result() requires std::is_default_constructible_v<E> : state_(std::in_place_index<1>) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return check_value(), std::get<0>(state_); }
  const T& value() const& { return check_value(), std::get<0>(state_); }
  T&& value() && { return check_value(), std::move(std::get<0>(state_)); }

  E& error() & { return check_error(), std::get<1>(state_); }
  const E& error() const& { return check_error(), std::get<1>(state_); }
  E&& error() && { return check_error(), std::move(std::get<1>(state_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check_value() const {
    if (!ok()) detail::result_access_failed("value() of a Result that holds an error");
  }
  void check_error() const {
    if (ok()) detail::result_access_failed("error() of a Result that holds a value");
  }

  std::variant<T, E> state_;
};

struct Unit {};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  requires std::is_constructible_v<E, G&&> Result(Err<G> err)
      : state_(std::in_place_index<1>, std::move(err.error)) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  void value() const {
    if (!ok()) detail::result_access_failed("value() of a Result that holds an error");
  }
  E& error() & { return check_error(), std::get<1>(state_); }
  const E& error() const& { return check_error(), std::get<1>(state_); }
  E&& error() && { return check_error(), std::move(std::get<1>(state_)); }

 private:
  void check_error() const {
    if (ok()) detail::result_access_failed("error() of a Result that holds a value");
  }
  std::variant<Unit, E> state_;
};

}  // namespace quorin

#define QUORIN_CONCAT_INNER(a, b) a##b
#define QUORIN_CONCAT(a, b) QUORIN_CONCAT_INNER(a, b)

// QUORIN_TRY(auto x, expr);  or  QUORIN_TRY(expr);  in a plain function.
#define QUORIN_TRY_IMPL(tmp, decl, ...)                         \
  auto tmp = (__VA_ARGS__);                                     \
  if (!tmp.ok()) return ::quorin::fail(std::move(tmp).error()); \
  decl = std::move(tmp).value()
#define QUORIN_TRY_ASSIGN(decl, ...) \
  QUORIN_TRY_IMPL(QUORIN_CONCAT(quorin_try_, __LINE__), decl, __VA_ARGS__)
#define QUORIN_TRY_VOID(...)                                                              \
  do {                                                                                    \
    auto quorin_try_void = (__VA_ARGS__);                                                 \
    if (!quorin_try_void.ok()) return ::quorin::fail(std::move(quorin_try_void).error()); \
  } while (0)

// The same for coroutines (co_return).
#define QUORIN_CO_TRY_IMPL(tmp, decl, ...)                         \
  auto tmp = (__VA_ARGS__);                                        \
  if (!tmp.ok()) co_return ::quorin::fail(std::move(tmp).error()); \
  decl = std::move(tmp).value()
#define QUORIN_CO_TRY_ASSIGN(decl, ...) \
  QUORIN_CO_TRY_IMPL(QUORIN_CONCAT(quorin_co_try_, __LINE__), decl, __VA_ARGS__)
#define QUORIN_CO_TRY_VOID(...)                                                              \
  do {                                                                                       \
    auto quorin_try_void = (__VA_ARGS__);                                                    \
    if (!quorin_try_void.ok()) co_return ::quorin::fail(std::move(quorin_try_void).error()); \
  } while (0)
