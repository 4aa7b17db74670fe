// The automatic bandwidth adapter's decisions: a transport-statistics sample is
// mapped onto a quality profile by fixed thresholds, and a change is asked for
// only when the same choice comes on two ticks in a row. A profile set
// elsewhere (the viewer's quality change) holds until the link gives a reason.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/runtime.hpp"
#include "media/capacity_estimate.hpp"
#include "session/quality.hpp"

namespace quorin::media {
class PeerConnection;
}

namespace quorin::session {

struct TransportStats {
  std::uint64_t bwe_bps = 0;  // estimated available bandwidth, bits per second
  float rtt_ms = 0;           // round-trip time, milliseconds
  float loss_pct = 0;         // packet loss, percent
  bool congested = false;     // the link showed congestion since the last sample
  // The loss showed no congestion (no queue building, none rising with the
  // rate): sending less would not reduce it.
  bool random_loss = false;
};

// Used when no source is installed or the source has nothing to report.
inline constexpr TransportStats kDefaultTransportStats{3'000'000, 50.0F, 0.0F};

// Where the adapter takes its samples from; one per session.
class StatsSource {
 public:
  virtual ~StatsSource() = default;
  // Nothing when no measurement is available yet.
  virtual Task<std::optional<TransportStats>> sample() = 0;
};

// A sample from the peer's RTCP figures: the round-trip time (seconds) and the
// fraction lost (0..1) of the viewer's receiver reports, and the estimated
// capacity when the viewer sends transport-wide feedback. A figure the peer
// does not have yet takes the default sample's value.
TransportStats transport_stats_from_rtcp(std::optional<double> round_trip_time_s,
                                         std::optional<double> fraction_lost,
                                         std::optional<std::uint64_t> bwe_bps,
                                         bool congested = false);

// A sample from one window of the link (media::LinkSampler): its loss,
// congestion and randomness, with the round-trip time and the estimate.
TransportStats transport_stats_from_window(std::optional<double> round_trip_time_s,
                                           const media::LinkSample& window,
                                           std::optional<std::uint64_t> bwe_bps);

// The session's source: each sample describes the window since the one
// before, from the peer's transport-wide feedback (receiver reports without
// it). Logs each at debug level ("transport sample").
std::shared_ptr<StatsSource> peer_stats_source(std::shared_ptr<media::PeerConnection> peer);

// First matching rule: high latency or loss -> WSS_FALLBACK; little bandwidth
// -> LOW; plenty with little loss -> HIGH; else BALANCED. Loss the estimator
// judged random counts for none of these: a lower profile would lose as much,
// so only the estimate (which congestion cuts) and latency lower a profile.
// The comparisons are strict, so a NaN round-trip time or loss never chooses
// WSS_FALLBACK, nor HIGH without random loss.
QualityProfile choose_profile(const TransportStats& stats);

// The adapter's state for the life of its loop (not reset between sessions).
class BandwidthAdapter {
 public:
  // One tick. `cell_value` is the running session's profile cell (none without
  // a session); a tick without a session, or with a value above 6, does
  // nothing. Answers the profile to switch the session to, if any.
  //
  // A profile found in the cell that the adapter did not ask for holds while
  // the link says what it said when that profile came: only a different
  // choice, or congestion, counts towards a change.
  //
  // A profile the adapter lowered comes back once the link has been clean at
  // the lower one for kRestoreTicks ticks: the estimate cannot show a link
  // fit for more than it carries, so going back is the only way to learn it.
  // It is then held as a profile set elsewhere; a link that still cannot
  // carry it lowers it again, and the next try waits twice as long (up to
  // 2^kMaxRestoreBackoff times). A profile set elsewhere forgets the one to
  // restore.
  std::optional<QualityProfile> on_tick(std::optional<std::uint8_t> cell_value,
                                        const TransportStats& stats);

  // Whether the tick needs a sample at all (a session with a valid profile).
  static bool wants_sample(std::optional<std::uint8_t> cell_value);

  // Another session's link: what the last one's congestion lowered is not
  // this one's to restore.
  void on_new_session() { forget_restore(); }

  QualityProfile current() const { return current_; }
  std::optional<QualityProfile> candidate() const { return candidate_; }

  static constexpr int kRestoreTicks = 4;
  static constexpr int kMaxRestoreBackoff = 4;

 private:
  // The profile to go back to, when a clean stretch says so.
  std::optional<QualityProfile> restore_due(QualityProfile choice, const TransportStats& stats);
  void forget_restore();

  QualityProfile current_ = QualityProfile::Balanced;
  std::optional<QualityProfile> candidate_;
  bool holding_ = false;
  std::optional<QualityProfile> held_choice_;  // the link's choice when the hold began
  std::optional<QualityProfile> restore_to_;   // what the adapter lowered, first of a run
  bool restoring_ = false;                     // holding a profile it went back to
  int failed_restores_ = 0;
  int clean_ticks_ = 0;                        // in a row, below restore_to_
};

}  // namespace quorin::session
