// Viewer candidates that libnice learned from a check before the signaling
// delivered them.
//
// A viewer's check can come before its candidate does: libnice then takes the
// sender for a peer-reflexive candidate, paired only with the local candidate
// the check reached. When the candidate itself comes, libnice updates that
// peer-reflexive one in place (its type, priority and foundation) and pairs it
// with nothing more. A viewer relay whose check reached the agent's host (a
// TURN server relays to any address it has a permission for) was then never
// paired with the agent's relay: that relay never asked its TURN server to
// let the viewer's relay in, and a viewer reachable only from relay to relay
// never connected. libnice pairs a candidate anew only when it is new, so the
// same candidate goes in once more under another type: that one libnice adds
// as new and pairs with every local candidate, the relay among them.
//
// Only when the agent's relay was there before libnice learned the candidate:
// a relay gathered later pairs with every remote candidate, the learned one
// among them, by itself. Retyped then, the relay had two pairs to one address
// (a TURN allocation over TLS, slow under load, came between the check and the
// signaling): libnice took the answer to one pair's check for the other's,
// marked neither valid, could not honour the viewer's nomination and failed
// ICE when its last check ran out.
//
// This class keeps the two sides of that race apart from libnice and
// webrtcbin: what the viewer sent, what libnice learned, and which candidate
// must go in again, whichever came first. It is used from the session's
// threads and libnice's; every member takes the lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

namespace quorin::media {

// Where a candidate is: its component, transport ("udp", "tcp"), address and port.
struct CandidateTarget {
  std::uint32_t component = 0;
  std::string transport;
  std::string address;
  std::uint16_t port = 0;

  auto operator<=>(const CandidateTarget&) const = default;
};

// The target of a candidate attribute ("candidate:…", as normalize_candidate
// makes it); none when it is not one.
std::optional<CandidateTarget> candidate_target(std::string_view attribute);

// The same candidate under another type ("srflx", or "host" for a srflx one).
// The attribute must be one (normalize_candidate).
std::string retyped_candidate(std::string_view attribute);

// A candidate to add once more: its attribute and media line.
struct CandidateAgain {
  std::string attribute;
  std::uint32_t mline = 0;
};

class LearnedCandidates {
 public:
  // The viewer sent `attribute` (its target `target`, for media line
  // `mline`). The candidate to add after it, retyped, when libnice learned
  // its target from a check already.
  std::optional<CandidateAgain> sent(const CandidateTarget& target, std::string_view attribute,
                                     std::uint32_t mline);
  // libnice learned `target` from a check. The candidate to add, retyped,
  // when the viewer sent it already: libnice had not taken it in yet, and will
  // update the learned one with it.
  std::optional<CandidateAgain> learned(const CandidateTarget& target);
  // libnice gathered a relay candidate (UDP, whatever carries it to the TURN
  // server) for `component`: a target it learns from now on is left unpaired
  // with that relay, one learned before is paired with it.
  void relay_gathered(std::uint32_t component);
  // An ICE restart: the earlier generation's candidates are gone.
  void clear();

 private:
  std::mutex mutex_;
  std::map<CandidateTarget, CandidateAgain> sent_;
  // Whether each learned target needs to go in again: a relay was there
  // before libnice learned it.
  std::map<CandidateTarget, bool> learned_;
  std::set<CandidateTarget> again_;  // added once more already
  std::set<std::uint32_t> relays_;   // components with a relay candidate
};

}  // namespace quorin::media
