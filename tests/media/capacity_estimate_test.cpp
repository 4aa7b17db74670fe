// The capacity estimate from transport-wide feedback windows: congestion cuts
// it to what got through, a low send rate never does, and a clean link lets
// it grow back after a hold.
#include "media/capacity_estimate.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quorin::media {
namespace {

using namespace std::chrono_literals;

// A link seen through feedback windows every 100 ms.
struct Link {
  std::uint32_t send_bps;      // what the sender puts on the wire
  std::uint32_t capacity_bps;  // what gets through at most
  double random_loss = 0;      // lost on top of the capacity limit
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
      w.packets_recv = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(packets * through));
      w.bitrate_sent = link.send_bps;
      w.bitrate_recv = static_cast<std::uint32_t>(link.send_bps * through);
      w.delta_of_delta = link.capacity_bps < link.send_bps ? 3'000'000 : 0;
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

}  // namespace
}  // namespace quorin::media
