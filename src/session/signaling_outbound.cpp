/*
 * Serializes an outgoing message to compact JSON in a single pass. to_json() visits the variant,
 * and the matching Writer overload builds the text by appending to one string inside an
 * ObjectWriter. Members appear in the order of the calls, so that order is the wire order.
 */
#include "session/signaling_outbound.hpp"

#include <string_view>

#include "core/json/write.hpp"

namespace quorin::session {

namespace {

// The constructor leaves the object open after "type", so every later member can start with a
// comma and no first-member case is needed.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string_view type) {
    out_ = "{\"type\":";
    json::write_string(out_, type);
  }
  ObjectWriter& text(std::string_view key, std::string_view value) {
    this->key(key);
    json::write_string(out_, value);
    return *this;
  }
  template <class T>
  ObjectWriter& value(std::string_view key, const T& v) {
    this->key(key);
    json::write(out_, v);
    return *this;
  }
  // Writes the key and colon, then hands out the buffer. The caller must append exactly one JSON
  // value before the next call.
  std::string& raw(std::string_view key) {
    this->key(key);
    return out_;
  }
  // Moves the buffer out, so call it once and last.
  std::string finish() {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  void key(std::string_view k) {
    out_.push_back(',');
    json::write_string(out_, k);
    out_.push_back(':');
  }
  std::string out_;
};

// The protocol writes an absent sdpMid or sdpMLineIndex as null but leaves an
// absent usernameFragment out.
void write_candidate(std::string& out, const media::LocalCandidateRecord& c) {
  out += "{\"candidate\":";
  json::write_string(out, c.candidate);
  out += ",\"sdpMid\":";
  json::write(out, c.sdp_mid);
  out += ",\"sdpMLineIndex\":";
  json::write(out, c.sdp_mline_index);
  if (c.username_fragment) {
    out += ",\"usernameFragment\":";
    json::write_string(out, *c.username_fragment);
  }
  out.push_back('}');
}

// std::visit needs an overload for every alternative: a new outbound message without one does not
// compile.
struct Writer {
  std::string operator()(const outbound::RegisterDevice& m) const {
    return ObjectWriter("register_device").text("sessionId", m.session_id).finish();
  }
  std::string operator()(const outbound::RegisterViewer& m) const {
    return ObjectWriter("register_viewer").text("sessionId", m.session_id).finish();
  }
  std::string operator()(const outbound::RegisterResume& m) const {
    return ObjectWriter("register_resume")
        .text("sessionId", m.session_id)
        .text("resumeToken", m.resume_token)
        .finish();
  }
  std::string operator()(const outbound::Offer& m) const {
    return ObjectWriter("offer").text("sessionId", m.session_id).text("sdp", m.sdp).finish();
  }
  std::string operator()(const outbound::Answer& m) const {
    return ObjectWriter("answer").text("sessionId", m.session_id).text("sdp", m.sdp).finish();
  }
  std::string operator()(const outbound::IceCandidate& m) const {
    ObjectWriter w("ice_candidate");
    w.text("sessionId", m.session_id);
    // The writer is a named variable here because the candidate is appended straight into its
    // buffer between two calls.
    write_candidate(w.raw("candidate"), m.candidate);
    return w.finish();
  }
  std::string operator()(const outbound::Bye& m) const {
    ObjectWriter w("bye");
    w.text("sessionId", m.session_id);
    // Without a reason the result is {"type":"bye","sessionId":"s1"} for session s1; no null is
    // written.
    if (m.reason) w.text("reason", *m.reason);
    return w.finish();
  }
  std::string operator()(const outbound::ControlTokenInvalid& m) const {
    ObjectWriter w("control_token_invalid");
    w.text("screenShareId", m.screen_share_id)
        .text("participantId", m.participant_id)
        .text("code", m.code);
    // This key is snake_case, unlike its camelCase neighbours. A present 0 is still written, since
    // the test is for presence.
    if (m.sequence_no) w.value("sequence_no", *m.sequence_no);
    return w.finish();
  }
};

}  // namespace

std::string to_json(const SignalingOutbound& message) { return std::visit(Writer{}, message); }

}  // namespace quorin::session
