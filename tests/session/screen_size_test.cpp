// Screens of any size stream through the real session task to an independent
// viewer (aiortc) that decodes the pictures: a screen of odd size is padded by
// one column and row, a common laptop size streams as it is, a screen above the
// encoder's limit is scaled down. The viewer's clicks, fractions of the picture
// it decodes, land on the screen pixel they point at, and a button it leaves
// down goes up when the session ends. A screen the capturer cannot read ends
// the session with an error instead of leaving it Connected without video.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "scripted_session.hpp"
#include "support/load_timeout.hpp"
#include "two_monitors.hpp"
#include "x11_test_client.hpp"

namespace quorin::session {
namespace {

using namespace std::chrono_literals;
using media::testing::SendCommand;
using media::testing::Viewer;
using quorin::testing::RecordedEvent;

struct Screen {
  std::uint32_t width, height;                  // the agent's screen
  std::uint32_t picture_width, picture_height;  // what the viewer decodes
};
void PrintTo(const Screen& s, std::ostream* os) { *os << s.width << "x" << s.height; }

class ScreenSizeTest : public testing::ScriptedSessionTest,
                       public ::testing::WithParamInterface<Screen> {
 protected:
  quorin::testing::Xvfb::Options screen() const override {
    quorin::testing::Xvfb::Options options;
    options.width = GetParam().width;
    options.height = GetParam().height;
    return options;
  }

  SessionStatus wait_for_end() { return testing::wait_for_end(*manager_); }
};

std::string mouse(double x, double y, const char* action, int button) {
  return fmt::format(R"({{"kind":"mouse","x":{:.9f},"y":{:.9f},"action":"{}","button":{}}})", x, y,
                     action, button);
}

// The screen pixel a viewer's click at the centre of picture pixel `p` points
// at: padding repeats the last screen pixel, scaling stretches the picture
// over the whole screen.
std::int32_t pointed_at(std::uint32_t p, std::uint32_t picture, std::uint32_t screen) {
  if (picture >= screen && picture <= screen + 1)
    return static_cast<std::int32_t>(std::min(p, screen - 1));
  return static_cast<std::int32_t>((2 * std::uint64_t{p} + 1) * screen /
                                   (2 * std::uint64_t{picture}));
}

TEST_P(ScreenSizeTest, TheViewerDecodesThePictureAndItsClicksLandOnThePixelsItShows) {
  const Screen& c = GetParam();
  ASSERT_TRUE(xvfb_->paint_pattern());
  auto window = quorin::testing::EventWindow::open();
  ASSERT_TRUE(window);
  const SessionParams p = room_session("size-1");
  ASSERT_NO_FATAL_FAILURE(start_session(p));
  Viewer* viewer = offering_viewer("size-1", {"--frames", "20", "--deadline", "60"});
  ASSERT_TRUE(viewer);
  const auto offered_at = offered_at_;

  auto frames = viewer->next({"frames"}, 70s);
  ASSERT_TRUE(frames) << viewer->stderr_text();
  ASSERT_TRUE(frames->count && frames->longest_run && frames->sizes);
  EXPECT_GE(*frames->longest_run, 20u) << viewer->stderr_text();
  EXPECT_EQ(*frames->sizes,
            (std::vector<std::vector<std::uint32_t>>{{c.picture_width, c.picture_height}}));
  EXPECT_EQ(logs_.count({"encode failed"}), 0u);
  std::printf(
      "screen %ux%u: viewer decoded %llu frames of %ux%u; first after %llu ms, 20 in a row "
      "after %lld ms\n",
      c.width, c.height, static_cast<unsigned long long>(*frames->count), c.picture_width,
      c.picture_height, static_cast<unsigned long long>(frames->first_frame_ms.value_or(0)),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - offered_at)
                                 .count()));

  // Clicks at picture pixels: the corners, the padding, the middle.
  const std::uint32_t pw = c.picture_width, ph = c.picture_height;
  const std::pair<std::uint32_t, std::uint32_t> targets[] = {
      {0, 0}, {pw - 1, ph - 1}, {pw - 2, ph - 2}, {pw / 2, ph / 3}, {pw / 3 + 1, ph - 1}, {7, 5}};
  for (const auto& [px, py] : targets) {
    const double fx = (px + 0.5) / pw, fy = (py + 0.5) / ph;
    ASSERT_TRUE(viewer->command(SendCommand{"send", "input", mouse(fx, fy, "down", 0)}));
    ASSERT_TRUE(viewer->command(SendCommand{"send", "input", mouse(fx, fy, "up", 0)}));
  }
  const auto clicks = window->events(2 * std::size(targets), 10s);
  ASSERT_EQ(clicks.size(), 2 * std::size(targets));
  for (std::size_t i = 0; i < std::size(targets); ++i) {
    const auto& [px, py] = targets[i];
    const RecordedEvent& down = clicks[2 * i];
    EXPECT_EQ(down.type, RecordedEvent::Type::ButtonDown);
    EXPECT_EQ(down.detail, 1u);
    EXPECT_EQ(down.x, pointed_at(px, pw, c.width)) << "picture pixel " << px << "," << py;
    EXPECT_EQ(down.y, pointed_at(py, ph, c.height)) << "picture pixel " << px << "," << py;
    EXPECT_EQ(clicks[2 * i + 1].type, RecordedEvent::Type::ButtonUp);
  }

  // A right button the viewer leaves down goes up when the session ends.
  ASSERT_TRUE(viewer->command(SendCommand{"send", "input", mouse(0.5, 0.5, "down", 2)}));
  auto pressed = window->events(2 * std::size(targets) + 1, 10s);
  ASSERT_EQ(pressed.size(), 2 * std::size(targets) + 1);
  EXPECT_EQ(pressed.back().type, RecordedEvent::Type::ButtonDown);
  EXPECT_EQ(pressed.back().detail, 3u);
  command(R"(text {"type":"bye","sessionId":"size-1","from":"viewer"})");
  EXPECT_EQ(status_json(wait_for_end()), R"({"kind":"idle"})");
  auto released = window->events(2 * std::size(targets) + 2, 10s);
  ASSERT_EQ(released.size(), 2 * std::size(targets) + 2);
  EXPECT_EQ(released.back().type, RecordedEvent::Type::ButtonUp);
  EXPECT_EQ(released.back().detail, 3u);
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenSizeTest,
                         ::testing::Values(Screen{1279, 719, 1280, 720},     // padded
                                           Screen{1366, 768, 1366, 768},     // as it is
                                           Screen{4000, 1200, 3840, 1152}),  // scaled
                         [](const auto& info) {
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

// The person at the computer changes the resolution during a session, down
// and up again (RandR, as a display settings dialog does).
class ScreenChangeTest : public testing::ScriptedSessionTest {
 protected:
  // The largest size first: Xvfb cannot grow past the size it started with.
  quorin::testing::Xvfb::Options screen() const override {
    quorin::testing::Xvfb::Options options;
    options.width = 1920;
    options.height = 1080;
    return options;
  }
};

// A border of its own colour on each edge: a picture cut short, or showing
// only a corner of a larger screen, has the field's grey on some side.
constexpr std::uint32_t kField = 0x808080, kTop = 0xe02020, kBottom = 0x2040e0, kLeft = 0xe0e020,
                        kRight = 0x20c040;
constexpr std::uint32_t kBorder = 8;

bool paint_bordered(quorin::testing::Xvfb& x) {
  const std::uint32_t w = x.width(), h = x.height();
  return x.fill(0, 0, w, h, kField) && x.fill(0, 0, w, kBorder, kTop) &&
         x.fill(0, static_cast<std::int32_t>(h - kBorder), w, kBorder, kBottom) &&
         x.fill(0, 0, kBorder, h, kLeft) &&
         x.fill(static_cast<std::int32_t>(w - kBorder), 0, kBorder, h, kRight);
}

bool shows_whole_screen(const media::testing::ViewerLine& probe, std::uint32_t w, std::uint32_t h) {
  return probe.size == std::vector<std::uint32_t>{w, h} && probe.edges &&
         testing::near_colour(probe.edges->top, kTop) &&
         testing::near_colour(probe.edges->bottom, kBottom) &&
         testing::near_colour(probe.edges->left, kLeft) &&
         testing::near_colour(probe.edges->right, kRight);
}

// After each change the viewer decodes the whole screen at its new size within
// a second, and a pointer the viewer puts at the centre of the picture lands
// at the centre of the new screen.
TEST_F(ScreenChangeTest, TheViewerSeesTheWholeNewScreenAndItsPointerLandsOnIt) {
  using Clock = std::chrono::steady_clock;
  ASSERT_TRUE(paint_bordered(*xvfb_));
  const SessionParams p = room_session("change-1");
  ASSERT_NO_FATAL_FAILURE(start_session(p));
  Viewer* viewer = offering_viewer("change-1", {"--frames", "5", "--deadline", "60"});
  ASSERT_TRUE(viewer);
  auto frames = viewer->next({"frames"}, 70s);
  ASSERT_TRUE(frames && frames->count) << viewer->stderr_text();
  const auto probe = [&]() -> std::optional<media::testing::ViewerLine> {
    if (!viewer->command(media::testing::PlainCommand{"probe"})) return std::nullopt;
    return viewer->next({"probe"}, 10s);
  };
  auto first = probe();
  ASSERT_TRUE(first && shows_whole_screen(*first, 1920, 1080));

  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1280, 720}, {1600, 900}, {1920, 1080}};
  for (const auto& size : sizes) {
    const std::uint32_t w = size.first, h = size.second;
    const auto changed = Clock::now();
    std::string out;
    ASSERT_TRUE(xvfb_->set_screen_size(w, h, &out)) << out;
    ASSERT_TRUE(paint_bordered(*xvfb_));
    const auto painted = Clock::now();
    std::optional<media::testing::ViewerLine> seen;
    while (Clock::now() - changed < quorin::testing::load_scaled(5s)) {
      seen = probe();
      ASSERT_TRUE(seen) << viewer->stderr_text();
      if (shows_whole_screen(*seen, w, h)) break;
      std::this_thread::sleep_for(10ms);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - changed);
    std::printf(
        "%ux%u: the viewer decoded the whole new screen %lld ms after the change "
        "(repainted after %lld ms)\n",
        w, h, static_cast<long long>(took.count()),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(painted - changed).count()));
    ASSERT_TRUE(seen && shows_whole_screen(*seen, w, h))
        << w << "x" << h << ": " << json::to_string(*seen);
    EXPECT_LE(took, quorin::testing::load_scaled(1s)) << w << "x" << h;

    ASSERT_TRUE(viewer->command(SendCommand{"send", "input", mouse(0.5, 0.5, "move", 0)}));
    std::optional<std::pair<int, int>> pointer;
    const bool centred = testing::eventually(
        [&] {
          pointer = quorin::testing::query_pointer();
          return pointer && std::abs(pointer->first - static_cast<int>(w / 2)) <= 3 &&
                 std::abs(pointer->second - static_cast<int>(h / 2)) <= 3;
        },
        quorin::testing::load_scaled(5s));
    EXPECT_TRUE(centred) << w << "x" << h << ": the pointer is at "
                         << (pointer ? std::to_string(pointer->first) + "," +
                                           std::to_string(pointer->second)
                                     : std::string("?"));
  }
  EXPECT_EQ(logs_.count({"INFO", "display changed; capture reopens"}), std::size(sizes));
  EXPECT_EQ(logs_.count({"WARN"}), 0u);
  command(R"(text {"type":"bye","sessionId":"change-1","from":"viewer"})");
  EXPECT_EQ(status_json(testing::wait_for_end(*manager_)), R"({"kind":"idle"})");
}

// A screen whose pixels the capturer cannot read (16 bits per pixel).
class UnreadableScreenTest : public ScreenSizeTest {
 protected:
  quorin::testing::Xvfb::Options screen() const override {
    quorin::testing::Xvfb::Options options;
    options.depth = 16;
    return options;
  }
};

TEST_P(UnreadableScreenTest, AVideoThatCannotStartEndsTheSessionWithAnError) {
  const SessionParams p = room_session("size-2");
  ASSERT_NO_FATAL_FAILURE(start_session(p));
  Viewer* viewer = offering_viewer("size-2", {"--frames", "5", "--deadline", "20"});
  ASSERT_TRUE(viewer);
  for (int i = 0; i < 1500 && answers_.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(answers_.load(), 1);
  const auto answered = std::chrono::steady_clock::now();
  const SessionStatus end = wait_for_end();
  const auto took = std::chrono::steady_clock::now() - answered;
  ASSERT_TRUE(std::holds_alternative<status::Error>(end)) << status_json(end);
  EXPECT_EQ(status_json(end),
            R"({"kind":"error","message":"internal: video could not start: unsupported X pixel )"
            R"(format: depth 16, 16 bits per pixel"})");
  EXPECT_EQ(logs_.count({"WARN", "capture start failed; loop exiting"}), 1u);
  EXPECT_EQ(logs_.count({"WARN", "session task failed", "video could not start"}), 1u);
  std::printf(
      "unreadable screen: answer to the Error status in %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

INSTANTIATE_TEST_SUITE_P(Depth16, UnreadableScreenTest,
                         ::testing::Values(Screen{1280, 720, 1280, 720}),
                         [](const auto&) { return std::string("1280x720"); });

}  // namespace
}  // namespace quorin::session
