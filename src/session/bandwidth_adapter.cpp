/*
 * Turns a peer's link figures into TransportStats, maps those to a profile by thresholds, and
 * decides when the session should really switch. A sample flows from the peer through the link
 * sampler and the unit conversion into on_tick, which compares the cell with the adapter's own
 * idea of the current profile before it weighs the link's choice. Its hold, candidate and restore
 * state carries over from tick to tick without a lock, so ticks must come one after the other.
 */
#include "session/bandwidth_adapter.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "media/peer.hpp"

namespace quorin::session {

namespace {
constexpr std::string_view kTarget = "quorin_agent::session::manager";
}

TransportStats transport_stats_from_rtcp(std::optional<double> round_trip_time_s,
                                         std::optional<double> fraction_lost,
                                         std::optional<std::uint64_t> bwe_bps, bool congested) {
  TransportStats stats = kDefaultTransportStats;
  stats.congested = congested;
  // Seconds become milliseconds and the fraction becomes percent: 0.12 s gives 120 ms, 0.02 lost
  // gives 2 %. An absent figure leaves the default in place.
  if (round_trip_time_s) stats.rtt_ms = static_cast<float>(*round_trip_time_s * 1000.0);
  if (fraction_lost) stats.loss_pct = static_cast<float>(*fraction_lost * 100.0);
  if (bwe_bps) stats.bwe_bps = *bwe_bps;
  return stats;
}

TransportStats transport_stats_from_window(std::optional<double> round_trip_time_s,
                                           const media::LinkSample& window,
                                           std::optional<std::uint64_t> bwe_bps) {
  TransportStats stats =
      transport_stats_from_rtcp(round_trip_time_s, window.loss, bwe_bps, window.congested);
  stats.random_loss = window.random_loss;
  return stats;
}

namespace {

class PeerStatsSource final : public StatsSource {
 public:
  explicit PeerStatsSource(std::shared_ptr<media::PeerConnection> peer) : peer_(std::move(peer)) {}
  Task<std::optional<TransportStats>> sample() override {
    auto stats = co_await peer_->stats();
    // Returns before the sampler is fed, so a failed read does not use up a window.
    if (!stats) co_return std::nullopt;
    // Only the adapter's loop samples: one window after the other.
    const media::LinkSample window = sampler_.next(
        {stats->feedback, stats->packets_sent, stats->packets_lost, stats->fraction_lost});
    const TransportStats sample =
        transport_stats_from_window(stats->round_trip_time_s, window, stats->capacity_bps);
    QLOG_DEBUG(kTarget, "transport sample", log::field("bwe_bps", sample.bwe_bps),
               log::field("rtt_ms", sample.rtt_ms), log::field("loss_pct", sample.loss_pct),
               log::field("congested", sample.congested),
               log::field("random_loss", sample.random_loss), log::field("packets", window.packets),
               log::field("outage_ms", window.outage.count()),
               log::field("feedback", stats->feedback.has_value()));
    co_return sample;
  }

 private:
  std::shared_ptr<media::PeerConnection> peer_;
  media::LinkSampler sampler_;
};

}  // namespace

std::shared_ptr<StatsSource> peer_stats_source(std::shared_ptr<media::PeerConnection> peer) {
  return std::make_shared<PeerStatsSource>(std::move(peer));
}

QualityProfile choose_profile(const TransportStats& stats) {
  // Tested first, so 300 ms of latency chooses WssFallback even at 20 Mbit/s.
  if (stats.rtt_ms > 250.0F || (stats.loss_pct > 8.0F && !stats.random_loss))
    return QualityProfile::WssFallback;
  if (stats.bwe_bps < 1'000'000) return QualityProfile::Low;
  // At 9 Mbit/s with 3 % loss the answer is High if the loss is random and Balanced if not;
  // exactly 8,000,000 bps is Balanced too.
  if (stats.bwe_bps > 8'000'000 && (stats.loss_pct < 1.0F || stats.random_loss))
    return QualityProfile::High;
  return QualityProfile::Balanced;
}

namespace {
// Higher is more: the order in which a profile counts as lowered.
int rank(QualityProfile profile) {
  switch (profile) {
    case QualityProfile::WssFallback:
      return 0;
    // Profiles of equal rank replace each other without counting as lowered, so a move from
    // Meeting to Balanced sets nothing to restore.
    case QualityProfile::Low:
    case QualityProfile::FastControl:
      return 1;
    case QualityProfile::High:
      return 3;
    case QualityProfile::Auto:
    case QualityProfile::Balanced:
    case QualityProfile::Meeting:
      return 2;
  }
  return 2;
}
}  // namespace

void BandwidthAdapter::forget_restore() {
  restore_to_.reset();
  restoring_ = false;
  failed_restores_ = 0;
  clean_ticks_ = 0;
}

std::optional<QualityProfile> BandwidthAdapter::restore_due(QualityProfile choice,
                                                            const TransportStats& stats) {
  // One tick that fails any of these tests starts the clean stretch over; the link must keep
  // choosing the lowered profile itself, without congestion.
  if (!restore_to_ || restoring_ || choice != current_ || stats.congested ||
      rank(current_) >= rank(*restore_to_)) {
    clean_ticks_ = 0;
    return std::nullopt;
  }
  // The shift binds before the comparison: the restore comes on the 4th clean tick at first, on
  // the 8th after one failed try, and on the 64th from the fourth failure on.
  if (++clean_ticks_ < kRestoreTicks << std::min(failed_restores_, kMaxRestoreBackoff))
    return std::nullopt;
  clean_ticks_ = 0;
  restoring_ = true;
  current_ = *restore_to_;
  candidate_.reset();
  holding_ = true;  // as a profile set elsewhere, against the link's choice now
  // The link still chooses the lower profile here. Recording that choice as the held one keeps it
  // from undoing the restore two ticks later, unless congestion shows.
  held_choice_ = choice;
  QLOG_INFO(kTarget, "AUTO BWE adapter requests profile change",
            log::display("target", profile_name(current_)), log::field("bwe_bps", stats.bwe_bps),
            log::field("rtt_ms", stats.rtt_ms), log::field("restoring", true),
            log::field("tries_failed", failed_restores_));
  return current_;
}

bool BandwidthAdapter::wants_sample(std::optional<std::uint8_t> cell_value) {
  return cell_value && profile_from_byte(*cell_value).has_value();
}

std::optional<QualityProfile> BandwidthAdapter::on_tick(std::optional<std::uint8_t> cell_value,
                                                        const TransportStats& stats) {
  if (!wants_sample(cell_value)) return std::nullopt;
  const QualityProfile observed = *profile_from_byte(*cell_value);
  // A profile set elsewhere (signaling, a new session) restarts the count.
  if (observed != current_) {
    // Adopting the cell's value keeps the next tick from seeing the same change again. The held
    // choice is left empty and filled from this tick's sample below.
    current_ = observed;
    candidate_.reset();
    holding_ = true;
    held_choice_.reset();
    forget_restore();
  }
  const QualityProfile choice = choose_profile(stats);
  if (holding_) {
    if (!held_choice_) held_choice_ = choice;
    if (choice == current_) {
      holding_ = false;  // the link agrees with the profile: ordinary rules from here
      held_choice_.reset();
      // This also clears the failure count, so a later restore waits only four ticks again.
      if (restoring_) forget_restore();  // the link carries what it carried before
    } else if (choice == *held_choice_ && !stats.congested) {
      candidate_.reset();  // no reason to leave the profile; a pending count ends
      QLOG_TRACE(kTarget, "auto-bwe stats observed (no profile change)",
                 log::display("proposed", profile_name(choice)));
      return std::nullopt;
    }
  }
  // A change needs the same choice twice: at Balanced, a first Low only becomes the candidate and
  // a second Low passes. Low, Balanced, Low does not, because Balanced replaces the candidate. The
  // second test stops a steady link from asking for the profile it already has.
  if (candidate_ != choice || choice == current_) {
    candidate_ = choice;
    if (auto back = restore_due(choice, stats)) return back;
    QLOG_TRACE(kTarget, "auto-bwe stats observed (no profile change)",
               log::display("proposed", profile_name(choice)));
    return std::nullopt;
  }
  if (rank(choice) < rank(current_)) {
    // Only the first step down is remembered: after High to Balanced to Low, the profile to
    // restore is still High.
    if (!restore_to_) restore_to_ = current_;
    // Being lowered during a restore means the try failed, which doubles the next wait up to the
    // cap.
    if (restoring_) {
      restoring_ = false;
      ++failed_restores_;
    }
  } else if (restore_to_ && rank(choice) >= rank(*restore_to_)) {
    forget_restore();  // back where it was by the link's own figures
  }
  // Clean ticks count for one profile only, so a partial climb from Low to Balanced starts a new
  // stretch while High stays the goal.
  clean_ticks_ = 0;
  // Set before the caller writes the cell, so the next tick recognises the new value as the
  // adapter's own and starts no hold.
  current_ = choice;
  holding_ = false;
  held_choice_.reset();
  QLOG_INFO(kTarget, "AUTO BWE adapter requests profile change",
            log::display("target", profile_name(choice)), log::field("bwe_bps", stats.bwe_bps),
            log::field("rtt_ms", stats.rtt_ms));
  return choice;
}

}  // namespace quorin::session
