// Screen capture on X11: one private display connection per capturer, the
// monitor's rectangle of the root window copied by the server into a MIT-SHM
// segment kept for as long as the monitor is open (a plain GetImage when the
// server has no MIT-SHM); the frame points into it. With the DAMAGE extension
// the capturer knows when the screen has not changed since the last grab, and
// (with XFixes regions) which rows did: a grab then has the server copy only
// those rows into the segment, whose other rows still hold the screen as it is.
// A change of the desktop's layout (RandR's notifications, and a check at most
// a second apart) closes the monitor, to be opened again at its new size.
#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/capture.hpp"
#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_monitors.hpp"

namespace quorin::platform {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// How often a grabber checks that its monitor still has the same rectangle
// when no RandR notification told it to.
constexpr auto kGeometryCheckPeriod = std::chrono::seconds(1);
// How often a grab copies the whole monitor whatever the damage says: the
// screen as the segment holds it is never older than this.
constexpr auto kWholeGrabPeriod = std::chrono::seconds(1);
// Changed rows closer than this are copied with one request, and a grab makes
// at most kMaxRowSpans requests: each costs the server a little.
constexpr std::uint32_t kRowSpanGap = 16;
constexpr std::size_t kMaxRowSpans = 8;

// The bounding box of damage reports, in root-window coordinates.
struct Box {
  xcb_rectangle_t rect{0, 0, 0, 0};
  bool empty() const { return rect.width == 0 || rect.height == 0; }
  void add(const xcb_rectangle_t& r) {
    if (r.width == 0 || r.height == 0) return;
    if (empty()) {
      rect = r;
      return;
    }
    const std::int32_t x0 = std::min<std::int32_t>(rect.x, r.x);
    const std::int32_t y0 = std::min<std::int32_t>(rect.y, r.y);
    const std::int32_t x1 = std::max<std::int32_t>(rect.x + rect.width, r.x + r.width);
    const std::int32_t y1 = std::max<std::int32_t>(rect.y + rect.height, r.y + r.height);
    rect = {static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y0),
            static_cast<std::uint16_t>(x1 - x0), static_cast<std::uint16_t>(y1 - y0)};
  }
};

// Frame ids, unique in the process (FrameChanges::id).
std::atomic<std::uint64_t> next_frame_id{1};

// The rows of `rects` (root-window coordinates) that lie in `rect`, relative to
// its top: sorted spans, neighbours closer than kRowSpanGap joined, at most
// kMaxRowSpans (the closest ones joined first).
std::vector<FrameRows> rows_within(std::span<const xcb_rectangle_t> rects,
                                   const MonitorRect& rect) {
  std::vector<FrameRows> rows;
  const std::int64_t left = rect.x;
  const std::int64_t right = left + rect.width;
  const std::int64_t top = rect.y;
  const std::int64_t bottom = top + rect.height;
  for (const xcb_rectangle_t& r : rects) {
    const std::int64_t x0 = std::max<std::int64_t>(r.x, left);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{r.x} + r.width, right);
    const std::int64_t y0 = std::max<std::int64_t>(r.y, top);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{r.y} + r.height, bottom);
    if (x0 >= x1 || y0 >= y1) continue;
    rows.push_back({static_cast<std::uint32_t>(y0 - top), static_cast<std::uint32_t>(y1 - top)});
  }
  std::sort(rows.begin(), rows.end(),
            [](const FrameRows& a, const FrameRows& b) { return a.begin < b.begin; });
  std::vector<FrameRows> joined;
  for (const FrameRows& r : rows) {
    if (!joined.empty() && r.begin <= joined.back().end + kRowSpanGap) {
      joined.back().end = std::max(joined.back().end, r.end);
    } else {
      joined.push_back(r);
    }
  }
  while (joined.size() > kMaxRowSpans) {
    std::size_t closest = 0;
    for (std::size_t i = 1; i + 1 < joined.size(); ++i) {
      if (joined[i + 1].begin - joined[i].end < joined[closest + 1].begin - joined[closest].end) {
        closest = i;
      }
    }
    joined[closest].end = joined[closest + 1].end;
    joined.erase(joined.begin() + static_cast<std::ptrdiff_t>(closest) + 1);
  }
  return joined;
}

std::uint64_t micros_since(const std::optional<Clock::time_point>& start) {
  if (!start) return 0;
  const auto elapsed = Clock::now() - *start;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

std::string describe(const MonitorRect& r) {
  return fmt::format("{}x{}{:+}{:+}", r.width, r.height, r.x, r.y);
}

// The size the root window has now: the connection's set-up data keeps the
// size the screen had when it was opened.
AgentResult<FrameSize> screen_size(const x11::Connection& conn) {
  xcb_generic_error_t* raw = nullptr;
  x11::Reply<xcb_get_geometry_reply_t> reply(
      xcb_get_geometry_reply(conn.get(), xcb_get_geometry(conn.get(), conn.root()), &raw));
  x11::ErrorPtr error(raw);
  if (!reply) {
    return fail(AgentError::internal(
        fmt::format("GetGeometry: {}", x11::describe_failure(conn, error.get()))));
  }
  return FrameSize{reply->width, reply->height};
}

// The rectangle of monitor `index` clipped to the root window; the whole
// screen stands for monitor 0 when the server reports no monitors.
AgentResult<MonitorRect> capture_rect(const x11::Connection& conn, std::uint64_t index) {
  QUORIN_TRY_ASSIGN(auto monitors, x11::query_monitors(conn));
  QUORIN_TRY_ASSIGN(const FrameSize screen, screen_size(conn));
  MonitorRect rect{0, 0, screen.width, screen.height};
  if (!monitors.empty()) {
    if (index >= monitors.size()) {
      return fail(AgentError::internal(
          fmt::format("no monitor with index {} (the display has {})", index, monitors.size())));
    }
    rect = monitors[index].rect;
  } else if (index != 0) {
    return fail(
        AgentError::internal(fmt::format("no monitor with index {} (the display has 1)", index)));
  }
  const std::int64_t x0 = std::max<std::int64_t>(rect.x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(rect.y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, screen.width);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, screen.height);
  if (x1 <= x0 || y1 <= y0) {
    return fail(AgentError::internal(fmt::format("monitor {} lies outside the screen", index)));
  }
  return MonitorRect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                     static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
}

// The row pitch of a Z-format image of the root's depth, after checking that
// its pixels are 32-bit little-endian xRGB, i.e. BGRx bytes in memory.
AgentResult<std::uint32_t> bgrx_stride(const x11::Connection& conn, std::uint32_t width) {
  const xcb_setup_t* setup = xcb_get_setup(conn.get());
  const xcb_screen_t& screen = conn.screen();
  const xcb_visualtype_t* visual = nullptr;
  for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem > 0 && visual == nullptr;
       xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen.root_visual) {
        visual = v.data;
        break;
      }
    }
  }
  const xcb_format_t* format = nullptr;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    if (f.data->depth == screen.root_depth) format = f.data;
  }
  const bool bgrx = visual != nullptr && format != nullptr && format->bits_per_pixel == 32 &&
                    visual->red_mask == 0xff0000 && visual->green_mask == 0x00ff00 &&
                    visual->blue_mask == 0x0000ff &&
                    setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  if (!bgrx) {
    return fail(AgentError::internal(
        fmt::format("unsupported X pixel format: depth {}, {} bits per pixel", screen.root_depth,
                    format != nullptr ? format->bits_per_pixel : 0)));
  }
  const std::uint32_t pad = format->scanline_pad != 0 ? format->scanline_pad : 32;
  const std::uint64_t bits = std::uint64_t{width} * 32;
  return static_cast<std::uint32_t>((bits + pad - 1) / pad * pad / 8);
}

// A shared-memory segment that the X server writes the image into.
class ShmSegment {
 public:
  static AgentResult<std::unique_ptr<ShmSegment>> attach(const x11::Connection& conn,
                                                         std::size_t size) {
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) {
      return fail(AgentError::internal(fmt::format("shmget: {}", std::strerror(errno))));
    }
    void* addr = shmat(id, nullptr, SHM_RDONLY);
    if (addr == reinterpret_cast<void*>(-1)) {
      const int err = errno;
      shmctl(id, IPC_RMID, nullptr);
      return fail(AgentError::internal(fmt::format("shmat: {}", std::strerror(err))));
    }
    auto segment = std::unique_ptr<ShmSegment>(new ShmSegment(conn, id, addr, size));
    x11::ErrorPtr error(xcb_request_check(
        conn.get(),
        xcb_shm_attach_checked(conn.get(), segment->seg_, static_cast<std::uint32_t>(id), 0)));
    // Marked for removal at once: the segment goes when both sides detach, even
    // if this process dies.
    shmctl(id, IPC_RMID, nullptr);
    if (error || conn.broken()) {
      segment->attached_ = false;
      return fail(AgentError::internal(
          fmt::format("ShmAttach: {}", x11::describe_failure(conn, error.get()))));
    }
    return segment;
  }

  ~ShmSegment() {
    if (attached_ && !conn_.broken()) {
      xcb_shm_detach(conn_.get(), seg_);
      xcb_flush(conn_.get());
    }
    shmdt(addr_);
  }
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  xcb_shm_seg_t id() const { return seg_; }
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(addr_); }
  std::size_t size() const { return size_; }

 private:
  ShmSegment(const x11::Connection& conn, int, void* addr, std::size_t size)
      : conn_(conn), seg_(xcb_generate_id(conn.get())), addr_(addr), size_(size) {}

  const x11::Connection& conn_;
  xcb_shm_seg_t seg_;
  void* addr_;
  std::size_t size_;
  bool attached_ = true;
};

// When to check that the open monitor still has the rectangle it was opened
// with: at once after a RandR notification (the server sends one for a new
// screen size, a changed output or a monitor added or removed), else once a
// period, for servers that send none. Kept apart from the grab itself.
class LayoutWatch {
 public:
  // Asks the server for RandR's notifications on `conn`; without RandR only the
  // periodic check remains.
  void watch(const x11::Connection& conn) {
    next_check_ = Clock::now() + kGeometryCheckPeriod;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn.get(), &xcb_randr_id);
    if (ext == nullptr || ext->present == 0) return;
    x11::ErrorPtr error(xcb_request_check(
        conn.get(), xcb_randr_select_input_checked(conn.get(), conn.root(),
                                                   XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                                       XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                                       XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE)));
    if (error) return;
    first_event_ = ext->first_event;
    notified_by_randr_ = true;
  }

  // True for a RandR notification, which makes a check due.
  bool take(const xcb_generic_event_t& event) {
    if (!notified_by_randr_) return false;
    const std::uint8_t type = event.response_type & 0x7f;
    if (type != first_event_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY &&
        type != first_event_ + XCB_RANDR_NOTIFY) {
      return false;
    }
    notified_ = true;
    return true;
  }

  // A notification came since the last check.
  bool notified() const { return notified_; }
  bool due() const { return notified_ || Clock::now() >= next_check_; }
  void checked() {
    notified_ = false;
    next_check_ = Clock::now() + kGeometryCheckPeriod;
  }

 private:
  std::uint8_t first_event_ = 0;
  bool notified_by_randr_ = false;
  bool notified_ = false;
  Clock::time_point next_check_;
};

// An open monitor: the connection, the rectangle and, with MIT-SHM, the segment.
class Grabber {
 public:
  static AgentResult<std::unique_ptr<Grabber>> open(std::uint64_t index) {
    QUORIN_TRY_ASSIGN(auto conn, x11::Connection::open());
    auto grabber = std::unique_ptr<Grabber>(new Grabber(std::move(conn), index));
    QUORIN_TRY_VOID(grabber->init());
    return grabber;
  }

  Result<CapturedFrame, CaptureError> grab(const std::optional<Clock::time_point>& start) {
    read_events();
    if (layout_.due()) {
      if (auto changed = check_layout()) return fail(std::move(*changed));
    }
    return grab_image(start);
  }

  bool broken() const { return conn_.broken(); }
  FrameSize size() const { return {rect_.width, rect_.height}; }
  bool tracks_damage() const { return damage_ != XCB_NONE; }
  int fd() const { return xcb_get_file_descriptor(conn_.get()); }

  // Reads the events that have arrived without blocking; true when the screen
  // was drawn on since the last grab, when RandR reported a change of the
  // layout (a shrunk screen is not drawn on), or when the connection broke
  // (the grab says how).
  bool poll_changed() {
    read_events();
    return changed_ || layout_.notified() || conn_.broken();
  }

 private:
  Grabber(x11::Connection conn, std::uint64_t index) : conn_(std::move(conn)), index_(index) {}

  AgentResult<void> init() {
    // Watched before the rectangle is read: a change from here on is noticed.
    layout_.watch(conn_);
    QUORIN_TRY_ASSIGN(rect_, capture_rect(conn_, index_));
    QUORIN_TRY_ASSIGN(stride_, bgrx_stride(conn_, rect_.width));
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_.get(), &xcb_shm_id);
    if (ext != nullptr && ext->present != 0) {
      auto segment = ShmSegment::attach(conn_, std::size_t{stride_} * rect_.height);
      // A server that cannot reach our memory (another host) still answers GetImage.
      if (segment) shm_ = std::move(*segment);
    }
    track_damage();
    if (conn_.broken()) return fail(AgentError::internal(conn_.broken_text()));
    return {};
  }

  // Why the open monitor no longer matches the desktop, if it does not: its
  // rectangle moved or changed size (the screen's too), or it went away.
  std::optional<CaptureError> check_layout() {
    layout_.checked();
    auto rect = capture_rect(conn_, index_);
    if (!rect && conn_.broken()) return lost();
    if (rect && *rect == rect_) return std::nullopt;
    count_layout_change();
    if (!rect) {
      return CaptureError::changed(
          fmt::format("monitor {} changed: {}; reinit needed", index_, rect.error().display()));
    }
    return CaptureError::changed(
        fmt::format("monitor {} changed its geometry ({} to {}); reinit needed", index_,
                    describe(rect_), describe(*rect)));
  }

  // A request for the image failed with `error`: a layout that changed under
  // it (a shrunk screen fails with BadMatch), else a failure of its own.
  CaptureError image_failed(std::string_view request, const xcb_generic_error_t* error) {
    if (conn_.broken()) return lost();
    if (auto changed = check_layout()) return std::move(*changed);
    return CaptureError::failed(
        AgentError::internal(fmt::format("{}: {}", request, x11::describe_failure(conn_, error))));
  }

  Result<CapturedFrame, CaptureError> grab_image(const std::optional<Clock::time_point>& start) {
    const std::size_t size = std::size_t{stride_} * rect_.height;
    const auto now = Clock::now();
    // Only the rows that changed, when the segment holds the rest as it is.
    const bool whole = !shm_ || !segment_current_ || damage_ == XCB_NONE || now >= next_whole_grab_;
    std::vector<FrameRows> rows;
    std::optional<unsigned> boxed;  // the rows are the box's; the sequence of the damage's clearing
    if (damage_ == XCB_NONE) {
      rows.assign(1, FrameRows{0, rect_.height});
    } else {
      auto taken = take_damage(whole);
      rows = std::move(taken.rows);
      boxed = taken.boxed;
    }
    const std::uint8_t* pixels = nullptr;
    if (shm_) {
      if (auto failure = copy_rows(rows)) return fail(std::move(*failure));
      if (damage_ != XCB_NONE) {
        if (auto failure = copy_late_damage(boxed, rows)) return fail(std::move(*failure));
      }
      pixels = shm_->data();
    } else {
      image_.reset();
      xcb_generic_error_t* raw = nullptr;
      x11::Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
          conn_.get(),
          xcb_get_image(conn_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, conn_.root(),
                        static_cast<std::int16_t>(rect_.x), static_cast<std::int16_t>(rect_.y),
                        static_cast<std::uint16_t>(rect_.width),
                        static_cast<std::uint16_t>(rect_.height), ~0u),
          &raw));
      x11::ErrorPtr error(raw);
      if (!reply) return fail(image_failed("GetImage", error.get()));
      const auto length = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
      if (length < size) {
        return fail(CaptureError::failed(AgentError::internal(
            fmt::format("GetImage returned {} bytes, expected {}", length, size))));
      }
      pixels = xcb_get_image_data(reply.get());
      image_ = std::move(reply);
    }
    if (whole) next_whole_grab_ = now + kWholeGrabPeriod;
    // The bytes stay where the server put them until the next grab: a
    // non-owning pointer, as the capture interface allows.
    CapturedFrame frame;
    frame.timestamp_us = micros_since(start);
    frame.data =
        FrameBytes{std::shared_ptr<const std::uint8_t[]>(std::shared_ptr<void>(), pixels), size};
    frame.width = rect_.width;
    frame.height = rect_.height;
    frame.stride = stride_;
    const std::uint64_t id = next_frame_id.fetch_add(1, std::memory_order_relaxed);
    frame.changes = FrameChanges{id, whole ? 0 : last_frame_id_, std::move(rows)};
    last_frame_id_ = id;
    return frame;
  }

  // Without DAMAGE every wait reports a change, and the caller grabs at each tick.
  void track_damage() {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_.get(), &xcb_damage_id);
    if (ext == nullptr || ext->present == 0) return;
    x11::Reply<xcb_damage_query_version_reply_t> version(xcb_damage_query_version_reply(
        conn_.get(), xcb_damage_query_version(conn_.get(), 1, 1), nullptr));
    if (!version) return;
    const xcb_damage_damage_t damage = xcb_generate_id(conn_.get());
    x11::ErrorPtr error(xcb_request_check(
        conn_.get(), xcb_damage_create_checked(conn_.get(), damage, conn_.root(),
                                               XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX)));
    if (error) return;
    damage_ = damage;
    damage_event_ = static_cast<std::uint8_t>(ext->first_event + XCB_DAMAGE_NOTIFY);
    // Without XFixes regions (version 2) the damage says only that something
    // changed, and every grab copies the whole monitor.
    const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(conn_.get(), &xcb_xfixes_id);
    if (fixes == nullptr || fixes->present == 0) return;
    x11::Reply<xcb_xfixes_query_version_reply_t> fixes_version(xcb_xfixes_query_version_reply(
        conn_.get(), xcb_xfixes_query_version(conn_.get(), 2, 0), nullptr));
    if (!fixes_version || fixes_version->major_version < 2) return;
    const xcb_xfixes_region_t region = xcb_generate_id(conn_.get());
    x11::ErrorPtr region_error(xcb_request_check(
        conn_.get(), xcb_xfixes_create_region_checked(conn_.get(), region, 0, nullptr)));
    if (!region_error) parts_ = region;
  }

  // The rows a grab copies and, when they are the box's, the sequence number
  // of the request that cleared the damage.
  struct Taken {
    std::vector<FrameRows> rows;
    std::optional<unsigned> boxed;
  };

  // Clears the damage so far, before the image is taken: drawing from here on
  // is reported again, since this grab may miss it. The rows to copy: all with
  // `whole`; the box of the damage the events told of, when it covers most of
  // the monitor (the exact rows would save little) or there are no regions;
  // else exactly the damaged rows, which the damage hands over as a region
  // (one round trip more).
  Taken take_damage(bool whole) {
    read_events();
    changed_ = false;
    const std::vector<FrameRows> box_rows =
        box_.empty() ? std::vector<FrameRows>{} : rows_within(std::span(&box_.rect, 1), rect_);
    box_ = {};
    std::uint32_t boxed_rows = 0;
    for (const FrameRows& r : box_rows) boxed_rows += r.end - r.begin;
    if (whole || parts_ == XCB_NONE || boxed_rows >= rect_.height / 4 * 3) {
      const unsigned sequence =
          xcb_damage_subtract(conn_.get(), damage_, XCB_NONE, XCB_NONE).sequence;
      cleared_at_ = sequence;
      if (whole) return {{FrameRows{0, rect_.height}}, std::nullopt};
      return {box_rows, sequence};
    }
    // The whole damage moves into the region: what it held is exactly what
    // was drawn since the last grab.
    cleared_at_ = xcb_damage_subtract(conn_.get(), damage_, XCB_NONE, parts_).sequence;
    x11::Reply<xcb_xfixes_fetch_region_reply_t> region(xcb_xfixes_fetch_region_reply(
        conn_.get(), xcb_xfixes_fetch_region(conn_.get(), parts_), nullptr));
    if (!region) return {{FrameRows{0, rect_.height}}, std::nullopt};
    const std::span<const xcb_rectangle_t> rects(
        xcb_xfixes_fetch_region_rectangles(region.get()),
        static_cast<std::size_t>(xcb_xfixes_fetch_region_rectangles_length(region.get())));
    return {rows_within(rects, rect_), std::nullopt};
  }

  // Reads the events that have arrived: layout notifications, and damage
  // reports, which grow the box of the damage not yet cleared and say that the
  // screen changed.
  void read_events() {
    while (x11::Reply<xcb_generic_event_t> event{xcb_poll_for_event(conn_.get())}) {
      if (!layout_.take(*event)) note_damage(*event, nullptr);
    }
  }

  // A damage report: drawing the grab that cleared the damage at cleared_at_
  // covers (into `late` when given, else ignored: the region held it), or
  // drawing after it (into the box, and the screen changed).
  void note_damage(const xcb_generic_event_t& event, Box* late) {
    if ((event.response_type & 0x7f) != damage_event_) return;
    const auto& damage = reinterpret_cast<const xcb_damage_notify_event_t&>(event);
    if (static_cast<std::int32_t>(event.full_sequence - cleared_at_) < 0) {
      if (late != nullptr) late->add(damage.area);
      return;
    }
    box_.add(damage.area);
    changed_ = true;
  }

  // Drawing that came before the damage was cleared but whose report had not
  // arrived when the box was taken: it reached the connection before the
  // copies' replies. Its rows that the box missed are copied now.
  std::optional<CaptureError> copy_late_damage(std::optional<unsigned> boxed,
                                               std::vector<FrameRows>& rows) {
    Box late;
    while (x11::Reply<xcb_generic_event_t> event{xcb_poll_for_queued_event(conn_.get())}) {
      if (!layout_.take(*event)) note_damage(*event, boxed ? &late : nullptr);
    }
    if (late.empty()) return std::nullopt;
    std::vector<FrameRows> missing;
    for (const FrameRows& r : rows_within(std::span(&late.rect, 1), rect_)) {
      const bool covered = std::any_of(rows.begin(), rows.end(), [&](const FrameRows& c) {
        return c.begin <= r.begin && r.end <= c.end;
      });
      if (!covered) missing.push_back(r);
    }
    if (missing.empty()) return std::nullopt;
    if (auto failure = copy_rows(missing)) return failure;
    rows.insert(rows.end(), missing.begin(), missing.end());
    std::sort(rows.begin(), rows.end(),
              [](const FrameRows& a, const FrameRows& b) { return a.begin < b.begin; });
    std::vector<FrameRows> joined;
    for (const FrameRows& r : rows) {
      if (!joined.empty() && r.begin <= joined.back().end) {
        joined.back().end = std::max(joined.back().end, r.end);
      } else {
        joined.push_back(r);
      }
    }
    rows = std::move(joined);
    return std::nullopt;
  }

  // Has the server copy `rows` of the monitor into the segment, each in its
  // place: one request per span, all sent before the first reply is read.
  std::optional<CaptureError> copy_rows(const std::vector<FrameRows>& rows) {
    segment_current_ = false;  // until every copy is in
    std::vector<xcb_shm_get_image_cookie_t> cookies;
    cookies.reserve(rows.size());
    for (const FrameRows& r : rows) {
      cookies.push_back(xcb_shm_get_image(
          conn_.get(), conn_.root(), static_cast<std::int16_t>(rect_.x),
          static_cast<std::int16_t>(rect_.y + static_cast<std::int32_t>(r.begin)),
          static_cast<std::uint16_t>(rect_.width), static_cast<std::uint16_t>(r.end - r.begin), ~0u,
          XCB_IMAGE_FORMAT_Z_PIXMAP, shm_->id(), r.begin * stride_));
    }
    std::optional<CaptureError> failure;
    x11::ErrorPtr refused;  // the first copy's error, when one failed
    bool unanswered = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      xcb_generic_error_t* raw = nullptr;
      x11::Reply<xcb_shm_get_image_reply_t> reply(
          xcb_shm_get_image_reply(conn_.get(), cookies[i], &raw));
      x11::ErrorPtr error(raw);
      if (failure || unanswered) continue;  // the other replies are still taken off the connection
      if (!reply) {
        unanswered = true;
        refused = std::move(error);
        continue;
      }
      const std::size_t expected = std::size_t{stride_} * (rows[i].end - rows[i].begin);
      if (reply->size < expected) {
        failure = CaptureError::failed(AgentError::internal(
            fmt::format("ShmGetImage returned {} bytes, expected {}", reply->size, expected)));
      }
    }
    if (unanswered) return image_failed("ShmGetImage", refused.get());
    if (!failure) segment_current_ = true;
    return failure;
  }

  CaptureError lost() const {
    return CaptureError::lost(fmt::format("{}; reinit needed", conn_.broken_text()));
  }

  x11::Connection conn_;
  std::uint64_t index_;
  MonitorRect rect_;
  std::uint32_t stride_ = 0;
  std::unique_ptr<ShmSegment> shm_;          // declared after conn_: detached before the disconnect
  x11::Reply<xcb_get_image_reply_t> image_;  // the last frame without MIT-SHM
  LayoutWatch layout_;
  xcb_damage_damage_t damage_ = XCB_NONE;  // goes with the connection
  xcb_xfixes_region_t parts_ = XCB_NONE;   // the damage taken at a grab; goes with it too
  std::uint8_t damage_event_ = 0;
  bool changed_ = true;
  bool segment_current_ = false;  // every row of the segment was copied by the grabs since open
  Box box_;                       // of the damage reported since it was last cleared
  unsigned cleared_at_ = 0;       // the sequence number of the request that cleared it
  Clock::time_point next_whole_grab_;
  std::uint64_t last_frame_id_ = 0;
};

class X11Capturer final : public ScreenCapturer {
 public:
  Task<AgentResult<void>> start(CaptureConfig config) override {
    start_instant_ = Clock::now();
    monitor_index_ = config.monitor_index;
    const std::uint64_t index = config.monitor_index;
    auto opened = co_await run_blocking([index] { return Grabber::open(index); });
    if (!opened) co_return fail(std::move(opened).error());
    // The previous monitor is closed on the pool too (a detach and a disconnect).
    std::unique_ptr<Grabber> previous = std::exchange(grabber_, std::move(*opened));
    if (previous)
      co_await run_blocking([previous = std::move(previous)]() mutable { previous.reset(); });
    co_return AgentResult<void>{};
  }

  Task<Result<CapturedFrame, CaptureError>> next_frame() override {
    if (!grabber_) {
      const std::uint64_t index = monitor_index_;
      auto opened = co_await run_blocking([index] { return Grabber::open(index); });
      if (!opened) co_return fail(CaptureError::failed(std::move(opened).error()));
      grabber_ = std::move(*opened);
    }
    // The grabber travels to the pool thread and back, so no two threads ever
    // use the connection at once.
    struct Outcome {
      std::unique_ptr<Grabber> grabber;  // handed back, or null when it was dropped
      Result<CapturedFrame, CaptureError> frame;
    };
    auto outcome =
        co_await run_blocking([grabber = std::move(grabber_), start = start_instant_]() mutable {
          auto frame = grabber->grab(start);
          // A changed layout or a lost display: opened afresh at the next call.
          if (!frame && (frame.error().kind == CaptureErrorKind::Changed ||
                         frame.error().kind == CaptureErrorKind::Lost)) {
            grabber.reset();
          }
          return Outcome{std::move(grabber), std::move(frame)};
        });
    grabber_ = std::move(outcome.grabber);
    co_return std::move(outcome.frame);
  }

  Task<std::optional<std::vector<MonitorInfo>>> monitors() override {
    auto listed = co_await run_blocking([] { return enumerate_monitors(); });
    if (!listed) co_return std::nullopt;
    co_return std::move(*listed);
  }

  std::optional<FrameSize> frame_size() const override {
    if (!grabber_) return std::nullopt;
    return grabber_->size();
  }

  Task<bool> wait_for_change(Clock::duration limit) override {
    if (!grabber_ || !grabber_->tracks_damage()) co_return true;
    if (grabber_->poll_changed()) co_return true;
    // The connection is idle between grabs: its socket becomes readable when
    // the server reports damage. The descriptor stays the connection's.
    auto ex = co_await asio::this_coro::executor;
    struct Borrowed {
      asio::posix::stream_descriptor descriptor;
      ~Borrowed() { descriptor.release(); }
    } borrowed{asio::posix::stream_descriptor(ex, grabber_->fd())};
    auto& socket = borrowed.descriptor;
    asio::steady_timer timer(ex, limit);
    const auto deadline = Clock::now() + limit;
    bool changed = false;
    while (!changed && Clock::now() < deadline) {
      boost::system::error_code ec;
      timer.expires_at(deadline);
      auto woke = co_await (socket.async_wait(asio::posix::stream_descriptor::wait_read,
                                              asio::redirect_error(asio::use_awaitable, ec)) ||
                            timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
      changed = grabber_->poll_changed();
      if (woke.index() == 1) break;
    }
    co_return changed;
  }

  Task<AgentResult<void>> stop() override {
    if (grabber_) {
      co_await run_blocking([grabber = std::move(grabber_)]() mutable { grabber.reset(); });
    }
    start_instant_.reset();
    co_return AgentResult<void>{};
  }

 private:
  std::optional<Clock::time_point> start_instant_;
  std::uint64_t monitor_index_ = 0;
  std::unique_ptr<Grabber> grabber_;
};

}  // namespace

AgentResult<std::unique_ptr<ScreenCapturer>> make_screen_capturer() {
  return std::unique_ptr<ScreenCapturer>(std::make_unique<X11Capturer>());
}

}  // namespace quorin::platform
