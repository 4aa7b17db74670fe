/*
 * Keeps secret bytes from lingering when storage is emptied or outgrown. SecureBuffer grows
 * through reserve, which copies into a new block and wipes the old one; append and resize call it
 * when capacity falls short. The zeroing itself goes through secure_zero.
 */
#include "core/secure_buffer.hpp"

#include <openssl/crypto.h>

namespace quorin {

void secure_zero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void secure_wipe(std::string& text) noexcept {
  text.resize(text.capacity());  // within the capacity: no allocation
  secure_zero(text.data(), text.size());
  text.clear();
}

void append_wiping(std::string& out, std::string_view more) {
  if (out.capacity() - out.size() < more.size()) {
    std::string bigger;
    bigger.reserve(std::max(out.capacity() * 2, out.size() + more.size()));
    bigger.append(out);
    secure_zero(out.data(), out.size());
    out.swap(bigger);
  }
  out.append(more);
}

void SecureBuffer::wipe() noexcept {
  // Capacity rather than size, so spare bytes past the end are cleared too.
  secure_zero(bytes_.data(), bytes_.capacity());
  bytes_.clear();
}

void SecureBuffer::reserve(std::size_t capacity) {
  if (capacity <= bytes_.capacity()) return;
  Bytes grown;
  grown.reserve(capacity);
  grown.assign(bytes_.begin(), bytes_.end());
  // Must precede the move, which frees the old block.
  wipe();
  bytes_ = std::move(grown);
}

void SecureBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes_.size() + bytes.size() > bytes_.capacity()) {
    // At least doubling keeps repeated appends cheap: 60 bytes held in 64, plus 10, reserves
    // max(70, 128) = 128.
    reserve(std::max(bytes_.size() + bytes.size(), 2 * bytes_.capacity()));
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void SecureBuffer::resize(std::size_t size) {
  if (size > bytes_.capacity()) reserve(size);
  if (size < bytes_.size()) secure_zero(bytes_.data() + size, bytes_.size() - size);
  bytes_.resize(size);
}

}  // namespace quorin
