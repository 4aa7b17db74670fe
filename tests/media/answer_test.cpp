// The answer webrtcbin builds for a browser's offer: the feedback and header
// extensions the viewer offered and the agent uses are taken, those it did not
// offer are not.
#include <gtest/gtest.h>

#include <string>

#include "core/runtime.hpp"
#include "media/peer.hpp"
#include "media/sdp_offer.hpp"
#include "viewer_session.hpp"

namespace quorin::media {
namespace {

// Chromium's offer for one receive-only video track and the data channels.
std::string browser_offer(bool playout_delay) {
  const std::string media_ice =
      "c=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:Qx1b\r\n"
      "a=ice-pwd:3Kb8Pp0Y4c2mVnJ1sT6wRr9z\r\n"
      "a=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 "
      "4A:1F:0C:7E:55:90:2B:C3:11:8D:6A:E4:F2:03:9B:77:C8:40:1D:5E:A6:33:0F:B9:92:E7:4C:18:6D:"
      "25:AF:80\r\n"
      "a=setup:actpass\r\n";
  std::string sdp =
      "v=0\r\n"
      "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE 0 1\r\n"
      "a=extmap-allow-mixed\r\n"
      "a=msid-semantic: WMS\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\n" +
      media_ice +
      "a=rtcp:9 IN IP4 0.0.0.0\r\n"
      "a=mid:0\r\n"
      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n";
  if (playout_delay)
    sdp += "a=extmap:6 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n";
  sdp +=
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
      "a=rtpmap:103 rtx/90000\r\n"
      "a=fmtp:103 apt=102\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" +
      media_ice +
      "a=mid:1\r\n"
      "a=sctp-port:5000\r\n"
      "a=max-message-size:262144\r\n";
  return sdp;
}

class MediaAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::enter_private_network()) GTEST_SKIP() << *why;
    runtime_ = std::make_unique<Runtime>(2, 2);
  }
  std::string answer(const std::string& offer) {
    auto built = runtime_->block_on(build_peer_connection({}));
    EXPECT_TRUE(built.ok()) << built.error().display();
    if (!built.ok()) return {};
    auto peer = built->first.peer_connection;
    auto answered = runtime_->block_on(answer_offer(peer, offer));
    runtime_->block_on(peer->close());
    EXPECT_TRUE(answered.ok()) << answered.error().display();
    return answered.ok() ? answered->sdp : std::string();
  }
  std::unique_ptr<Runtime> runtime_;
};

TEST_F(MediaAnswerTest, TakesTheOfferedFeedbackAndPlayoutDelay) {
  const std::string with = answer(browser_offer(true));
  EXPECT_NE(with.find("a=extmap:6 " + std::string(kPlayoutDelayUri)), std::string::npos) << with;
  EXPECT_NE(with.find("a=extmap:3 " + std::string(kTransportWideCcUri)), std::string::npos) << with;
  // (webrtcbin 1.22 leaves goog-remb out of an answer whatever the preferences
  // say; with transport-cc a browser sends transport-wide feedback instead.)
  for (const char* fb : {"transport-cc", "nack", "nack pli", "ccm fir"}) {
    EXPECT_NE(with.find(std::string("a=rtcp-fb:102 ") + fb + "\r\n"), std::string::npos)
        << fb << "\n"
        << with;
  }
  const std::string without = answer(browser_offer(false));
  EXPECT_EQ(without.find("playout-delay"), std::string::npos) << without;
  EXPECT_NE(without.find("a=extmap:3 " + std::string(kTransportWideCcUri)), std::string::npos)
      << without;
}

// webrtcbin 1.22 writes no a=max-message-size into its answer, and a viewer
// then sends no message over 64 KiB (the default); the agent takes 1 MiB.
TEST_F(MediaAnswerTest, TheAnswerAdvertisesTheLargestMessageTheAgentTakes) {
  const std::string sdp = answer(browser_offer(false));
  const auto application = sdp.find("m=application ");
  ASSERT_NE(application, std::string::npos) << sdp;
  const std::string line = "a=max-message-size:" + std::to_string(kMaxViewerMessageBytes) + "\r\n";
  EXPECT_EQ(kMaxViewerMessageBytes, 1'048'576u);
  EXPECT_NE(sdp.find(line, application), std::string::npos) << sdp;
  // Once, and in the data channels' section only.
  EXPECT_EQ(sdp.find("a=max-message-size:"), sdp.find(line, application)) << sdp;
  EXPECT_EQ(sdp.find("a=max-message-size:", sdp.find(line, application) + 1), std::string::npos)
      << sdp;
  EXPECT_NE(sdp.find("a=sctp-port:5000\r\n", application), std::string::npos) << sdp;
}

}  // namespace
}  // namespace quorin::media
