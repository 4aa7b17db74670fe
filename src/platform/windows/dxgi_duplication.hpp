// Desktop duplication (DXGI) of one output of the default adapter: the
// synchronous half of the Windows screen capturer. One thread at a time uses
// an object; the capturer moves it onto the blocking pool for each grab.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "core/result.hpp"

struct ID3D11Device;
struct ID3D11DeviceContext;
struct IDXGIOutputDuplication;

namespace quorin::platform::windows_impl {

// A counted COM reference: Release on reset and destruction.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* p) : p_(p) {}
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ComRef(ComRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ComRef& operator=(ComRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~ComRef() { reset(); }
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() {
    reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

struct DuplicatedFrame {
  std::shared_ptr<const std::uint8_t[]> bytes;  // stride × height, rows with their padding
  std::size_t size = 0;
  std::uint64_t timestamp_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
};

enum class GrabFailure : std::uint8_t {
  Timeout,  // "frame timeout": no new desktop image within 16 ms; still open
  Lost,     // "DXGI access lost; reinit needed": the duplication was dropped
  Failed,
};

struct GrabError {
  GrabFailure kind = GrabFailure::Failed;
  AgentError error;
};

class DxgiDuplication {
 public:
  DxgiDuplication();
  ~DxgiDuplication();
  DxgiDuplication(DxgiDuplication&&) noexcept;
  DxgiDuplication& operator=(DxgiDuplication&&) noexcept;

  // Creates a device on the default adapter and duplicates its output
  // `monitor_index`. On failure everything held before stays as it was.
  AgentResult<void> open(std::uint64_t monitor_index);
  // A duplication is held (it is dropped when access to the desktop is lost).
  bool is_open() const;
  // Grabs one desktop image; `start` is the capturer's start instant.
  Result<DuplicatedFrame, GrabError> grab(
      std::optional<std::chrono::steady_clock::time_point> start);
  // Releases the duplication, then the context, then the device.
  void close();

 private:
  ComRef<ID3D11Device> device_;
  ComRef<ID3D11DeviceContext> context_;
  ComRef<IDXGIOutputDuplication> duplication_;
};

}  // namespace quorin::platform::windows_impl
