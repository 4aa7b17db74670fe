// ICE restarts on the live connection. webrtcbin 1.22 answers an offer with
// new ICE credentials with its previous ones, hands libnice only the remote
// ones and neither restarts the stream nor announces its candidates again: the
// stream keeps its selected pair, and media stays on a path that may be gone.
// These restart the libnice stream the bundle runs on as RFC 8445 (9) asks of
// the answerer: fresh local credentials (written into every answer from then
// on, since webrtcbin puts its own back), the checks and remote candidates of
// the old generation dropped, the selected pair kept until the new checks
// nominate another, and the local candidates announced again. The stream's
// sockets stay: the candidates are those gathered at the session's start.
#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"
#include "media/peer_impl.hpp"
#include "media/sdp_offer.hpp"

namespace quorin::media {

// 32 random ice-chars each (RFC 8839 asks for at least 4 and 22).
IceCredentials fresh_ice_credentials();

// Whether `offer` restarts ICE against the one applied before it: its
// ice-ufrag or ice-pwd changed.
bool restarts_ice(const OfferSummary& previous, const OfferSummary& offer);

// Restarts the libnice stream of the bundle with `local` as its credentials
// and the offer's as the remote ones. Fails with the reason when the stream
// cannot be reached.
Result<void, std::string> restart_ice_stream(PeerConnection::Impl& impl,
                                             const IceCredentials& local,
                                             const OfferSummary& offer);

// Writes `local` over every ice-ufrag and ice-pwd of the answer.
void set_answer_credentials(GstSDPMessage* answer, const IceCredentials& local);

// The bundle stream's local candidates as candidate attributes ("candidate:…").
std::vector<std::string> local_candidate_attributes(PeerConnection::Impl& impl);

}  // namespace quorin::media
