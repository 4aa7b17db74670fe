#include "core/secret_memory.hpp"

#ifdef __linux__
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quorin {

#ifdef __linux__
namespace {

std::size_t mapped_length(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (bytes == 0) bytes = 1;
  return (bytes + page - 1) / page * page;
}

}  // namespace

void* allocate_secret_memory(std::size_t bytes) {
  if (bytes > static_cast<std::size_t>(-1) / 2)
    throw std::bad_alloc();  // rounding up must not wrap
  const std::size_t length = mapped_length(bytes);
  void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  // Fails only on a kernel without it (before 3.4); the block is still usable.
  (void)::madvise(block, length, MADV_DONTDUMP);
  // AddressSanitizer builds: the rest of the last page is out of bounds, as
  // the end of a heap block is (a no-op otherwise).
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + bytes, length - bytes);
  return block;
}

void free_secret_memory(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  const std::size_t length = mapped_length(bytes);
  ASAN_UNPOISON_MEMORY_REGION(block, length);
  ::munmap(block, length);
}

#else

void* allocate_secret_memory(std::size_t bytes) { return ::operator new(bytes == 0 ? 1 : bytes); }

void free_secret_memory(void* block, std::size_t) noexcept { ::operator delete(block); }

#endif

}  // namespace quorin
