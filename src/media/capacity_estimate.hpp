// An estimate of the link's capacity from the viewer's transport-wide
// feedback: congestion (a building queue while less gets through than was
// sent, loss that rises with the rate, or heavy loss) cuts it to what the link
// delivered; a clean link lets it grow back after a hold.
//
// Random loss is no congestion: sending less does not reduce it. Up to about
// 12 % of loss, with no queue building and no more loss at a higher rate than
// at a lower one, the estimate holds.
//
// A low send rate is no limit: without congestion the estimate never falls,
// so a quiet desktop keeps the starting figure. Without proof of more, it
// grows no further than the starting figure or 1.5 times what the link was
// seen to deliver, and not while no feedback arrives.
//
// An outage (nothing got through for a while, so no feedback came) is no
// sample of the link: the feedback that catches up on it afterwards is left
// out of every figure.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace quorin::media {

using SteadyTime = std::chrono::steady_clock::time_point;

// One twcc-stats window of the RTP session (a few packets' worth of feedback).
struct FeedbackWindow {
  std::uint32_t packets_sent = 0;
  std::uint32_t packets_recv = 0;   // 0: a window the feedback did not cover
  std::uint32_t bitrate_sent = 0;   // bits/s
  std::uint32_t bitrate_recv = 0;   // bits/s
  std::int64_t delta_of_delta = 0;  // ns; positive while a queue builds
};

// What the feedback showed since the estimator started (cumulative), so that a
// reader can measure any window of its own from two readings.
struct FeedbackTotals {
  std::uint64_t packets_sent = 0;  // in judged windows, outages left out
  std::uint64_t packets_recv = 0;
  std::uint64_t congested_intervals = 0;
  std::uint64_t cuts = 0;
  std::chrono::milliseconds outage{0};
};

class CapacityEstimator {
 public:
  explicit CapacityEstimator(std::uint64_t start_bps = 3'000'000)
      : estimate_(static_cast<double>(start_bps)), start_(static_cast<double>(start_bps)) {}

  void on_feedback(const FeedbackWindow& window, SteadyTime now);
  // The estimate at `now` (bits/s); nothing until feedback has arrived.
  std::optional<std::uint64_t> estimate_bps(SteadyTime now);
  // How often congestion cut the estimate so far.
  std::uint64_t cuts() const { return cuts_; }
  const FeedbackTotals& totals() const { return totals_; }

  // The figures of the last interval, if it had enough packets to judge.
  struct Verdict {
    double loss = 0;  // 0..1
    double sent_bps = 0;
    double delivered_bps = 0;
    double delta_of_delta = 0;  // ns
    bool congested = false;
    SteadyTime at;  // when the interval closed
  };
  std::optional<Verdict> last_verdict() const { return verdict_; }

  // Feedback is judged over intervals of this length.
  static constexpr auto kInterval = std::chrono::seconds(1);
  // No feedback for this long while video is sent: nothing got through.
  static constexpr auto kOutageGap = std::chrono::milliseconds(500);

 private:
  void close_interval(SteadyTime now);
  void grow(SteadyTime now);
  // Whether this interval's loss is well above that of a recent one sent
  // at a clearly lower rate.
  bool loss_rises_with_rate(double loss, double sent_rate, SteadyTime now) const;
  // After a gap in the feedback, whether `window` still catches up on it.
  bool catching_up(const FeedbackWindow& window, SteadyTime now);

  double estimate_;
  double start_;
  std::uint64_t cuts_ = 0;
  std::optional<Verdict> verdict_;
  bool have_feedback_ = false;
  FeedbackTotals totals_;

  // The interval being collected.
  std::optional<SteadyTime> interval_start_;
  std::uint64_t sent_packets_ = 0;
  std::uint64_t recv_packets_ = 0;
  double sent_bits_weighted_ = 0;  // bitrate x packets, for a packet-weighted mean
  double recv_bits_weighted_ = 0;
  double delta_of_delta_weighted_ = 0;

  // Recent judged intervals: the reference for loss that rises with the rate.
  struct Judged {
    double sent_bps;
    double loss;
    SteadyTime at;
  };
  std::deque<Judged> recent_;

  // Outages: when the last feedback came, and the gap being caught up on.
  std::optional<SteadyTime> last_feedback_;
  std::optional<std::chrono::steady_clock::duration> gap_;
  SteadyTime gap_end_;  // the first feedback after it
  bool gap_counted_ = false;

  unsigned congested_in_row_ = 0;
  std::optional<SteadyTime> last_congestion_;
  std::optional<SteadyTime> episode_end_;  // the end of the previous congestion episode
  unsigned backoff_ = 0;                   // repeated episodes hold growth back longer
  bool in_episode_ = false;
  std::optional<SteadyTime> grown_at_;
  double peak_delivered_ = 0;  // recent peak of what the link delivered
  std::optional<SteadyTime> peak_at_;
};

// The counters a sample window is measured from, cumulative as the peer keeps
// them.
struct LinkCounters {
  std::optional<FeedbackTotals> feedback;    // none: the viewer sends no transport-wide feedback
  std::uint64_t packets_sent = 0;            // the video's, by the sender
  std::optional<std::int64_t> packets_lost;  // the viewer's receiver reports, cumulative
  std::optional<double> fraction_lost;       // 0..1, the viewer's last receiver report
};

// One sample window's figures: all of the same window, from one measurement.
struct LinkSample {
  // 0..1: the transport-wide feedback's, outages left out; without feedback
  // the receiver reports' over the window, else their last fraction.
  std::optional<double> loss;
  std::uint64_t packets = 0;  // what `loss` was measured over (0: a report's fraction)
  bool congested = false;     // congestion cut the estimate within the window
  // The window's loss showed no congestion (feedback only): no reason to send less.
  bool random_loss = false;
  std::chrono::milliseconds outage{0};  // nothing got through for this long
};

// Turns successive readings into the figures of the window between them.
class LinkSampler {
 public:
  LinkSample next(const LinkCounters& now);

 private:
  std::optional<LinkCounters> last_;
};

}  // namespace quorin::media
