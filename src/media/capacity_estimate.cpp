#include "media/capacity_estimate.hpp"

#include <algorithm>
#include <cmath>

namespace quorin::media {

namespace {

using namespace std::chrono_literals;

// Fewer packets than this in an interval say nothing about the link.
constexpr std::uint64_t kMinPackets = 20;
// An interval is congested above this loss, or when a queue builds while less
// gets through than was sent. (The two bitrates of a window alone say little:
// over a few packets a burst reads as a collapse.)
constexpr double kLossLimit = 0.10;
constexpr double kQueueDeliveredLimit = 0.90;
constexpr double kQueueDeltaNs = 1'000'000.0;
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

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

void CapacityEstimator::on_feedback(const FeedbackWindow& window, SteadyTime now) {
  have_feedback_ = true;
  if (!interval_start_) {
    interval_start_ = now;
    grown_at_ = now;
  }
  // A window with nothing acknowledged is one the feedback did not cover.
  if (window.packets_recv > 0) {
    const double packets = window.packets_sent;
    sent_packets_ += window.packets_sent;
    recv_packets_ += std::min(window.packets_recv, window.packets_sent);
    sent_bits_weighted_ += static_cast<double>(window.bitrate_sent) * packets;
    recv_bits_weighted_ += static_cast<double>(window.bitrate_recv) * packets;
    delta_of_delta_weighted_ += static_cast<double>(window.delta_of_delta) * packets;
  }
  if (now - *interval_start_ >= kInterval) close_interval(now);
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
    congested = loss > kLossLimit || (delta > kQueueDeltaNs && ratio < kQueueDeliveredLimit);
    verdict_ = Verdict{loss, sent_rate, delivered, delta, congested, now};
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
  grown_at_ = now;
  if (in_episode_ || congested_in_row_ > 0) return;
  if (last_congestion_ && now - *last_congestion_ < kHold * (1u << backoff_)) return;
  const double ceiling = std::max(start_, kHeadroom * peak_delivered_);
  if (estimate_ >= ceiling || now <= since) return;
  estimate_ = std::min(ceiling, estimate_ * std::pow(kGrowthPerSecond, seconds(now - since)));
}

std::optional<std::uint64_t> CapacityEstimator::estimate_bps(SteadyTime now) {
  if (!have_feedback_) return std::nullopt;
  grow(now);
  return static_cast<std::uint64_t>(estimate_);
}

}  // namespace quorin::media
