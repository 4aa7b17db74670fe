/*
 * Keeps a single recording record as a variant under one shared mutex and moves it between states
 * on request. Start goes from Idle or Failed to Starting, stop from Starting or Active to
 * Stopping, and finalize from Active or Stopping back to Idle with a summary; mark_failed
 * overwrites whatever is there. Readers get the state through report, which strips the private
 * start details, and the JSON writer works on that reduced form. The consent tracker is guarded by
 * the same mutex.
 */
#include "recording/recording_state.hpp"

#include <fmt/format.h>

#include <mutex>

#include "core/json/write.hpp"
#include "core/log.hpp"

namespace quorin::recording {

namespace {

constexpr std::string_view kTarget = "quorin_agent::recording";

// Joins several lambdas into one callable for std::visit; a variant alternative that none of them
// accepts is then a compile error.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Puts the comma first, so the object must already hold a member; the "kind" written at the start
// sees to that.
void write_member(std::string& out, std::string_view key) {
  out.push_back(',');
  json::write_string(out, key);
  out.push_back(':');
}

}  // namespace

json::JsonResult<StartParams> read_start_params(const json::Value& value) {
  return json::from_value<StartParams>(json::normalized(value));
}

std::string_view state_name(const RecordingState& s) {
  // Indexed by the position of the alternative, so the order must follow RecordingState: Failed is
  // the fifth and has index 4.
  static constexpr std::array<std::string_view, 5> names{"Idle", "Starting", "Active", "Stopping",
                                                         "Failed"};
  return names[s.index()];
}

std::string recording_state_json(const RecordingState& s) {
  static constexpr std::array<std::string_view, 5> kinds{"idle", "starting", "active", "stopping",
                                                         "failed"};
  std::string out = "{\"kind\":";
  json::write_string(out, kinds[s.index()]);
  std::visit(Overloaded{
                 [](const state::Idle&) {},
                 [&](const state::Starting& v) {
                   write_member(out, "recording_id");
                   json::write(out, v.recording_id);
                 },
                 [&](const state::Active& v) {
                   write_member(out, "recording_id");
                   json::write(out, v.recording_id);
                   write_member(out, "segment_index");
                   json::write(out, v.segment_index);
                   write_member(out, "total_bytes");
                   json::write(out, v.total_bytes);
                 },
                 [&](const state::Stopping& v) {
                   write_member(out, "recording_id");
                   json::write(out, v.recording_id);
                 },
                 [&](const state::Failed& v) {
                   write_member(out, "recording_id");
                   json::write(out, v.recording_id);
                   write_member(out, "reason");
                   json::write(out, v.reason);
                 },
             },
             s);
  out.push_back('}');
  return out;
}

// Of a starting recording only the id gets out. No lock is taken here, so callers pass state_
// while they hold mutex_.
RecordingState RecordingManager::report(const Stored& stored) {
  return std::visit(
      Overloaded{
          [](const state::Idle& v) -> RecordingState { return v; },
          [](const StartingDetail& v) -> RecordingState { return state::Starting{v.recording_id}; },
          [](const state::Active& v) -> RecordingState { return v; },
          [](const state::Stopping& v) -> RecordingState { return v; },
          [](const state::Failed& v) -> RecordingState { return v; },
      },
      stored);
}

Result<void, std::string> RecordingManager::start(StartParams params) {
  // Both ends are accepted: 5000 and 120000 pass, 4999 and 120001 do not. The refusal text spells
  // the band out in digits and has to be changed together with the constants.
  if (params.segment_ms < kMinSegmentMs || params.segment_ms > kMaxSegmentMs) {
    return fail(
        fmt::format("segment_ms {} outside accepted band [5000,120000]", params.segment_ms));
  }
  std::unique_lock lock(mutex_);
  // A failed recording does not block a new one; Starting, Active and Stopping do, even for the
  // same id.
  if (!std::holds_alternative<state::Idle>(state_) &&
      !std::holds_alternative<state::Failed>(state_)) {
    return fail(fmt::format("recording.start rejected: cannot transition from {} to Starting",
                            state_name(report(state_))));
  }
  // The session id can be moved out, but the recording id is still read by the tracker and the log
  // line below.
  state_ = StartingDetail{params.recording_id, std::move(params.session_id), params.segment_ms,
                          std::chrono::steady_clock::now()};
  consent_.begin(params.recording_id);
  QLOG_INFO_LIMITED(kTarget, "recording.start accepted",
                    log::display("recording_id", params.recording_id.to_string()),
                    log::field("segment_ms", params.segment_ms));
  return {};
}

Result<void, std::string> RecordingManager::stop(const Uuid& id) {
  std::unique_lock lock(mutex_);
  if (const auto* starting = std::get_if<StartingDetail>(&state_)) {
    if (starting->recording_id != id) {
      return fail(fmt::format("stop({}) rejected from Starting", id.to_string()));
    }
    // Starting has no counters, so a finalize from here reports 0 bytes and 0 segments.
    state_ = state::Stopping{id, 0, 0};
  } else if (const auto* active = std::get_if<state::Active>(&state_)) {
    if (active->recording_id != id) {
      return fail(fmt::format("stop({}) rejected from Active", id.to_string()));
    }
    // The new value is built in full before it replaces the Active one that `active` points into;
    // after this the pointer must not be used.
    state_ = state::Stopping{id, active->segment_index, active->total_bytes};
  }
  // Idle, Stopping and Failed: nothing to stop.
  return {};
}

Result<RecordingSummary, std::string> RecordingManager::finalize(const Uuid& id) {
  std::unique_lock lock(mutex_);
  std::optional<RecordingSummary> summary;
  // Active is accepted as well, so finalize does not depend on a stop before it. A different id
  // leaves the summary empty and is refused just like a wrong state.
  if (const auto* active = std::get_if<state::Active>(&state_);
      active && active->recording_id == id) {
    summary = RecordingSummary{id, active->total_bytes, 0, active->segment_index};
  } else if (const auto* stopping = std::get_if<state::Stopping>(&state_);
             stopping && stopping->recording_id == id) {
    summary = RecordingSummary{id, stopping->total_bytes, 0, stopping->segment_index};
  }
  if (!summary) {
    return fail(
        fmt::format("finalize({}) rejected from {}", id.to_string(), state_name(report(state_))));
  }
  // Opens the way for the next start and makes a repeated finalize fail. The counters were copied
  // into the summary before this overwrites them.
  state_ = state::Idle{};
  return *summary;
}

void RecordingManager::mark_failed(const Uuid& id, std::string reason) {
  std::unique_lock lock(mutex_);
  // Takes effect from every state and without comparing ids.
  state_ = state::Failed{id, std::move(reason)};
}

bool RecordingManager::record_consent(ConsentResponse response) {
  std::unique_lock lock(mutex_);
  consent_.record(std::move(response));
  // Asked under the same lock as the record above, so no other response can come in between.
  return consent_.all_decided();
}

void RecordingManager::reset_consent() {
  std::unique_lock lock(mutex_);
  consent_.reset();
}

RecordingState RecordingManager::state() const {
  // Readers share the lock and leave with a copy; every change takes it exclusively.
  std::shared_lock lock(mutex_);
  return report(state_);
}

ConsentTally RecordingManager::consent_tally() const {
  std::shared_lock lock(mutex_);
  return consent_.tally();
}

void RecordingManager::replace_state_for_tests(const RecordingState& s) {
  std::unique_lock lock(mutex_);
  state_ =
      std::visit(Overloaded{
                     [](const state::Starting& v) -> Stored {
                       // The reported form has no session id or segment length, so an empty id and
                       // the smallest accepted length fill the gaps. The other alternatives have
                       // the same type in both variants and pass unchanged.
                       return StartingDetail{
                           v.recording_id, {}, kMinSegmentMs, std::chrono::steady_clock::now()};
                     },
                     [](const auto& v) -> Stored { return v; },
                 },
                 s);
}

}  // namespace quorin::recording
