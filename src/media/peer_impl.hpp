// The peer connection's shared state, private to the media files that make it
// up: the event queue every stack callback feeds (CallbackContext), the video
// track's source, the feedback estimate and PeerConnection::Impl itself.
// The functions that touch them live in files named for each concern:
//   stack_events.cpp      the stack's callbacks turned into PeerEvents
//   data_channel.cpp      the viewer's data channels
//   video_track.cpp       encoded samples in, key-frame requests out
//   viewer_feedback.cpp   RTCP and transport-wide feedback watchers
//   peer_connection.cpp   answer, candidates, stats, close
//   build_peer_connection.cpp  the pipeline
//   stack_errors.cpp      the stack's errors, those of the connection's end apart
#pragma once

// First: it lets the WebRTC headers in (GST_USE_UNSTABLE_API).
#include "media/gst_handles.hpp"

#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/capacity_estimate.hpp"
#include "media/ice_learned_candidates.hpp"
#include "media/key_frame_requests.hpp"
#include "media/peer.hpp"
#include "media/sdp_offer.hpp"
#include "media/stack_errors.hpp"

namespace quorin::media {

inline constexpr std::string_view kPeerLogTarget = "quorin_agent::session::peer";

// What every stack callback needs; shared by the callback registrations.
struct CallbackContext : std::enable_shared_from_this<CallbackContext> {
  CallbackContext(Executor ex, Channel<PeerEvent> ch)
      : strand(asio::make_strand(ex)), events(std::move(ch)) {}

  asio::strand<Executor> strand;
  Channel<PeerEvent> events;
  std::atomic<std::size_t> backlog{0};
  // The payload bytes of the viewer's messages taken from the stack and not
  // yet let go of by the session (queued, or being handled): each message's
  // bytes count until its last holder drops it. `dropping` from the first
  // message dropped until the held bytes are down to half the budget again:
  // one WARN for each such run.
  struct PayloadBudget {
    std::atomic<std::size_t> held{0};
    std::atomic<bool> dropping{false};
  };
  std::shared_ptr<PayloadBudget> payload_budget = std::make_shared<PayloadBudget>();
  MessageJoiners joiners;  // none: a piece is a message
  std::shared_ptr<DataChannelSlot> control;
  std::shared_ptr<DataChannelSlot> clipboard;
  // The session's channels open now, one bit per role (data_channel.cpp): a
  // second channel of an open label is closed.
  std::atomic<unsigned> open_roles{0};
  std::shared_ptr<VideoTrack::Impl> video;
  GstElement* webrtc = nullptr;  // not owned

  static Task<void> deliver(std::shared_ptr<CallbackContext> self, PeerEvent event);
  // Queues Closed behind every event already queued, then ends the queue.
  static Task<void> finish(std::shared_ptr<CallbackContext> self);

  // Called on the stack's threads: never blocks. The waiting send runs on a
  // strand of the runtime, which keeps the stack's order of events. An event
  // beyond the backlog's count, or a message beyond its byte budget, is dropped.
  void queue(PeerEvent event);
  // Counts a message against the byte budget (its bytes come back when its
  // last holder drops it); false beyond it, with one WARN until the backlog
  // has drained to half the budget.
  bool charge(SharedBytes& payload);
};

// Until the connection is up a sample would be lost on the way, and the
// connection would then ask for a key frame of its own: instead the track holds
// the last key frame and the pictures after it, and sends them once the
// connection is up, so that the first picture's encode overlaps ICE and DTLS.
struct VideoTrack::Impl {
  static constexpr std::size_t kMaxHeldSamples = 30;

  GstElement* appsrc = nullptr;  // owned by the pipeline
  std::atomic<bool> ready{false};
  KeyFrameRequests key_frames;

  struct Sample {
    SharedBytes data;
    std::chrono::microseconds duration;
  };
  std::mutex held_mutex;
  bool connected = false;    // under held_mutex
  std::vector<Sample> held;  // under held_mutex; starts with a key frame when not empty

  // What key_frame_requested waits on: made at its first call, on its
  // caller's executor, and fed by the requests from then on.
  std::mutex wake_mutex;
  std::optional<Channel<bool>> wake;  // under wake_mutex
  Channel<bool> wake_channel(const Executor& ex);

  // Queues one access unit; `pts`: the running time to give it (none: the
  // moment it is pushed).
  Result<void> push(const SharedBytes& data, std::chrono::microseconds duration,
                    std::optional<GstClockTime> pts = std::nullopt) const;
  // The connection is up: what was held goes out, or, when nothing that starts
  // a picture was held, the encoder is asked for a key frame.
  void on_connected();
};

// The link's capacity as the viewer's transport-wide feedback shows it: fed on
// the RTP session's thread, read by stats().
struct FeedbackEstimate {
  std::mutex mutex;
  CapacityEstimator estimator;
};
using SharedEstimate = std::shared_ptr<FeedbackEstimate>;

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
};

struct PeerConnection::Impl {
  ElementPtr pipeline;
  GstElement* webrtc = nullptr;  // owned by the pipeline
  GstElement* payloader = nullptr;
  // The video's SSRC, fixed before the answer: webrtcbin would otherwise
  // announce SSRC 0 (the payloader picks its own only when data flows), and a
  // browser then binds the track to a stream that never comes.
  guint32 ssrc = 0;
  GstWebRTCRTPTransceiver* transceiver = nullptr;  // one reference
  std::shared_ptr<CallbackContext> ctx;
  std::shared_ptr<VideoTrack::Impl> video;
  std::shared_ptr<StackErrorLog> stack_errors;  // the bus handler's
  SharedEstimate capacity = std::make_shared<FeedbackEstimate>();
  bool feedback_watched = false;  // under `mutex`
  // Shared with libnice's handler (build_peer_connection.cpp).
  std::shared_ptr<LearnedCandidates> learned_candidates = std::make_shared<LearnedCandidates>();

  // When the viewer's last RTCP packet arrived (steady clock, ns; 0: never).
  std::shared_ptr<std::atomic<std::int64_t>> viewer_heard =
      std::make_shared<std::atomic<std::int64_t>>(0);

  std::mutex mutex;
  std::optional<OfferSummary> remote_offer;  // the last applied offer
  // Once ICE restarted: the stream's local credentials, for every later answer
  // (webrtcbin writes its first ones into each).
  std::optional<IceCredentials> local_ice;
  bool announce_candidates = false;  // after the answer to a restart goes out
  bool closed = false;
  bool rtcp_watched = false;

  ~Impl() { shut_down(); }

  void shut_down();
};

}  // namespace quorin::media
