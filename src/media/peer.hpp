// The session's WebRTC peer connection on GStreamer webrtcbin (ICE by libnice).
//
// Answer-only: the viewer offers, opens the data channels "input", "control" and
// "clipboard" and receives one H.264 track, which is fed with our own encoded
// access units (appsrc -> h264parse -> rtph264pay -> webrtcbin). Every callback
// of the stack becomes a PeerEvent on a bounded queue; the callbacks never block
// the stack's threads.
//
//   QUORIN_CO_TRY_ASSIGN(auto built, co_await build_peer_connection(params.ice_servers, joiners));
//   auto& [peer, events] = built;
//   auto answer = co_await answer_offer(peer.peer_connection, offer_sdp);
//   peer.video_track->write_sample(frame, std::chrono::milliseconds(33));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/async_mutex.hpp"
#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "media/bytes.hpp"
#include "media/capacity_estimate.hpp"
#include "media/encoder.hpp"
#include "media/ice.hpp"
#include "media/peer_events.hpp"
#include "media/video_sink.hpp"

namespace quorin::media {

// The largest message the agent takes from the viewer on a data channel (the
// answer's a=max-message-size): as large as the largest clipboard text it takes.
inline constexpr std::size_t kMaxViewerMessageBytes = 1'048'576;

// One data channel's pieces, as the stack hands them over, put back into the
// messages they carry: where a message ends is the viewer's protocol's to say
// (remote_control/message_pieces.hpp). Called on the stack's thread, one piece
// at a time; gives the message that `piece` completes.
using MessageJoiner =
    std::function<std::optional<SharedBytes>(std::span<const std::uint8_t> piece)>;
// The joiner of each channel the viewer opens, by its label. None: every
// piece is a message of its own (a peer that carries no message over 64 KiB).
using MessageJoiners = std::function<MessageJoiner(std::string_view label)>;

// Why a data-channel send failed.
enum class SendFailure : std::uint8_t {
  TooLarge,  // larger than the peer's max-message-size; the channel stays usable
  Closed,    // the channel is closing or closed
  Other,
};
struct SendError {
  SendFailure kind = SendFailure::Other;
  std::string text;  // the stack's description
};

// One data channel the viewer opened (a reference to the stack's object).
class DataChannel {
 public:
  struct Impl;
  explicit DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  const std::string& label() const;
  // Sends one string message.
  Result<void, SendError> send_text(std::string_view text) const;
  // The largest message the peer accepts (its SCTP max-message-size).
  std::uint64_t max_message_size() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Where the "control" / "clipboard" channel is kept once the viewer opened it.
// The stack's callback stores it (from its own thread); senders hold the async
// lock across one send so that messages go out whole and in order.
class DataChannelSlot {
 public:
  explicit DataChannelSlot(Executor ex) : send_lock_(std::move(ex)) {}
  void store(DataChannel channel);
  // The connection has ended: the channel is let go of and nothing is stored again.
  void close();
  bool is_closed() const;
  std::optional<DataChannel> current() const;
  AsyncMutex& send_lock() { return send_lock_; }

 private:
  mutable std::mutex mutex_;
  std::optional<DataChannel> channel_;
  bool closed_ = false;
  AsyncMutex send_lock_;
};

// Transport statistics of the video stream, from the stack's RTCP.
struct PeerStats {
  std::optional<double> round_trip_time_s;  // remote-inbound-rtp
  std::optional<double> fraction_lost;      // 0..1, from the viewer's receiver reports
  std::optional<std::int64_t> packets_lost;
  std::uint64_t bytes_sent = 0;
  std::uint64_t packets_sent = 0;
  std::uint32_t pli_count = 0;
  std::uint32_t fir_count = 0;
  std::uint32_t nack_count = 0;
  // The link's capacity as estimated from the viewer's transport-wide feedback
  // (bits/s): cut by congestion, never by a low send rate; absent when the
  // viewer sends no such feedback.
  std::optional<std::uint64_t> capacity_bps;
  // What that feedback showed so far (running totals; absent likewise).
  std::optional<FeedbackTotals> feedback;
};

struct SessionDescription {
  std::string type;  // "answer"
  std::string sdp;
};

class PeerConnection;

// The local H.264 track: one sample per encoded access unit.
class VideoTrack final : public VideoSink {
 public:
  struct Impl;
  explicit VideoTrack(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Queues one Annex B access unit. Before the first offer is applied there is
  // nobody to send to and the sample is dropped (Ok). From then until the
  // connection is up the last key frame and the pictures after it are held, and
  // sent when it is (a connection with nothing held asks for a key frame).
  Result<void> write_sample(const EncodedFrame& frame,
                            std::chrono::microseconds duration) const override;

  // True when the encoder should make its next frame a key frame: the viewer
  // reported a lost picture (PLI/FIR, at most one key frame per second) or the
  // connection has just been established. Clears the request.
  bool take_key_frame_request() const override;
  // Wakes on the stack's threads' requests (one pending wake-up is enough).
  Task<void> key_frame_requested() const override;

 private:
  std::shared_ptr<Impl> impl_;
};

// The session's peer handle: shared handles that live for the session.
struct SessionPeer {
  std::shared_ptr<PeerConnection> peer_connection;
  std::shared_ptr<VideoTrack> video_track;
  std::shared_ptr<DataChannelSlot> control_channel;
  std::shared_ptr<DataChannelSlot> clipboard_channel;
};

class PeerConnection {
 public:
  struct Impl;
  explicit PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~PeerConnection();

  // Applies the viewer's offer and returns the answer as soon as it is set as
  // the local description (candidates follow as LocalCandidate events).
  // A later offer renegotiates the same connection; one with new ICE
  // credentials restarts ICE on it (fresh credentials in the answer, the
  // candidates announced again once answer_sent() says the answer is out, an
  // IceRestarted event) and keeps DTLS, the data channels and the video.
  Task<Result<SessionDescription>> answer_offer(std::string sdp);
  // The answer has gone to the viewer: candidates that belong to it (after an
  // ICE restart) follow as LocalCandidate events, behind it.
  void answer_sent();
  // A candidate of another ICE generation than the last offer's (its
  // usernameFragment says so) is dropped.
  Task<Result<void>> add_remote_candidate(IceCandidatePayload candidate);
  // The stack's RTCP-derived statistics of the video stream.
  Task<Result<PeerStats>> stats();
  // Tears the connection down: queues Closed and ends the event queue.
  Task<void> close();
  // When the last RTCP packet from the viewer arrived (it sends some every
  // second or so while it receives video); none before the first.
  std::optional<std::chrono::steady_clock::time_point> viewer_last_heard() const;

  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Builds the peer with exactly the session's ICE servers (none: host candidates
// only); the viewer's channels put their messages together with `joiners`.
// Errors: Internal "new_peer_connection: {}" / "add_track: {}".
Task<Result<std::pair<SessionPeer, Channel<PeerEvent>>>> build_peer_connection(
    std::span<const IceServerEntry> ice_servers, MessageJoiners joiners = {});

// The session run loop's two operations on the connection.
Task<Result<SessionDescription>> answer_offer(
    const std::shared_ptr<PeerConnection>& peer_connection, std::string sdp);
Task<Result<void>> add_remote_candidate(const std::shared_ptr<PeerConnection>& peer_connection,
                                        IceCandidatePayload candidate);

}  // namespace quorin::media
