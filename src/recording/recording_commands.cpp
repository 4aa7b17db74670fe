/*
 * Runs the page's recording commands against the shared RecordingManager and turns each outcome
 * into JSON text. A refusal from the manager is passed on as it stands; after a success the answer
 * is built from a separate call. The manager takes its lock anew for each call, so another thread
 * can change the record between the two.
 */
#include "recording/recording_commands.hpp"

#include "core/json/read.hpp"
#include "core/json/write.hpp"

// The commands' answers, written in declaration order.
template <>
struct quorin::json::Record<quorin::recording::RecordingSummary> {
  using T = quorin::recording::RecordingSummary;
  static constexpr std::string_view description = "struct RecordingSummary";
  static constexpr auto fields = std::make_tuple(json::required("recordingId", &T::recording_id),
                                                 json::required("totalBytes", &T::total_bytes),
                                                 json::required("durationMs", &T::duration_ms),
                                                 json::required("segmentCount", &T::segment_count));
};
template <>
struct quorin::json::Record<quorin::recording::ConsentTally> {
  using T = quorin::recording::ConsentTally;
  static constexpr std::string_view description = "struct ConsentTally";
  static constexpr auto fields = std::make_tuple(
      json::optional("recordingId", &T::recording_id), json::required("pending", &T::pending),
      json::required("consented", &T::consented), json::required("rejected", &T::rejected));
};

namespace quorin::recording {

std::string recording_summary_json(const RecordingSummary& s) { return json::to_string(s); }

std::string consent_tally_json(const ConsentTally& t) { return json::to_string(t); }

json::JsonResult<Uuid> read_recording_id(const json::Value& value) {
  return json::from_value<Uuid>(value);
}

Result<std::string, std::string> start_recording(const RecordingHandle& recording,
                                                 StartParams params) {
  // The state in the answer is read after start has released the lock, so it may already be a
  // later one than Starting.
  auto started = recording->start(std::move(params));
  if (!started) return fail(std::move(started).error());
  return recording_state_json(recording->state());
}

Result<std::string, std::string> stop_recording(const RecordingHandle& recording,
                                                const Uuid& recording_id) {
  auto stopped = recording->stop(recording_id);
  if (!stopped) return fail(std::move(stopped).error());
  // A matching recording is now in Stopping, where finalize finds its counters. From Idle or
  // Failed, stop succeeds without doing anything, and it is finalize that refuses.
  auto summary = recording->finalize(recording_id);
  if (!summary) return fail(std::move(summary).error());
  return recording_summary_json(*summary);
}

std::string record_consent(const RecordingHandle& recording, ConsentResponse response) {
  // The returned flag is dropped: the page gets the counts, read under a second lock.
  recording->record_consent(std::move(response));
  return consent_tally_json(recording->consent_tally());
}

std::string get_recording_state(const RecordingHandle& recording) {
  return recording_state_json(recording->state());
}

}  // namespace quorin::recording
