#include "recording/recording_commands.hpp"

#include "core/json/write.hpp"

namespace quorin::recording {

std::string recording_summary_json(const RecordingSummary& s) {
  std::string out = "{\"recordingId\":";
  json::write(out, s.recording_id);
  out += ",\"totalBytes\":";
  json::write(out, s.total_bytes);
  out += ",\"durationMs\":";
  json::write(out, s.duration_ms);
  out += ",\"segmentCount\":";
  json::write(out, s.segment_count);
  out.push_back('}');
  return out;
}

std::string consent_tally_json(const ConsentTally& t) {
  std::string out = "{\"recordingId\":";
  json::write(out, t.recording_id);
  out += ",\"pending\":";
  json::write(out, t.pending);
  out += ",\"consented\":";
  json::write(out, t.consented);
  out += ",\"rejected\":";
  json::write(out, t.rejected);
  out.push_back('}');
  return out;
}

json::JsonResult<Uuid> read_recording_id(const json::Value& value) {
  return json::from_value<Uuid>(value);
}

Result<std::string, std::string> start_recording(const RecordingHandle& recording,
                                                 StartParams params) {
  auto started = recording->start(std::move(params));
  if (!started) return fail(std::move(started).error());
  return recording_state_json(recording->state());
}

Result<std::string, std::string> stop_recording(const RecordingHandle& recording,
                                                const Uuid& recording_id) {
  auto stopped = recording->stop(recording_id);
  if (!stopped) return fail(std::move(stopped).error());
  auto summary = recording->finalize(recording_id);
  if (!summary) return fail(std::move(summary).error());
  return recording_summary_json(*summary);
}

std::string record_consent(const RecordingHandle& recording, ConsentResponse response) {
  recording->record_consent(std::move(response));
  return consent_tally_json(recording->consent_tally());
}

std::string get_recording_state(const RecordingHandle& recording) {
  return recording_state_json(recording->state());
}

}  // namespace quorin::recording
