// Memory for secrets (SecureBuffer's bytes): blocks of whole pages of their
// own, mapped for the block alone and marked MADV_DONTDUMP, so that a core
// image of the process (were one written: the agent makes itself non-dumpable
// at start) leaves them out. madvise applies to whole pages only, hence a
// mapping per block rather than heap memory. Other systems: heap memory.
// Zeroing stays the owner's job (SecureBuffer wipes before it frees).
#pragma once

#include <cstddef>
#include <limits>
#include <new>

namespace quorin {

// At least `bytes` (page-aligned on Linux); std::bad_alloc when none is left.
void* allocate_secret_memory(std::size_t bytes);
// Gives back a block of allocate_secret_memory with the same `bytes`.
void free_secret_memory(void* block, std::size_t bytes) noexcept;

template <class T>
struct SecretAllocator {
  using value_type = T;

  SecretAllocator() noexcept = default;
  template <class U>
  SecretAllocator(const SecretAllocator<U>&) noexcept {}  // NOLINT: allocators convert implicitly

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_secret_memory(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t n) noexcept { free_secret_memory(block, n * sizeof(T)); }

  template <class U>
  friend bool operator==(const SecretAllocator&, const SecretAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace quorin
