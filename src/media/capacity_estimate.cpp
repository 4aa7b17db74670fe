#include "media/capacity_estimate.hpp"

#include <algorithm>
#include <cmath>

namespace quorin::media {

namespace {

using namespace std::chrono_literals;

// Fewer packets than this in an interval (or a sample window) say nothing
// about the link.
constexpr std::uint64_t kMinPackets = 20;
// An interval is congested above this loss (sending less may help or not:
// either way the link is bad), when a queue builds while less gets through
// than was sent, or when its loss is well above that of a recent interval
// sent at a clearly lower rate. (The two bitrates of a window alone say
// little: over a few packets a burst reads as a collapse.)
constexpr double kHeavyLoss = 0.12;
constexpr double kQueueDeliveredLimit = 0.90;
constexpr double kQueueDeltaNs = 1'000'000.0;
constexpr double kRisingLoss = 0.05;  // more loss than the lower rate's, in points
constexpr double kRateStep = 1.25;    // "a clearly lower rate": this much lower
constexpr auto kRateMemory = 30s;
// Two congested intervals in a row cut: a lost feedback packet makes one
// window look lossy, a real limit every one.
constexpr unsigned kCongestedToCut = 2;
constexpr double kCutFactor = 0.85;
constexpr double kFloorBps = 100'000.0;
// Growth after congestion waits for a clean link for 5 s, 10 s, 20 s when
// episodes follow each other within a minute.
constexpr auto kHold = 5s;
constexpr unsigned kMaxBackoff = 2;
constexpr auto kEpisodeMemory = 60s;
constexpr double kGrowthPerSecond = 1.10;
constexpr double kHeadroom = 1.5;
constexpr auto kPeakMemory = 10s;
// The feedback that reports what was sent during an outage comes within this
// long of the link's return, and most of it reads as lost.
constexpr auto kCatchUp = 1s;

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

bool CapacityEstimator::catching_up(const FeedbackWindow& window, SteadyTime now) {
  if (last_feedback_ && now - *last_feedback_ > kOutageGap) {
    gap_ = now - *last_feedback_;
    gap_counted_ = false;
    grown_at_ = now;  // no growth for a time without feedback
    gap_end_ = now;
  }
  if (!gap_) return false;
  // After a quiet desktop the feedback reports what it received; after an
  // outage, mostly losses.
  const bool lost_most = window.packets_recv * 2 < window.packets_sent;
  if (lost_most && now - gap_end_ <= kCatchUp) {
    if (!gap_counted_) {
      totals_.outage += std::chrono::duration_cast<std::chrono::milliseconds>(*gap_);
      gap_counted_ = true;
    }
    return true;
  }
  gap_.reset();
  return false;
}

void CapacityEstimator::on_feedback(const FeedbackWindow& window, SteadyTime now) {
  have_feedback_ = true;
  if (!interval_start_) {
    interval_start_ = now;
    grown_at_ = now;
  }
  const bool outage = catching_up(window, now);
  last_feedback_ = now;
  // A window with nothing acknowledged is one the feedback did not cover.
  if (!outage && window.packets_recv > 0) {
    const double packets = window.packets_sent;
    const std::uint32_t received = std::min(window.packets_recv, window.packets_sent);
    sent_packets_ += window.packets_sent;
    recv_packets_ += received;
    totals_.packets_sent += window.packets_sent;
    totals_.packets_recv += received;
    sent_bits_weighted_ += static_cast<double>(window.bitrate_sent) * packets;
    recv_bits_weighted_ += static_cast<double>(window.bitrate_recv) * packets;
    delta_of_delta_weighted_ += static_cast<double>(window.delta_of_delta) * packets;
  }
  if (now - *interval_start_ >= kInterval) close_interval(now);
}

bool CapacityEstimator::loss_rises_with_rate(double loss, double sent_rate, SteadyTime now) const {
  if (loss < kRisingLoss) return false;
  std::optional<double> lower_rate_loss;
  for (const Judged& j : recent_) {
    if (now - j.at > kRateMemory || j.sent_bps * kRateStep > sent_rate) continue;
    lower_rate_loss = std::min(lower_rate_loss.value_or(1.0), j.loss);
  }
  return lower_rate_loss && loss - *lower_rate_loss > kRisingLoss;
}

void CapacityEstimator::close_interval(SteadyTime now) {
  grow(now);  // growth up to the end of the interval counts before its verdict
  bool congested = false;
  double delivered = 0;
  verdict_.reset();
  if (sent_packets_ >= kMinPackets) {
    const auto packets = static_cast<double>(sent_packets_);
    const double loss = 1.0 - static_cast<double>(recv_packets_) / packets;
    const double sent_rate = sent_bits_weighted_ / packets;
    delivered = recv_bits_weighted_ / packets;
    const double delta = delta_of_delta_weighted_ / packets;
    const double ratio = sent_rate > 0 ? delivered / sent_rate : 1.0;
    congested = loss > kHeavyLoss || (delta > kQueueDeltaNs && ratio < kQueueDeliveredLimit) ||
                loss_rises_with_rate(loss, sent_rate, now);
    verdict_ = Verdict{loss, sent_rate, delivered, delta, congested, now};
    if (congested) ++totals_.congested_intervals;
    recent_.push_back({sent_rate, loss, now});
    while (!recent_.empty() && now - recent_.front().at > kRateMemory) recent_.pop_front();
    if (delivered > peak_delivered_ || !peak_at_ || now - *peak_at_ > kPeakMemory) {
      peak_delivered_ = delivered;
      peak_at_ = now;
    }
  }
  if (congested) {
    if (++congested_in_row_ >= kCongestedToCut) {
      if (!in_episode_) {
        in_episode_ = true;
        const bool recent = episode_end_ && now - *episode_end_ < kEpisodeMemory;
        backoff_ = recent ? std::min(backoff_ + 1, kMaxBackoff) : 0;
      }
      estimate_ = std::min(estimate_, std::max(kFloorBps, kCutFactor * delivered));
      last_congestion_ = now;
      ++cuts_;
      totals_.cuts = cuts_;
    }
  } else {
    congested_in_row_ = 0;
    if (in_episode_) {
      in_episode_ = false;
      episode_end_ = now;
    }
  }
  interval_start_ = now;
  sent_packets_ = recv_packets_ = 0;
  sent_bits_weighted_ = recv_bits_weighted_ = delta_of_delta_weighted_ = 0;
}

void CapacityEstimator::grow(SteadyTime now) {
  const SteadyTime since = grown_at_.value_or(now);
  if (now <= since) return;
  grown_at_ = now;
  if (in_episode_ || congested_in_row_ > 0) return;
  if (last_congestion_ && now - *last_congestion_ < kHold * (1u << backoff_)) return;
  const double ceiling = std::max(start_, kHeadroom * peak_delivered_);
  if (estimate_ >= ceiling) return;
  estimate_ = std::min(ceiling, estimate_ * std::pow(kGrowthPerSecond, seconds(now - since)));
}

std::optional<std::uint64_t> CapacityEstimator::estimate_bps(SteadyTime now) {
  if (!have_feedback_) return std::nullopt;
  // Without feedback there is no proof of more.
  if (last_feedback_) grow(std::min(now, *last_feedback_ + kOutageGap));
  return static_cast<std::uint64_t>(estimate_);
}

LinkSample LinkSampler::next(const LinkCounters& now) {
  LinkSample sample;
  if (now.feedback) {
    const FeedbackTotals before = last_ && last_->feedback ? *last_->feedback : FeedbackTotals{};
    const FeedbackTotals& after = *now.feedback;
    const std::uint64_t sent = after.packets_sent - before.packets_sent;
    const std::uint64_t received = after.packets_recv - before.packets_recv;
    sample.congested = after.cuts > before.cuts;
    sample.outage = after.outage - before.outage;
    sample.random_loss =
        !sample.congested && after.congested_intervals == before.congested_intervals;
    if (sent >= kMinPackets) {
      sample.loss = 1.0 - static_cast<double>(received) / static_cast<double>(sent);
      sample.packets = sent;
    }
  } else if (last_ && now.packets_lost && last_->packets_lost) {
    // The receiver reports' running count over the window; too few packets: no figure.
    const std::uint64_t sent = now.packets_sent - last_->packets_sent;
    if (sent >= kMinPackets) {
      const std::int64_t lost = std::max<std::int64_t>(0, *now.packets_lost - *last_->packets_lost);
      sample.loss = std::min(1.0, static_cast<double>(lost) / static_cast<double>(sent));
      sample.packets = sent;
    }
  } else {
    sample.loss = now.fraction_lost;  // the first reading, or no running count
  }
  last_ = now;
  return sample;
}

}  // namespace quorin::media
