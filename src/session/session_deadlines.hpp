// Every limit a session lives under, in one place. A session holds the computer
// while it runs (the poll takes no other), so no phase of it may last for ever:
// each has a deadline after which the session ends as an Error, and the poll
// takes the next session at its next round (the poll period, 3 s by default).
// A viewer that arrives late but inside a deadline is served as usual.
#pragma once

#include <chrono>

namespace quorin::session {

// Connect + TLS + WebSocket handshake of the signaling socket. A room on the
// same continent answers in well under a second; 15 s covers a slow proxy and
// a TLS-inspecting middlebox without keeping a dead URL for long.
inline constexpr std::chrono::seconds kSignalingConnectLimit{15};

// From the task's start to the room joined with the peer and the capturer
// ready: the connect above plus building the session's objects (a few hundred
// milliseconds, more on a loaded machine).
inline constexpr std::chrono::seconds kJoinDeadline{30};

// From the room joined to the viewer's first offer. A browser offers within a
// second of joining; a viewer that is still being let in by the backend (a
// consent answered late) needs a little longer. A viewer that left before the
// agent joined never offers, and the computer must not wait for it.
inline constexpr std::chrono::seconds kOfferDeadline{30};

// From the first answer sent to the connection up (ICE and DTLS). ICE with
// TURN across the world completes in a few seconds; libnice gives up on its
// own checks after about 15 s. Past this no path will come.
inline constexpr std::chrono::seconds kConnectionDeadline{20};

// From the connection up to the first thing heard from the viewer: its RTCP
// (a receiving viewer reports about once a second, with transport-wide
// feedback several times a second) or a data-channel message. ICE here keeps
// a path "connected" with keepalives that need no answer, so a viewer whose
// path died right after connecting shows only as silence.
inline constexpr std::chrono::seconds kFirstHeardDeadline{10};

// A viewer that was heard and then sent nothing for this long counts as
// disconnected: it reports at least every 1.5 s (RFC 3550's interval with
// WebRTC's video bandwidth), so 3 s is two reports missed.
inline constexpr std::chrono::seconds kViewerQuietLimit{3};

// How long the connection may stay lost (disconnected, failed or quiet) before
// the session is given up: ICE restarts and a short outage recover well within
// it (a 5 s outage comes back in under a second after the link does).
inline constexpr std::chrono::seconds kPeerLostLimit{10};

// How often the viewer's last report is looked at.
inline constexpr std::chrono::seconds kLivenessTick{1};

// When nothing at all arrives on the signaling socket for this long (a ping goes
// out at half of it) a read ends with an Error: the room or the path to it is
// gone. A live room answers pings within a round trip.
inline constexpr std::chrono::seconds kSignalingIdleLimit{20};

// How long a session may take to end once told to (a stop, a failure or a
// deadline): the capture loop's last frame, the peer's teardown. A session that
// has not ended by then is left behind, so that the next one can start.
inline constexpr std::chrono::seconds kEndLimit{10};

}  // namespace quorin::session
