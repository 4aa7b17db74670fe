#include "media/banded_conversion.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorin::media {
namespace {

// Rows per band: a 1080-row picture makes 34 bands of about 12 µs each, small
// enough that a helper that wakes late still finds work, large enough that
// taking a band costs nothing next to converting it.
constexpr std::uint32_t kBandRows = 32;
// How long the caller spins for the helpers' last bands before it sleeps: a
// band takes far less, and a sleep costs a wake-up.
constexpr auto kSpinLimit = std::chrono::microseconds(200);

// The ranges as whole row pairs, sorted, merged where they touch, and cut into
// bands; no row pair is in two bands (two threads never write the same bytes).
void make_bands(std::span<const RowRange> rows, std::uint32_t height, std::vector<RowRange>& out) {
  out.clear();
  const std::uint32_t even_height = height & ~1u;
  for (const RowRange& r : rows) {
    const std::uint32_t begin = std::min(r.begin, even_height) & ~1u;
    const std::uint32_t end = std::min((std::min(r.end, height) + 1) & ~1u, even_height);
    if (begin < end) out.push_back({begin, end});
  }
  std::sort(out.begin(), out.end(),
            [](const RowRange& a, const RowRange& b) { return a.begin < b.begin; });
  std::size_t merged = 0;
  for (const RowRange& r : out) {
    if (merged > 0 && r.begin <= out[merged - 1].end) {
      out[merged - 1].end = std::max(out[merged - 1].end, r.end);
    } else {
      out[merged++] = r;
    }
  }
  out.resize(merged);
  const std::size_t ranges = out.size();
  for (std::size_t i = 0; i < ranges; ++i) {
    const RowRange r = out[i];
    out[i].end = std::min(r.end, r.begin + kBandRows);
    for (std::uint32_t y = out[i].end; y < r.end; y += kBandRows) {
      out.push_back({y, std::min(r.end, y + kBandRows)});
    }
  }
}

}  // namespace

struct BandedConverter::Shared {
  struct Job {
    BgraImage image{};
    std::span<std::uint8_t> out;
    const RowRange* bands = nullptr;
    std::uint32_t count = 0;
  };

  std::mutex mutex;
  std::condition_variable wake;      // helpers: a new job or the end
  std::condition_variable finished;  // caller: the last band is written
  bool stopping = false;             // guarded by mutex
  std::uint32_t generation = 0;      // guarded by mutex
  Job job;                           // of `generation`, guarded by mutex
  // The next band to take, tagged with its job's generation, so that a helper
  // that read an older job can never take a band of a newer one.
  std::atomic<std::uint64_t> cursor{0};
  std::atomic<std::uint32_t> done{0};

  // Takes and converts bands of job `generation` until none is left.
  void run(const Job& j, std::uint32_t gen) {
    std::uint64_t c = cursor.load(std::memory_order_acquire);
    while (static_cast<std::uint32_t>(c >> 32) == gen && static_cast<std::uint32_t>(c) < j.count) {
      if (!cursor.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) continue;
      bgra_to_i420_rows(j.image, j.out, j.bands[static_cast<std::uint32_t>(c)]);
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == j.count) {
        // Under the mutex, so that the caller cannot miss it between its
        // check and its wait.
        std::lock_guard lock(mutex);
        finished.notify_one();
      }
      c = cursor.load(std::memory_order_acquire);
    }
  }

  void helper() {
    std::uint32_t seen = 0;
    while (true) {
      Job j;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || generation != seen; });
        if (stopping) return;
        seen = generation;
        j = job;
      }
      run(j, seen);
    }
  }
};

BandedConverter::BandedConverter(unsigned helpers) : shared_(std::make_unique<Shared>()) {
  for (unsigned i = 0; i < helpers; ++i)
    threads_.emplace_back([s = shared_.get()] { s->helper(); });
}

BandedConverter::~BandedConverter() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  for (auto& t : threads_) t.join();
}

void BandedConverter::convert(const BgraImage& image, std::span<std::uint8_t> out,
                              std::span<const RowRange> rows) {
  make_bands(rows, image.height, bands_);
  const auto count = static_cast<std::uint32_t>(bands_.size());
  if (threads_.empty() || count <= 1) {
    for (const RowRange& band : bands_) bgra_to_i420_rows(image, out, band);
    return;
  }
  Shared& s = *shared_;
  Shared::Job j{image, out, bands_.data(), count};
  std::uint32_t gen = 0;
  {
    std::lock_guard lock(s.mutex);
    gen = ++s.generation;
    s.job = j;
    s.done.store(0, std::memory_order_relaxed);
    s.cursor.store(std::uint64_t{gen} << 32, std::memory_order_release);
  }
  // Only as many helpers as there are bands besides the caller's first.
  const unsigned wanted = std::min<unsigned>(helpers(), count - 1);
  if (wanted == helpers()) {
    s.wake.notify_all();
  } else {
    for (unsigned i = 0; i < wanted; ++i) s.wake.notify_one();
  }
  s.run(j, gen);
  // Bands a helper took are still being written.
  const auto spin_until = std::chrono::steady_clock::now() + kSpinLimit;
  while (s.done.load(std::memory_order_acquire) < count) {
    if (std::chrono::steady_clock::now() >= spin_until) {
      std::unique_lock lock(s.mutex);
      s.finished.wait(lock, [&] { return s.done.load(std::memory_order_acquire) >= count; });
      break;
    }
  }
}

}  // namespace quorin::media
