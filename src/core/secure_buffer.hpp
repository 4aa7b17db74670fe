// SecureBuffer: bytes that are overwritten with zeros when released, for keys,
// seeds, certificates' private halves and the saved password. They live on
// pages of their own that core dumps leave out (secret_memory.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/secret_memory.hpp"

namespace quorin {

// Overwrites memory in a way the optimiser cannot remove.
void secure_zero(void* data, std::size_t size) noexcept;
// Zeros a string's whole buffer (also what a move left in a short string's
// inline buffer) and empties it; its capacity stays.
void secure_wipe(std::string& text) noexcept;
// Appends to a text that holds a secret: when it must grow, the old block is
// zeroed before it is freed.
void append_wiping(std::string& out, std::string_view more);

class SecureBuffer {
 public:
  SecureBuffer() = default;
  explicit SecureBuffer(std::size_t size) : bytes_(size) {}
  explicit SecureBuffer(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  explicit SecureBuffer(std::string_view text)
      : bytes_(reinterpret_cast<const std::uint8_t*>(text.data()),
               reinterpret_cast<const std::uint8_t*>(text.data()) + text.size()) {}
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;
  SecureBuffer(SecureBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
  }
  SecureBuffer& operator=(SecureBuffer&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecureBuffer() { wipe(); }

  // Grows without leaving copies behind: a reallocation wipes the old block.
  void reserve(std::size_t capacity);
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view text) {
    append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                         text.size()));
  }
  void resize(std::size_t size);

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const std::uint8_t> span() const { return bytes_; }
  std::string_view view() const {
    return std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
  }

  void wipe() noexcept;

 private:
  using Bytes = std::vector<std::uint8_t, SecretAllocator<std::uint8_t>>;
  Bytes bytes_;
};

}  // namespace quorin
