/*
 * Fills a buffer with random bytes from Windows or ends the process, so a normal return means that
 * every byte was written. The preferred generator runs first; when it fails part-way, the fallback
 * writes the whole buffer again from its start.
 */
#include "platform/windows/system_random.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/windows/win_util.hpp"
// After windows.h.
#include <bcrypt.h>

namespace quorin::platform::windows_impl {
namespace {

using RtlGenRandomFn = BOOLEAN(WINAPI*)(PVOID, ULONG);

bool rtl_gen_random(std::span<std::uint8_t> out) {
  static const RtlGenRandomFn fn = [] {
    RtlGenRandomFn f = nullptr;
    if (HMODULE advapi = ::LoadLibraryW(L"advapi32.dll")) {
      f = reinterpret_cast<RtlGenRandomFn>(
          reinterpret_cast<void*>(::GetProcAddress(advapi, "SystemFunction036")));
    }
    return f;
  }();
  if (fn == nullptr) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    // The length parameter is a 32-bit ULONG, so a longer buffer goes in pieces of at most 1 GiB.
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    if (!fn(out.data() + done, n)) return false;
    done += n;
  }
  return true;
}

}  // namespace

// An empty span returns at once, without calling either source.
void fill_system_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    if (::BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      break;
    }
    done += n;
  }
  if (done == out.size()) return;
  if (rtl_gen_random(out)) return;
  std::fputs("fatal: the system random-number source failed\n", stderr);
  std::abort();
}

}  // namespace quorin::platform::windows_impl
