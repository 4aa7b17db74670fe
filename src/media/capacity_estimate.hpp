// An estimate of the link's capacity from the viewer's transport-wide
// feedback: congestion (loss, or less getting through than was sent) cuts it
// to what the link delivered; a clean link lets it grow back after a hold.
//
// A low send rate is no limit: without congestion the estimate never falls,
// so a quiet desktop keeps the starting figure. Without proof of more, it
// grows no further than the starting figure or 1.5 times what the link was
// seen to deliver.
#pragma once

#include <chrono>
#include <cstdint>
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

class CapacityEstimator {
 public:
  explicit CapacityEstimator(std::uint64_t start_bps = 3'000'000)
      : estimate_(static_cast<double>(start_bps)), start_(static_cast<double>(start_bps)) {}

  void on_feedback(const FeedbackWindow& window, SteadyTime now);
  // The estimate at `now` (bits/s); nothing until feedback has arrived.
  std::optional<std::uint64_t> estimate_bps(SteadyTime now);
  // How often congestion cut the estimate so far.
  std::uint64_t cuts() const { return cuts_; }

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

 private:
  void close_interval(SteadyTime now);
  void grow(SteadyTime now);

  double estimate_;
  double start_;
  std::uint64_t cuts_ = 0;
  std::optional<Verdict> verdict_;
  bool have_feedback_ = false;

  // The interval being collected.
  std::optional<SteadyTime> interval_start_;
  std::uint64_t sent_packets_ = 0;
  std::uint64_t recv_packets_ = 0;
  double sent_bits_weighted_ = 0;  // bitrate x packets, for a packet-weighted mean
  double recv_bits_weighted_ = 0;
  double delta_of_delta_weighted_ = 0;

  unsigned congested_in_row_ = 0;
  std::optional<SteadyTime> last_congestion_;
  std::optional<SteadyTime> episode_end_;  // the end of the previous congestion episode
  unsigned backoff_ = 0;                   // repeated episodes hold growth back longer
  bool in_episode_ = false;
  std::optional<SteadyTime> grown_at_;
  double peak_delivered_ = 0;  // recent peak of what the link delivered
  std::optional<SteadyTime> peak_at_;
};

}  // namespace quorin::media
