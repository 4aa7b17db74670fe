// Arguments of the page's commands: start_session's `params`, start_recording's
// and record_consent's arguments, read from the JSON the page sent, and what a
// session makes of accepted params (ICE servers, signaling URL).
#include "core/json/value.hpp"
#include "fuzz_check.hpp"
#include "media/ice.hpp"
#include "recording/consent_tracker.hpp"
#include "recording/recording_state.hpp"
#include "session/session_params.hpp"
#include "session/signaling_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = quorin::json::parse(quorin::fuzz::as_text(data, size));
  if (!value) return 0;
  if (auto params = quorin::session::read_session_params(*value)) {
    (void)quorin::media::to_stack_ice_servers(params->ice_servers);
    (void)quorin::session::build_signaling_url(params->signaling_url, params->connect_token,
                                               params->device_jwt, params->session_id);
  }
  (void)quorin::recording::read_start_params(*value);
  if (auto consent = quorin::recording::read_consent_response(*value)) {
    QUORIN_FUZZ_CHECK(!quorin::recording::decision_name(consent->decision).empty());
  }
  return 0;
}
