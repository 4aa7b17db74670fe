/*
 * Runs one complete offer and answer against a fixed SDP text and times it. rehearse_answer()
 * builds a peer from default arguments, feeds it the text from rehearsal_offer(), closes it, and
 * then logs either the error or the elapsed milliseconds. The steps are awaited one after another
 * in a single coroutine, and a failure ends the run without being passed to the caller.
 */
#include "media/stack_rehearsal.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "media/peer.hpp"

namespace quorin::media {
namespace {

constexpr std::string_view kLogTarget = "quorin_agent::session::peer";

// What a browser offers: receive-only H.264 and the data channels, bundled.
// Both sections share one transport, as a browser's bundled offer does.
constexpr const char* kRehearsalTransport =
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:rhrs\r\n"
    "a=ice-pwd:rehearsalrehearsalrehear\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:"
    "99\r\n"
    "a=setup:actpass\r\n";

// The parts of this text have to agree with each other. The BUNDLE group lists mids 0 and 1, which
// the two sections declare, and payload type 102 recurs in the m=, rtpmap, rtcp-fb and fmtp lines.
// packetization-mode=1 matters too: an offer without it counts as having no usable H.264 video.
// The {0} placeholder appears twice so that both sections carry identical ICE credentials and
// fingerprint.
std::string rehearsal_offer() {
  return fmt::format(
      "v=0\r\n"
      "o=- 1 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE 0 1\r\n"
      "a=msid-semantic: WMS\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
      "{0}"
      "a=rtcp:9 IN IP4 0.0.0.0\r\n"
      "a=mid:0\r\n"
      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "a=recvonly\r\n"
      "a=rtcp-mux\r\n"
      "a=rtcp-rsize\r\n"
      "a=rtpmap:102 H264/90000\r\n"
      "a=rtcp-fb:102 goog-remb\r\n"
      "a=rtcp-fb:102 transport-cc\r\n"
      "a=rtcp-fb:102 ccm fir\r\n"
      "a=rtcp-fb:102 nack\r\n"
      "a=rtcp-fb:102 nack pli\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "{0}"
      "a=mid:1\r\n"
      "a=sctp-port:5000\r\n"
      "a=max-message-size:262144\r\n",
      kRehearsalTransport);
}

}  // namespace

Task<void> rehearse_answer() {
  const auto started = std::chrono::steady_clock::now();
  auto built = co_await build_peer_connection({});
  if (!built) {
    QLOG_DEBUG(kLogTarget, "answer rehearsal failed", log::error(built.error()));
    co_return;
  }
  auto peer = built->first.peer_connection;
  auto answered = co_await peer->answer_offer(rehearsal_offer());
  // Closing comes before the result is examined, so a refused offer also leaves a closed peer
  // behind. The logged time therefore covers building, answering and closing.
  co_await peer->close();
  if (!answered) {
    QLOG_DEBUG(kLogTarget, "answer rehearsal failed", log::error(answered.error()));
    co_return;
  }
  QLOG_DEBUG(kLogTarget, "answer rehearsed",
             log::field("ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started)
                                  .count()));
}

}  // namespace quorin::media
