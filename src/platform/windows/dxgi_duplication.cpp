/*
 * Copies desktop images of one monitor into ordinary memory. Opening walks from a Direct3D device
 * to its adapter, the chosen output and that output's duplication, holding everything in locals
 * until the last step has succeeded. A grab acquires an image, copies it through a CPU-readable
 * texture and gives the image back to the system before it returns. A timeout leaves the object
 * ready for another grab, while lost access drops the duplication, so the caller must open again
 * first.
 */
#include "platform/windows/dxgi_duplication.hpp"

#include <fmt/format.h>

#include <cstring>

#include "platform/windows/win_util.hpp"
// After windows.h.
#include <d3d11.h>
#include <dxgi1_2.h>

namespace quorin::platform::windows_impl {
namespace {

// The longest a grab waits for a new image; a desktop that does not change within it gives a
// Timeout, not a repeated image.
constexpr UINT kAcquireTimeoutMs = 16;

AgentError step_failed(std::string_view step, HRESULT hr) {
  return AgentError::internal(fmt::format("{}: {}", step, hresult_text(hr)));
}

GrabError grab_failed(AgentError error) { return GrabError{GrabFailure::Failed, std::move(error)}; }

// Releases the acquired image on every path out of a grab.
struct FrameRelease {
  // Borrowed, not counted: the duplication has to outlive this guard, so grab must not reset it
  // while the guard exists.
  IDXGIOutputDuplication* duplication;
  // Cleared once grab releases the image itself, so that it is not released twice.
  bool armed = true;
  ~FrameRelease() {
    if (armed) duplication->ReleaseFrame();
  }
};

}  // namespace

DxgiDuplication::DxgiDuplication() = default;
DxgiDuplication::~DxgiDuplication() { close(); }
DxgiDuplication::DxgiDuplication(DxgiDuplication&&) noexcept = default;
DxgiDuplication& DxgiDuplication::operator=(DxgiDuplication&&) noexcept = default;

bool DxgiDuplication::is_open() const { return static_cast<bool>(duplication_); }

// Harmless on an object that is closed or moved from, since resetting a null reference does
// nothing; the destructor relies on that after an explicit close.
void DxgiDuplication::close() {
  duplication_.reset();
  context_.reset();
  device_.reset();
}

AgentResult<void> DxgiDuplication::open(std::uint64_t monitor_index) {
  // Tried in this order: 11.0 first, 10.1 where the hardware has no more.
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1};
  ComRef<ID3D11Device> device;
  ComRef<ID3D11DeviceContext> context;
  HRESULT hr = ::D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                   D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, 2, D3D11_SDK_VERSION,
                                   device.put(), nullptr, context.put());
  if (FAILED(hr)) return fail(step_failed("D3D11CreateDevice failed", hr));
  if (!device) return fail(AgentError::internal("D3D11CreateDevice returned no device"));
  if (!context) return fail(AgentError::internal("D3D11CreateDevice returned no context"));

  ComRef<IDXGIDevice> dxgi_device;
  hr = device->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(dxgi_device.put()));
  // A success code with a null pointer is reported as E_POINTER, so that the message does not pair
  // a failure with a success code. The later steps do the same.
  if (FAILED(hr) || !dxgi_device) {
    return fail(step_failed("ID3D11Device cast IDXGIDevice", FAILED(hr) ? hr : E_POINTER));
  }
  ComRef<IDXGIAdapter> adapter;
  hr = dxgi_device->GetAdapter(adapter.put());
  if (FAILED(hr) || !adapter) {
    return fail(step_failed("IDXGIDevice::GetAdapter", FAILED(hr) ? hr : E_POINTER));
  }
  // EnumOutputs takes a 32-bit index. Without this check 4294967296 would be cut to 0 and silently
  // open the first monitor.
  if (monitor_index > 0xFFFFFFFFu) {
    return fail(step_failed(fmt::format("IDXGIAdapter::EnumOutputs({})", monitor_index),
                            DXGI_ERROR_NOT_FOUND));
  }
  ComRef<IDXGIOutput> output;
  hr = adapter->EnumOutputs(static_cast<UINT>(monitor_index), output.put());
  if (FAILED(hr) || !output) {
    return fail(step_failed(fmt::format("IDXGIAdapter::EnumOutputs({})", monitor_index),
                            FAILED(hr) ? hr : E_POINTER));
  }
  ComRef<IDXGIOutput1> output1;
  hr = output->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(output1.put()));
  if (FAILED(hr) || !output1)
    return fail(step_failed("IDXGIOutput1 cast", FAILED(hr) ? hr : E_POINTER));
  ComRef<IDXGIOutputDuplication> duplication;
  hr = output1->DuplicateOutput(device.get(), duplication.put());
  if (FAILED(hr) || !duplication) {
    return fail(step_failed("DuplicateOutput", FAILED(hr) ? hr : E_POINTER));
  }
  // The old objects are released here, in the order close() uses.
  duplication_ = std::move(duplication);
  context_ = std::move(context);
  device_ = std::move(device);
  return {};
}

Result<DuplicatedFrame, GrabError> DxgiDuplication::grab(
    std::optional<std::chrono::steady_clock::time_point> start) {
  if (!duplication_ || !device_ || !context_) {
    return fail(grab_failed(AgentError::internal("no desktop duplication is open")));
  }
  DXGI_OUTDUPL_FRAME_INFO info{};
  ComRef<IDXGIResource> resource;
  HRESULT hr = duplication_->AcquireNextFrame(kAcquireTimeoutMs, &info, resource.put());
  // No image is held after lost access or a timeout, so both return before the releasing guard is
  // set up.
  if (hr == DXGI_ERROR_ACCESS_LOST) {
    // Makes is_open() false. The device and context stay until the next successful open replaces
    // them or close() releases them.
    duplication_.reset();
    return fail(
        GrabError{GrabFailure::Lost, AgentError::internal("DXGI access lost; reinit needed")});
  }
  if (hr == DXGI_ERROR_WAIT_TIMEOUT) {
    return fail(GrabError{GrabFailure::Timeout, AgentError::internal("frame timeout")});
  }
  if (FAILED(hr)) return fail(grab_failed(step_failed("AcquireNextFrame failed", hr)));
  // Every later failure still hands the image back, so the next grab can acquire.
  FrameRelease release{duplication_.get()};
  if (!resource)
    return fail(grab_failed(AgentError::internal("AcquireNextFrame returned no resource")));

  ComRef<ID3D11Texture2D> texture;
  hr = resource->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(texture.put()));
  if (FAILED(hr) || !texture) {
    return fail(grab_failed(step_failed("ID3D11Texture2D cast", FAILED(hr) ? hr : E_POINTER)));
  }
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  // Starting from the source's description keeps the dimensions and mip levels equal, as
  // CopyResource requires. The changes below make a texture the CPU can read: staging textures
  // allow no bind flags.
  D3D11_TEXTURE2D_DESC staging_desc = desc;
  staging_desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  staging_desc.Usage = D3D11_USAGE_STAGING;
  staging_desc.BindFlags = 0;
  staging_desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  staging_desc.MiscFlags = 0;
  ComRef<ID3D11Texture2D> staging;
  hr = device_->CreateTexture2D(&staging_desc, nullptr, staging.put());
  if (FAILED(hr)) return fail(grab_failed(step_failed("CreateTexture2D staging", hr)));
  if (!staging) return fail(grab_failed(AgentError::internal("staging texture missing")));

  context_->CopyResource(staging.get(), texture.get());
  D3D11_MAPPED_SUBRESOURCE mapped{};
  // Without a do-not-wait flag, Map blocks until the queued copy has finished, so the pixels are
  // complete when it returns.
  hr = context_->Map(staging.get(), 0, D3D11_MAP_READ, 0, &mapped);
  if (FAILED(hr)) return fail(grab_failed(step_failed("ID3D11DeviceContext::Map", hr)));
  // The pitch may exceed width × 4. An image 1366 pixels wide needs 5464 bytes a row; with a pitch
  // of 5504 and 768 rows, 4,227,072 bytes are copied, padding included.
  const std::size_t size = static_cast<std::size_t>(mapped.RowPitch) * desc.Height;
  std::shared_ptr<std::uint8_t[]> bytes(new std::uint8_t[size]);
  // Must happen before Unmap, which invalidates the mapped pointer.
  std::memcpy(bytes.get(), mapped.pData, size);
  context_->Unmap(staging.get(), 0);

  // Disarmed first, then released by hand, because the guard's destructor could not report a
  // failure. If the release fails, the copied image is discarded.
  release.armed = false;
  hr = duplication_->ReleaseFrame();
  if (FAILED(hr)) return fail(grab_failed(step_failed("ReleaseFrame", hr)));

  DuplicatedFrame frame;
  // Without a start instant the timestamp stays 0. Otherwise it is the time from the start to this
  // point, after the copy: 1.5 seconds gives 1500000.
  if (start) {
    frame.timestamp_us =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - *start)
                                       .count());
  }
  frame.bytes = std::move(bytes);
  frame.size = size;
  frame.width = desc.Width;
  frame.height = desc.Height;
  frame.stride = mapped.RowPitch;
  return frame;
}

}  // namespace quorin::platform::windows_impl
