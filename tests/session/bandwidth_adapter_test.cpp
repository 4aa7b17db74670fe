// The bandwidth adapter's choices: thresholds, NaN, random loss, the two-tick
// rule, a profile set elsewhere holding until the link gives a reason, and a
// lowered profile coming back after a clean stretch.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "session/bandwidth_adapter.hpp"
#include "support/log_capture.hpp"

namespace quorin::session {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using P = QualityProfile;

TEST(BandwidthChoice, Thresholds) {
  struct Case {
    TransportStats stats;
    QualityProfile expected;
  };
  const std::vector<Case> cases = {
      {kDefaultTransportStats, P::Balanced},
      {{900'000, 20.0F, 0.0F}, P::Low},
      {{999'999, 20.0F, 0.0F}, P::Low},
      {{1'000'000, 20.0F, 0.0F}, P::Balanced},
      {{8'000'000, 20.0F, 0.0F}, P::Balanced},
      {{8'000'001, 20.0F, 0.5F}, P::High},
      {{8'000'001, 20.0F, 1.0F}, P::Balanced},
      {{3'000'000, 250.0F, 0.0F}, P::Balanced},
      {{3'000'000, 250.1F, 0.0F}, P::WssFallback},
      {{3'000'000, 20.0F, 8.0F}, P::Balanced},
      {{3'000'000, 20.0F, 8.1F}, P::WssFallback},
      {{50'000'000, 250.1F, 0.0F}, P::WssFallback},  // whatever the bandwidth
      {{100, 20.0F, 9.0F}, P::WssFallback},          // loss before bandwidth
      // NaN satisfies no comparison.
      {{3'000'000, kNaN, kNaN}, P::Balanced},
      {{50'000'000, 20.0F, kNaN}, P::Balanced},
      {{50'000'000, kNaN, 0.0F}, P::High},
      {{500'000, kNaN, kNaN}, P::Low},
      // Random loss lowers no profile (a lower one loses as much), HIGH
      // included; the estimate and latency still do, and loss that is not
      // judged random still keeps a link from HIGH.
      {{3'000'000, 20.0F, 9.0F, false, true}, P::Balanced},
      {{3'000'000, 20.0F, 9.0F, true, false}, P::WssFallback},
      {{50'000'000, 20.0F, 3.0F, false, true}, P::High},
      {{8'000'001, 20.0F, 9.0F, false, true}, P::High},
      {{50'000'000, 20.0F, 3.0F, false, false}, P::Balanced},
      {{50'000'000, 20.0F, 3.0F, true, false}, P::Balanced},
      {{8'000'000, 20.0F, 3.0F, false, true}, P::Balanced},
      {{900'000, 20.0F, 11.0F, false, true}, P::Low},
      {{3'000'000, 250.1F, 3.0F, false, true}, P::WssFallback},
      {{50'000'000, 250.1F, 3.0F, false, true}, P::WssFallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_profile(c.stats), c.expected)
        << c.stats.bwe_bps << " " << c.stats.rtt_ms << " " << c.stats.loss_pct;
  }
}

TEST(BandwidthRtcpSample, MissingFiguresTakeTheDefaults) {
  const TransportStats none = transport_stats_from_rtcp(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(none.bwe_bps, 3'000'000u);
  EXPECT_EQ(none.rtt_ms, 50.0F);
  EXPECT_EQ(none.loss_pct, 0.0F);

  const TransportStats measured = transport_stats_from_rtcp(0.2501, 0.05, 750'000);
  EXPECT_NEAR(measured.rtt_ms, 250.1F, 1e-3);
  EXPECT_NEAR(measured.loss_pct, 5.0F, 1e-4);
  EXPECT_EQ(measured.bwe_bps, 750'000u);
  EXPECT_EQ(choose_profile(measured), P::WssFallback);

  EXPECT_FALSE(measured.congested);
  EXPECT_TRUE(transport_stats_from_rtcp(std::nullopt, std::nullopt, 750'000, true).congested);

  // A NaN from the stack stays NaN and so never forces a fallback.
  const TransportStats nan = transport_stats_from_rtcp(std::nan(""), std::nan(""), std::nullopt);
  EXPECT_TRUE(std::isnan(nan.rtt_ms));
  EXPECT_EQ(choose_profile(nan), P::Balanced);
}

TEST(BandwidthWindowSample, TheWindowsFiguresTravelTogether) {
  media::LinkSample random;
  random.loss = 0.03;
  random.random_loss = true;
  const TransportStats a = transport_stats_from_window(0.02, random, 6'000'000);
  EXPECT_NEAR(a.loss_pct, 3.0F, 1e-4);
  EXPECT_TRUE(a.random_loss);
  EXPECT_FALSE(a.congested);
  EXPECT_EQ(a.bwe_bps, 6'000'000u);

  media::LinkSample congested;
  congested.loss = 0.4;
  congested.congested = true;
  const TransportStats b = transport_stats_from_window(std::nullopt, congested, 900'000);
  EXPECT_TRUE(b.congested);
  EXPECT_FALSE(b.random_loss);
  EXPECT_EQ(choose_profile(b), P::WssFallback);

  // A window without a figure (too few packets) takes the default sample's loss.
  const TransportStats c = transport_stats_from_window(0.01, media::LinkSample{}, std::nullopt);
  EXPECT_EQ(c.loss_pct, 0.0F);
  EXPECT_EQ(c.bwe_bps, 3'000'000u);
}

struct Tick {
  std::optional<std::uint8_t> cell;  // none: no session
  TransportStats stats;
  std::optional<QualityProfile> change;  // what the tick asks for
};

void run_ticks(const std::vector<Tick>& ticks) {
  BandwidthAdapter adapter;
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_EQ(adapter.on_tick(ticks[i].cell, ticks[i].stats), ticks[i].change) << "tick " << i;
  }
}

constexpr std::uint8_t kHigh = 1, kBalanced = 2, kLow = 3;
constexpr TransportStats kPoor{900'000, 20.0F, 0.0F};
constexpr TransportStats kRich{8'000'001, 20.0F, 0.5F};
constexpr TransportStats kLossy{3'000'000, 20.0F, 9.0F};
constexpr TransportStats kPoorCongested{900'000, 20.0F, 0.0F, true};

TEST(BandwidthHold, AProfileSetElsewhereHoldsWhileTheLinkSaysWhatItSaid) {
  // Every other profile, set by the viewer on an unchanged link, stays.
  for (std::uint8_t set : {0, 1, 3, 4, 5, 6}) {
    SCOPED_TRACE(static_cast<int>(set));
    std::vector<Tick> ticks{{kBalanced, kDefaultTransportStats, std::nullopt}};
    for (int i = 0; i < 10; ++i) ticks.push_back({set, kDefaultTransportStats, std::nullopt});
    run_ticks(ticks);
  }
  // A link that changes is a reason: two ticks of the new verdict switch.
  run_ticks({{kBalanced, kDefaultTransportStats, std::nullopt},
             {kHigh, kDefaultTransportStats, std::nullopt},
             {kHigh, kDefaultTransportStats, std::nullopt},
             {kHigh, kPoor, std::nullopt},
             {kHigh, kPoor, P::Low},
             {kLow, kDefaultTransportStats, std::nullopt},
             {kLow, kDefaultTransportStats, P::Balanced}});
  // One different tick between held ones is no reason.
  run_ticks({{kBalanced, kDefaultTransportStats, std::nullopt},
             {kHigh, kDefaultTransportStats, std::nullopt},
             {kHigh, kLossy, std::nullopt},
             {kHigh, kDefaultTransportStats, std::nullopt},
             {kHigh, kLossy, std::nullopt},
             {kHigh, kDefaultTransportStats, std::nullopt}});
  // A profile set while the link was already poor: fresh congestion is a
  // reason even though the verdict is the same.
  run_ticks({{kBalanced, kPoor, std::nullopt},
             {kHigh, kPoor, std::nullopt},
             {kHigh, kPoor, std::nullopt},
             {kHigh, kPoorCongested, std::nullopt},
             {kHigh, kPoorCongested, P::Low}});
  // When the link comes to agree with the profile, ordinary rules follow.
  run_ticks({{kBalanced, kDefaultTransportStats, std::nullopt},
             {kLow, kDefaultTransportStats, std::nullopt},
             {kLow, kPoor, std::nullopt},
             {kLow, kDefaultTransportStats, std::nullopt},
             {kLow, kDefaultTransportStats, P::Balanced}});
}

TEST(BandwidthTwoTickRule, Sequences) {
  // A steady poor link switches on the second tick, then stays quiet.
  run_ticks({{kBalanced, kPoor, std::nullopt},
             {kBalanced, kPoor, P::Low},
             {kLow, kPoor, std::nullopt},
             {kLow, kPoor, std::nullopt}});
  // Alternating choices never change the profile.
  run_ticks({{kBalanced, kPoor, std::nullopt},
             {kBalanced, kRich, std::nullopt},
             {kBalanced, kPoor, std::nullopt},
             {kBalanced, kRich, std::nullopt},
             {kBalanced, kLossy, std::nullopt}});
  // A profile set elsewhere between two equal choices restarts the count, and
  // holds against the choice the link made when it came.
  run_ticks({{kBalanced, kRich, std::nullopt},
             {kLow, kRich, std::nullopt},
             {kLow, kRich, std::nullopt},
             {kLow, kDefaultTransportStats, std::nullopt},
             {kLow, kDefaultTransportStats, P::Balanced}});
  // Ticks without a session, or with a cell value above 6, do nothing and
  // do not break a pending count.
  run_ticks({{kBalanced, kLossy, std::nullopt},
             {std::nullopt, kLossy, std::nullopt},
             {std::uint8_t{7}, kLossy, std::nullopt},
             {kBalanced, kLossy, P::WssFallback}});
  // The adapter believes its own request even when the cell does not follow yet.
  run_ticks({{kBalanced, kRich, std::nullopt},
             {kBalanced, kRich, P::High},
             {kHigh, kRich, std::nullopt},
             {kHigh, kDefaultTransportStats, std::nullopt},
             {kHigh, kDefaultTransportStats, P::Balanced}});
}

// The fault this guards: a session the adapter had brought to HIGH fell to
// BALANCED on the first two samples of 3 % random loss, its estimate unchanged.
TEST(BandwidthRandomLoss, KeepsTheProfileTheLinkEarned) {
  constexpr TransportStats kRichRandomLoss{15'000'000, 20.0F, 3.2F, false, true};
  constexpr TransportStats kRichCongestedLoss{15'000'000, 20.0F, 3.2F, true, false};
  constexpr TransportStats kCut{6'000'000, 20.0F, 3.2F, true, false};
  // Brought to HIGH by the adapter; random loss for ten samples keeps it.
  std::vector<Tick> ticks{{kBalanced, kRich, std::nullopt}, {kBalanced, kRich, P::High}};
  for (int i = 0; i < 10; ++i) ticks.push_back({kHigh, kRichRandomLoss, std::nullopt});
  // Loss with congestion lowers it, as does an estimate that congestion cut.
  ticks.push_back({kHigh, kRichCongestedLoss, std::nullopt});
  ticks.push_back({kHigh, kRichCongestedLoss, P::Balanced});
  run_ticks(ticks);
  run_ticks({{kBalanced, kRich, std::nullopt},
             {kBalanced, kRich, P::High},
             {kHigh, kRichRandomLoss, std::nullopt},
             {kHigh, kCut, std::nullopt},
             {kHigh, kCut, P::Balanced}});
  // Set by the viewer, HIGH holds under random loss too, before and after the
  // link has come to agree with it.
  run_ticks({{kBalanced, kDefaultTransportStats, std::nullopt},
             {kHigh, kDefaultTransportStats, std::nullopt},
             {kHigh, kRich, std::nullopt},
             {kHigh, kRichRandomLoss, std::nullopt},
             {kHigh, kRichRandomLoss, std::nullopt},
             {kHigh, kRichRandomLoss, std::nullopt}});
}

// A profile congestion lowered comes back after a clean stretch, is held
// there, and a link that still cannot carry it lowers it again with a longer
// wait before the next try.
TEST(BandwidthRestore, TheLoweredProfileComesBackAfterACleanStretch) {
  constexpr TransportStats kCut{6'000'000, 20.0F, 3.2F, true, false};
  constexpr int kWait = BandwidthAdapter::kRestoreTicks;
  // HIGH, set by the viewer and then carried by the link.
  std::vector<Tick> ticks{{kBalanced, kDefaultTransportStats, std::nullopt},
                          {kHigh, kRich, std::nullopt},
                          {kHigh, kCut, std::nullopt},
                          {kHigh, kCut, P::Balanced}};
  for (int i = 1; i < kWait; ++i) ticks.push_back({kBalanced, kDefaultTransportStats, std::nullopt});
  ticks.push_back({kBalanced, kDefaultTransportStats, P::High});
  // Held while the estimate catches up, then carried by the link again.
  for (int i = 0; i < 3; ++i) ticks.push_back({kHigh, kDefaultTransportStats, std::nullopt});
  ticks.push_back({kHigh, kRich, std::nullopt});
  // The next cut starts afresh: the same wait.
  ticks.push_back({kHigh, kCut, std::nullopt});
  ticks.push_back({kHigh, kCut, P::Balanced});
  for (int i = 1; i < kWait; ++i) ticks.push_back({kBalanced, kDefaultTransportStats, std::nullopt});
  ticks.push_back({kBalanced, kDefaultTransportStats, P::High});
  // Still congested at HIGH: lowered again, and the next try waits twice as long.
  ticks.push_back({kHigh, kCut, std::nullopt});
  ticks.push_back({kHigh, kCut, P::Balanced});
  for (int i = 1; i < 2 * kWait; ++i) ticks.push_back({kBalanced, kDefaultTransportStats, std::nullopt});
  ticks.push_back({kBalanced, kDefaultTransportStats, P::High});
  run_ticks(ticks);

  // Congestion in the stretch starts it again; a profile set elsewhere
  // forgets the one to restore.
  std::vector<Tick> other{{kBalanced, kDefaultTransportStats, std::nullopt},
                          {kHigh, kRich, std::nullopt},
                          {kHigh, kCut, std::nullopt},
                          {kHigh, kCut, P::Balanced}};
  for (int i = 1; i < kWait; ++i) other.push_back({kBalanced, kDefaultTransportStats, std::nullopt});
  other.push_back({kBalanced, {3'000'000, 20.0F, 0.0F, true, false}, std::nullopt});
  for (int i = 1; i < kWait; ++i) other.push_back({kBalanced, kDefaultTransportStats, std::nullopt});
  other.push_back({kBalanced, kDefaultTransportStats, P::High});
  other.push_back({kLow, kDefaultTransportStats, std::nullopt});  // the viewer's choice
  for (int i = 0; i < 3 * kWait; ++i) other.push_back({kLow, kDefaultTransportStats, std::nullopt});
  run_ticks(other);

  // A new session has nothing of the last one's to restore.
  {
    BandwidthAdapter adapter;
    const std::vector<Tick> lowered{{kBalanced, kDefaultTransportStats, std::nullopt},
                                    {kHigh, kRich, std::nullopt},
                                    {kHigh, kCut, std::nullopt},
                                    {kHigh, kCut, P::Balanced}};
    for (const Tick& t : lowered) EXPECT_EQ(adapter.on_tick(t.cell, t.stats), t.change);
    adapter.on_new_session();
    for (int i = 0; i < 3 * kWait; ++i)
      EXPECT_EQ(adapter.on_tick(kBalanced, kDefaultTransportStats), std::nullopt) << i;
  }

  // Lowered and climbing back by the link's own figures: nothing to restore.
  run_ticks({{kBalanced, kPoor, std::nullopt},
             {kBalanced, kPoor, P::Low},
             {kLow, kDefaultTransportStats, std::nullopt},
             {kLow, kDefaultTransportStats, P::Balanced},
             {kBalanced, kDefaultTransportStats, std::nullopt},
             {kBalanced, kDefaultTransportStats, std::nullopt},
             {kBalanced, kDefaultTransportStats, std::nullopt},
             {kBalanced, kDefaultTransportStats, std::nullopt},
             {kBalanced, kDefaultTransportStats, std::nullopt},
             {kBalanced, kDefaultTransportStats, std::nullopt}});
}

TEST(BandwidthTwoTickRule, LogsTraceUntilItAsks) {
  quorin::testing::LogCapture logs;
  BandwidthAdapter adapter;
  EXPECT_FALSE(adapter.on_tick(std::nullopt, kPoor));
  EXPECT_TRUE(logs.lines().empty());  // no session: nothing logged
  EXPECT_FALSE(adapter.on_tick(kBalanced, kPoor));
  EXPECT_EQ(logs.count({"TRACE", "auto-bwe stats observed (no profile change)", "proposed=LOW"}),
            1u);
  EXPECT_EQ(adapter.on_tick(kBalanced, kPoor), P::Low);
  EXPECT_EQ(logs.count({"INFO", "AUTO BWE adapter requests profile change", "target=LOW",
                        "bwe_bps=900000", "rtt_ms=20"}),
            1u);
  EXPECT_EQ(adapter.current(), P::Low);
  EXPECT_EQ(adapter.candidate(), P::Low);
}

}  // namespace
}  // namespace quorin::session
