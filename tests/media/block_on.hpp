// Runtime::block_on needs a default-constructible result; Result<T> is not.
// This runs a task to its end from the test thread and hands its value back.
#pragma once

#include <optional>
#include <utility>

#include "core/runtime.hpp"

namespace quorin::media::testing {

inline void block_on(Runtime& runtime, Task<void> task) { runtime.block_on(std::move(task)); }

template <class T>
T block_on(Runtime& runtime, Task<T> task) {
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
  std::optional<T> value = runtime.block_on(wrapped(std::move(task)));
  return std::move(*value);
}

}  // namespace quorin::media::testing
