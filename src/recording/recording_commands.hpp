// Bodies of the recording commands, over the shared recording handle. Each
// answers compact JSON text or the refusal text that the page receives; the
// arguments are read before anything is locked.
#pragma once

#include <string>

#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "recording/consent_tracker.hpp"
#include "recording/recording_state.hpp"

namespace quorin::recording {

// {"recordingId":"...","totalBytes":N,"durationMs":0,"segmentCount":N}
std::string recording_summary_json(const RecordingSummary& summary);
// {"recordingId":"..."|null,"pending":N,"consented":N,"rejected":N}
std::string consent_tally_json(const ConsentTally& tally);

// The `recordingId` argument of stop_recording.
json::JsonResult<Uuid> read_recording_id(const json::Value& value);

// The state JSON read after an accepted start.
Result<std::string, std::string> start_recording(const RecordingHandle& recording,
                                                 StartParams params);
// Stop, then finalize (not tried when the stop is refused); the summary JSON.
Result<std::string, std::string> stop_recording(const RecordingHandle& recording,
                                                const Uuid& recording_id);
// Records the decision and answers the tally; a response for another recording
// than the tracker's is no failure, the tally is then unchanged.
std::string record_consent(const RecordingHandle& recording, ConsentResponse response);
std::string get_recording_state(const RecordingHandle& recording);

}  // namespace quorin::recording
