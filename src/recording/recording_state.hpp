// The state of the one server-driven recording and its consent tracker. The
// agent records nothing itself: this is bookkeeping that the signaling service
// and the page commands drive, one locked step at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "recording/consent_tracker.hpp"

namespace quorin::recording {

// Segment lengths the manager accepts, in milliseconds.
inline constexpr std::uint32_t kMinSegmentMs = 5000;
inline constexpr std::uint32_t kMaxSegmentMs = 120000;

// The start arguments; the endpoints are parsed and then discarded.
struct StartParams {
  Uuid recording_id;
  std::string session_id;
  std::uint32_t segment_ms = 0;
  std::string segment_url_endpoint;
  std::string segment_ack_endpoint;
  std::string finalize_endpoint;
};

// The start_recording command's argument: every member required.
json::JsonResult<StartParams> read_start_params(const json::Value& value);

// The reported state (what the page sees).
namespace state {
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Starting {
  Uuid recording_id;
  friend bool operator==(const Starting&, const Starting&) = default;
};
struct Active {
  Uuid recording_id;
  std::uint32_t segment_index = 0;
  std::uint64_t total_bytes = 0;
  friend bool operator==(const Active&, const Active&) = default;
};
struct Stopping {
  Uuid recording_id;
  std::uint32_t segment_index = 0;
  std::uint64_t total_bytes = 0;
  friend bool operator==(const Stopping&, const Stopping&) = default;
};
struct Failed {
  Uuid recording_id;
  std::string reason;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace state

using RecordingState =
    std::variant<state::Idle, state::Starting, state::Active, state::Stopping, state::Failed>;

// "Idle", "Starting", "Active", "Stopping", "Failed": the names in refusal texts.
std::string_view state_name(const RecordingState& state);
// {"kind":"idle"}, {"kind":"starting","recording_id":"..."}, ...; the counters
// of a stopping recording are kept but not reported.
std::string recording_state_json(const RecordingState& state);

struct RecordingSummary {
  Uuid recording_id;
  std::uint64_t total_bytes = 0;
  std::uint64_t duration_ms = 0;  // no duration is measured
  std::uint32_t segment_count = 0;
};

// The one recording record of the process, shared by the session run loop and
// the recording commands. Every operation is one critical section; none waits
// on anything while holding the lock.
class RecordingManager {
 public:
  RecordingManager() = default;
  RecordingManager(const RecordingManager&) = delete;
  RecordingManager& operator=(const RecordingManager&) = delete;

  // Refusal texts are the errors; the segment length is checked before the lock.
  Result<void, std::string> start(StartParams params);
  Result<void, std::string> stop(const Uuid& recording_id);
  Result<RecordingSummary, std::string> finalize(const Uuid& recording_id);
  void mark_failed(const Uuid& recording_id, std::string reason);
  // Records the decision and answers whether every decision is now in.
  bool record_consent(ConsentResponse response);
  void reset_consent();

  RecordingState state() const;
  ConsentTally consent_tally() const;

  // Nothing in the agent moves a recording into Active yet; tests need one.
  void replace_state_for_tests(const RecordingState& state);

 private:
  struct StartingDetail {
    Uuid recording_id;
    std::string session_id;
    std::uint32_t segment_ms = 0;
    std::chrono::steady_clock::time_point started_at;
  };
  using Stored =
      std::variant<state::Idle, StartingDetail, state::Active, state::Stopping, state::Failed>;
  static RecordingState report(const Stored& stored);

  mutable std::shared_mutex mutex_;
  Stored state_ = state::Idle{};
  ConsentTracker consent_;
};

using RecordingHandle = std::shared_ptr<RecordingManager>;

}  // namespace quorin::recording

template <>
struct quorin::json::Record<quorin::recording::StartParams> {
  using T = quorin::recording::StartParams;
  static constexpr std::string_view description = "struct StartParams";
  static constexpr auto fields = std::make_tuple(
      json::required("recordingId", &T::recording_id), json::required("sessionId", &T::session_id),
      json::required("segmentMs", &T::segment_ms),
      json::required("segmentUrlEndpoint", &T::segment_url_endpoint),
      json::required("segmentAckEndpoint", &T::segment_ack_endpoint),
      json::required("finalizeEndpoint", &T::finalize_endpoint));
};
