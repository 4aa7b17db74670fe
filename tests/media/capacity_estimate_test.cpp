// The capacity estimate from transport-wide feedback windows: congestion cuts
// it to what got through, a low send rate, random loss and an outage never do,
// and a clean link lets it grow back after a hold. And the sample windows read
// from its running totals.
#include "media/capacity_estimate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace quorin::media {
namespace {

using namespace std::chrono_literals;

// A link seen through feedback windows every 100 ms.
struct Link {
  std::uint32_t send_bps;      // what the sender puts on the wire
  std::uint32_t capacity_bps;  // what gets through at most
  double random_loss = 0;      // lost on top of the capacity limit
  bool queue = true;           // over capacity a queue builds (else a policer drops)
};

class Feed {
 public:
  CapacityEstimator estimator;
  SteadyTime now = SteadyTime{} + 1h;

  // Runs the link for `d`; `on_second` sees the estimate once a second.
  void run(const Link& link, std::chrono::milliseconds d,
           const std::function<void(std::uint64_t)>& on_second = {}) {
    const auto end = now + d;
    int step = 0;
    while (now < end) {
      now += 100ms;
      const auto packets =
          std::max<std::uint32_t>(1, link.send_bps / 10 / (1200 * 8));  // 1200-byte packets
      const double through = std::min(1.0, static_cast<double>(link.capacity_bps) / link.send_bps) *
                             (1.0 - link.random_loss);
      FeedbackWindow w;
      w.packets_sent = packets;
      w.packets_recv =
          std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(packets * through)));
      w.bitrate_sent = link.send_bps;
      w.bitrate_recv = static_cast<std::uint32_t>(link.send_bps * through);
      w.delta_of_delta = link.queue && link.capacity_bps < link.send_bps ? 3'000'000 : 0;
      estimator.on_feedback(w, now);
      if (++step % 10 == 0 && on_second) on_second(*estimator.estimate_bps(now));
    }
  }
  std::uint64_t estimate() { return *estimator.estimate_bps(now); }
};

constexpr std::uint32_t kUnlimited = 1'000'000'000;

TEST(CapacityEstimate, NothingBeforeFeedback) {
  CapacityEstimator estimator;
  EXPECT_FALSE(estimator.estimate_bps(SteadyTime{} + 1h));
}

TEST(CapacityEstimate, AnUnconstrainedLinkNeverLowersItWhateverTheSendRate) {
  for (std::uint32_t send : {20'000u, 300'000u, 4'000'000u, 12'000'000u}) {
    SCOPED_TRACE(send);
    Feed f;
    f.run({send, kUnlimited}, 60s, [](std::uint64_t e) { EXPECT_GE(e, 3'000'000u); });
    EXPECT_EQ(f.estimator.cuts(), 0u);
  }
  // More than the starting figure only with proof: 1.5 times what got through.
  Feed f;
  f.run({12'000'000, kUnlimited}, 30s);
  EXPECT_NEAR(static_cast<double>(f.estimate()), 18e6, 0.5e6);
}

TEST(CapacityEstimate, ACapCutsToWhatGetsThroughAndALiftedCapLetsItGrowBack) {
  Feed f;
  f.run({4'000'000, kUnlimited}, 10s);
  // Under a 1 Mbit/s cap the estimate falls below it within 3 s.
  std::optional<double> below_at;
  double t = 0;
  f.run({4'000'000, 1'000'000}, 15s, [&](std::uint64_t e) {
    t += 1;
    if (!below_at && e < 1'000'000) below_at = t;
  });
  ASSERT_TRUE(below_at);
  EXPECT_LE(*below_at, 3.0);
  EXPECT_NEAR(static_cast<double>(f.estimate()), 850'000.0, 60'000.0);
  // A lower profile that still overfills the link keeps it there.
  f.run({1'150'000, 1'000'000}, 20s, [](std::uint64_t e) { EXPECT_LT(e, 1'000'000u); });
  // The cap lifted: a held, then growing estimate passes 1 Mbit/s within 25 s
  // and reaches the starting figure.
  std::optional<double> above_at;
  t = 0;
  f.run({600'000, kUnlimited}, 40s, [&](std::uint64_t e) {
    t += 1;
    if (!above_at && e > 1'000'000) above_at = t;
  });
  ASSERT_TRUE(above_at);
  EXPECT_LE(*above_at, 25.0);
  EXPECT_GE(*above_at, 4.0) << "growth waits for a clean link";
  EXPECT_EQ(f.estimate(), 3'000'000u);
}

TEST(CapacityEstimate, RepeatedCongestionHoldsGrowthBackLonger) {
  Feed f;
  std::vector<double> regrowth;  // seconds from the end of congestion to 1 Mbit/s
  for (int round = 0; round < 4; ++round) {
    f.run({4'000'000, 1'000'000}, 5s);
    double t = 0;
    std::optional<double> above;
    f.run({600'000, 1'000'000}, 30s, [&](std::uint64_t e) {
      t += 1;
      if (!above && e > 1'000'000) above = t;
    });
    ASSERT_TRUE(above) << "round " << round;
    regrowth.push_back(*above);
  }
  EXPECT_LT(regrowth[0], regrowth[1]);
  EXPECT_LT(regrowth[1], regrowth[2]);
  EXPECT_EQ(regrowth[2], regrowth[3]) << "the hold has a ceiling";
  EXPECT_LE(regrowth[3], 25.0);
}

TEST(CapacityEstimate, NoiseIsNoCongestion) {
  // One window reporting a burst of loss (a lost feedback packet), once a second.
  Feed f;
  for (int i = 0; i < 30; ++i) {
    f.run({4'000'000, kUnlimited}, 900ms);
    f.now += 100ms;
    f.estimator.on_feedback({40, 12, 4'000'000, 1'200'000, 0}, f.now);
  }
  EXPECT_EQ(f.estimator.cuts(), 0u);
  EXPECT_GE(f.estimate(), 3'000'000u);
  // Windows the feedback did not cover are no loss.
  for (int i = 0; i < 50; ++i) {
    f.now += 100ms;
    f.estimator.on_feedback({40, 0, 4'000'000, 0, 0}, f.now);
  }
  EXPECT_EQ(f.estimator.cuts(), 0u);
}

TEST(CapacityEstimate, TheLastVerdictTellsTheCurrentLossAndGoesWhenTheLinkGoesQuiet) {
  Feed f;
  f.run({2'000'000, 1'000'000}, 3s);
  auto v = f.estimator.last_verdict();
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->congested);
  EXPECT_NEAR(v->loss, 0.5, 0.1);
  EXPECT_NEAR(v->delivered_bps, 1'000'000.0, 50'000.0);
  f.run({20'000, 1'000'000}, 2s);  // a quiet desktop: too few packets to judge
  EXPECT_FALSE(f.estimator.last_verdict());
}

TEST(CapacityEstimate, PersistentRandomLossDoesNotSpiralDown) {
  Feed f;
  f.run({4'000'000, kUnlimited, 0.15}, 60s);
  EXPECT_GT(f.estimator.cuts(), 0u);
  // Cut to what gets through, not further on every interval.
  EXPECT_GE(f.estimate(), static_cast<std::uint64_t>(0.85 * 0.85 * 4'000'000 * 0.99));
}

TEST(CapacityEstimate, RandomLossUpToTenPercentHoldsIt) {
  // No queue builds and what arrives stays near what was sent: sending less
  // would lose as much.
  for (double loss : {0.03, 0.06, 0.10}) {
    SCOPED_TRACE(loss);
    Feed f;
    f.run({4'000'000, kUnlimited, loss}, 60s, [](std::uint64_t e) { EXPECT_GE(e, 3'000'000u); });
    EXPECT_EQ(f.estimator.cuts(), 0u);
    EXPECT_EQ(f.estimator.totals().congested_intervals, 0u);
    // Nor at another rate: its loss does not rise with the rate.
    f.run({1'500'000, kUnlimited, loss}, 15s);
    f.run({4'000'000, kUnlimited, loss}, 15s);
    EXPECT_EQ(f.estimator.cuts(), 0u);
  }
}

TEST(CapacityEstimate, LossThatRisesWithTheRateCutsIt) {
  // A policer at 1 Mbit/s (no queue): clean below it, 7 % lost at 1.08 Mbit/s.
  Feed f;
  f.run({750'000, 1'000'000, 0, false}, 10s);
  std::optional<double> cut_at;
  double t = 0;
  f.run({1'080'000, 1'000'000, 0, false}, 10s, [&](std::uint64_t e) {
    t += 1;
    if (!cut_at && e < 1'000'000) cut_at = t;
  });
  ASSERT_TRUE(cut_at);
  EXPECT_LE(*cut_at, 3.0);
}

TEST(CapacityEstimate, AnOutageIsNoSampleOfTheLink) {
  Feed f;
  f.run({4'000'000, kUnlimited}, 20s);
  const std::uint64_t before = f.estimate();
  const FeedbackTotals totals_before = f.estimator.totals();
  // 5 s without feedback; then it reports what was sent meanwhile as lost,
  // in a few windows, and the link is clean again.
  f.now += 5s;
  EXPECT_EQ(f.estimate(), before) << "no growth without feedback";
  for (int i = 0; i < 4; ++i) {
    f.now += 100ms;
    f.estimator.on_feedback({520, 41, 4'000'000, 300'000, 0}, f.now);
  }
  f.run({4'000'000, kUnlimited}, 10s);
  EXPECT_EQ(f.estimator.cuts(), 0u);
  EXPECT_EQ(f.estimator.totals().congested_intervals, totals_before.congested_intervals);
  // From the last feedback before it to the first after it.
  EXPECT_EQ(f.estimator.totals().outage.count(), 5100);
  EXPECT_EQ(f.estimator.totals().packets_recv - totals_before.packets_recv,
            f.estimator.totals().packets_sent - totals_before.packets_sent)
      << "the outage's losses are left out";
  EXPECT_GE(f.estimate(), before);
  // A quiet desktop (no packets, so no feedback) is no outage.
  f.now += 5s;
  f.run({4'000'000, kUnlimited}, 2s);
  EXPECT_EQ(f.estimator.totals().outage.count(), 5100);
}

TEST(CapacityEstimate, AShaperAfterAGapIsStillCongestion) {
  // What reads as lost for longer than the catching-up after a gap is the link.
  Feed f;
  f.run({4'000'000, kUnlimited}, 10s);
  f.now += 2s;
  f.run({4'000'000, 500'000}, 10s);
  EXPECT_GT(f.estimator.cuts(), 0u);
  EXPECT_LT(f.estimate(), 500'000u);
}

// Readings of the peer's counters; each sample is the window since the one before.
TEST(LinkSample, FiguresOfTheWindowBetweenTwoReadings) {
  struct Case {
    const char* what;
    LinkCounters before;
    LinkCounters after;
    std::optional<double> loss;
    std::uint64_t packets;
    bool congested;
    bool random_loss;
    long outage_ms;
  };
  const auto fb = [](std::uint64_t sent, std::uint64_t recv, std::uint64_t congested,
                     std::uint64_t cuts, long outage_ms) {
    return FeedbackTotals{sent, recv, congested, cuts, std::chrono::milliseconds(outage_ms)};
  };
  const auto counters = [](FeedbackTotals totals) {
    return LinkCounters{totals, 0, std::nullopt, std::nullopt};
  };
  const auto reports = [](std::uint64_t sent, std::optional<std::int64_t> lost, double fraction) {
    return LinkCounters{std::nullopt, sent, lost, fraction};
  };
  const std::vector<Case> cases = {
      {"random loss", counters(fb(1000, 990, 0, 0, 0)), counters(fb(3000, 2930, 0, 0, 0)), 0.03,
       2000, false, true, 0},
      {"congestion in the window", counters(fb(1000, 990, 1, 0, 0)),
       counters(fb(3000, 2000, 4, 1, 0)), 0.495, 2000, true, false, 0},
      {"a congested interval without a cut yet", counters(fb(1000, 990, 1, 0, 0)),
       counters(fb(2000, 1800, 2, 0, 0)), 0.19, 1000, false, false, 0},
      {"an outage: left out of the loss", counters(fb(1000, 1000, 0, 0, 0)),
       counters(fb(1400, 1396, 0, 0, 5000)), 0.01, 400, false, true, 5000},
      {"too few packets", counters(fb(1000, 1000, 0, 0, 0)), counters(fb(1010, 1000, 0, 0, 0)),
       std::nullopt, 0, false, true, 0},
      // Without feedback: the receiver reports' running count over the window...
      {"receiver reports", reports(1000, 10, 0.5), reports(3000, 70, 0.9), 0.03, 2000, false, false,
       0},
      {"receiver reports, duplicates", reports(1000, 10, 0.0), reports(3000, 5, 0.0), 0.0, 2000,
       false, false, 0},
      {"receiver reports, too few packets", reports(1000, 10, 0.2), reports(1010, 12, 0.2),
       std::nullopt, 0, false, false, 0},
      // ... or, without one, the last report's fraction.
      {"a report's fraction", reports(1000, std::nullopt, 0.1), reports(3000, std::nullopt, 0.25),
       0.25, 0, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinkSampler sampler;
    sampler.next(c.before);
    const LinkSample s = sampler.next(c.after);
    ASSERT_EQ(s.loss.has_value(), c.loss.has_value());
    if (c.loss) EXPECT_NEAR(*s.loss, *c.loss, 1e-9);
    EXPECT_EQ(s.packets, c.packets);
    EXPECT_EQ(s.congested, c.congested);
    EXPECT_EQ(s.random_loss, c.random_loss);
    EXPECT_EQ(s.outage.count(), c.outage_ms);
  }
}

TEST(LinkSample, AnEstimatorsOutageLeavesTheWindowsLossAlone) {
  // The figures a session logs across a 5 s outage on a link with 2 % random loss.
  Feed f;
  LinkSampler sampler;
  const auto reading = [&] {
    return LinkCounters{f.estimator.totals(), 0, std::nullopt, std::nullopt};
  };
  f.run({4'000'000, kUnlimited, 0.02}, 5s);
  sampler.next(reading());
  f.run({4'000'000, kUnlimited, 0.02}, 1s);
  f.now += 5s;
  for (int i = 0; i < 3; ++i) {
    f.now += 100ms;
    f.estimator.on_feedback({700, 30, 4'000'000, 200'000, 0}, f.now);
  }
  f.run({4'000'000, kUnlimited, 0.02}, 1s);
  const LinkSample s = sampler.next(reading());
  ASSERT_TRUE(s.loss);
  EXPECT_NEAR(*s.loss, 0.02, 0.01);
  EXPECT_TRUE(s.random_loss);
  EXPECT_FALSE(s.congested);
  EXPECT_EQ(s.outage.count(), 5100);
}

}  // namespace
}  // namespace quorin::media
