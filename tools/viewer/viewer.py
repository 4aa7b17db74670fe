#!/usr/bin/python3
"""An independent WebRTC viewer for testing the agent's peer (aiortc).

It plays the remote viewer's part: creates the offer with one receive-only video
m-line and the data channels "input", "control" and "clipboard", decodes the
H.264 track and reports what it saw.

Talk to it with JSON lines:
  - it writes to standard output: {"type": "offer", "sdp": ...}, then
    {"type": "control", "text": ...} per message on "control",
    {"type": "clipboard", "text": ...} per message on "clipboard",
    {"type": "frames", ...} once enough frames are decoded (or at the deadline),
    with the H.264 RTP packets seen by kind (single NAL unit, STAP-A, FU-A)
    and the largest one's size,
    {"type": "sent", "channel": ...} after each message it sends;
  - it reads from the file named by --commands (a FIFO):
    {"type": "answer", "sdp": ...}, {"type": "candidate", "candidate": ...,
    "sdpMid": ..., "sdpMLineIndex": ...}, {"type": "send", "channel": ...,
    "text": ...}, {"type": "pli"}, {"type": "renegotiate"}, {"type": "probe"}
    (answered with {"type": "probe", "count": n, "key_frames": k, "size": [w, h],
    "mean": [r, g, b], "edges": {"top": [r, g, b], ...}}: the pictures decoded
    so far, how many of them were key frames, and the newest one's size, mean
    colour and the mean colours of strips just inside its four edges), {"type": "open",
    "channel": label, "count": n} (opens n more channels with that label, a
    hundred at a time, and once they settled answers with {"type": "opened",
    "channel": label, "count": still open, "closed": closed by the agent}),
    {"type": "burst", "channel": ..., "text": ..., "count": n, "repeat": r,
    "prefix": ..., "suffix": ...} (sends the text, repeated r times (1 when
    absent) between the prefix and the suffix (none when absent), n times as fast as the
    channel takes it, then, once the agent acknowledged them all, {"type":
    "sent", "channel": ..., "count": n}),
    {"type": "sequence", "messages": [{"channel": ..., "text": ...}, ...]} (sends
    each message on its channel, in order, as fast as the channels take them;
    answered the same way, with "channel": "sequence"),
    {"type": "silence"} (from then on it sends nothing at all, ICE checks included,
    as a viewer whose path died; answered with {"type": "silenced"}),
    {"type": "bye"}.

With --mute-reports it sends no RTCP and no data-channel message, ever: ICE
and DTLS come up and it decodes, but the agent never hears from it.

With --signaling URL it meets the agent through a signaling room instead: it
joins as the viewer (register_viewer), sends its offer there and applies the
answer and candidates that arrive; "bye" then also goes to the room. Frames
that are not answer/ice_candidate are reported as {"type": "signal", "text": ...}.

Run it with Debian's /usr/bin/python3 (python3-aiortc), inside a network
namespace of the test's own: it is given no ICE servers and never leaves it.
"""

import argparse
import asyncio
import json
import os
import re
import ssl
import sys
import threading
import time

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.rtcrtpreceiver import RTCRtpReceiver
from aiortc.sdp import candidate_from_sdp


def emit(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


async def send_nothing(*args, **kwargs):
    return None


def mute_reports(pc):
    """No RTCP from now on: receiver reports, NACK and PLI all go through this."""
    for transceiver in pc.getTransceivers():
        transceiver.receiver._send_rtcp = send_nothing


def silence(pc):
    """Nothing at all from now on: RTCP, SCTP, DTLS and ICE checks are dropped
    at the sockets, while the signaling socket stays open."""
    mute_reports(pc)
    for transceiver in pc.getTransceivers():
        ice = transceiver.receiver.transport.transport
        for protocol in ice._connection._protocols:
            if protocol.transport is not None:
                protocol.transport.sendto = lambda *args, **kwargs: None


def single_ice_credentials(sdp):
    """aiortc writes separate ICE credentials into each bundled m-line; a
    browser writes one set. Rewrite the offer to the first set, which is the
    transport aiortc keeps once the bundle is accepted."""
    ufrags = re.findall(r"^a=ice-ufrag:(.*)$", sdp, re.M)
    pwds = re.findall(r"^a=ice-pwd:(.*)$", sdp, re.M)
    if not ufrags or not pwds:
        return sdp
    sdp = re.sub(r"^a=ice-ufrag:.*$", "a=ice-ufrag:" + ufrags[0].strip(), sdp, flags=re.M)
    return re.sub(r"^a=ice-pwd:.*$", "a=ice-pwd:" + pwds[0].strip(), sdp, flags=re.M)


def add_transport_cc(sdp):
    """Adds the transport-wide congestion-control extension to the video m-line,
    as browsers offer it (aiortc does not)."""
    lines = sdp.split("\r\n")
    out = []
    in_video = False
    for line in lines:
        if line.startswith("m="):
            in_video = line.startswith("m=video")
        out.append(line)
        if in_video and line.startswith("a=mid:"):
            out.append(
                "a=extmap:5 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"
            )
    return "\r\n".join(out)


class FrameStats:
    def __init__(self, fps, gap_intervals=1.9):
        self.interval = 1.0 / fps
        self.gap_intervals = gap_intervals
        self.count = 0
        self.key_frames = 0
        self.sizes = set()
        self.last_pts = None
        self.run = 0
        self.best_run = 0
        self.first_arrival = None
        self.offered_at = None
        self.newest = None

    def add(self, frame):
        self.count += 1
        if frame.key_frame:
            self.key_frames += 1
        self.newest = frame
        self.sizes.add((frame.width, frame.height))
        if self.first_arrival is None:
            self.first_arrival = time.monotonic()
        pts = float(frame.pts * frame.time_base) if frame.pts is not None else None
        # A gap: a missing picture, i.e. about two frame intervals or more between
        # two (more on a loaded machine, where the sender skips pictures it is late for).
        if (pts is not None and self.last_pts is not None
                and pts - self.last_pts < self.gap_intervals * self.interval):
            self.run += 1
        else:
            self.run = 1
        self.last_pts = pts
        self.best_run = max(self.best_run, self.run)

    def report(self, packets):
        report = {
            "type": "frames",
            "count": self.count,
            "longest_run": self.best_run,
            "sizes": sorted([list(s) for s in self.sizes]),
            "packets_single": packets.single,
            "packets_aggregated": packets.aggregated,
            "packets_fragmented": packets.fragmented,
            "largest_packet": packets.largest,
        }
        if self.first_arrival is not None and self.offered_at is not None:
            report["first_frame_ms"] = round((self.first_arrival - self.offered_at) * 1000)
        return report

    def probe(self):
        if self.newest is None:
            return {"type": "probe", "count": 0, "key_frames": 0, "size": None, "mean": None}
        rgb = self.newest.to_ndarray(format="rgb24")
        mean = rgb.reshape(-1, 3).mean(axis=0)
        h, w = rgb.shape[0], rgb.shape[1]

        def colour(strip):
            return [round(float(c)) for c in strip.reshape(-1, 3).mean(axis=0)]

        # Strips just inside each edge, away from the corners: a picture cut
        # short or shifted shows the wrong colour on some side.
        edges = {"top": colour(rgb[1:5, w // 4:3 * w // 4]),
                 "bottom": colour(rgb[h - 5:h - 1, w // 4:3 * w // 4]),
                 "left": colour(rgb[h // 4:3 * h // 4, 1:5]),
                 "right": colour(rgb[h // 4:3 * h // 4, w - 5:w - 1])}
        return {"type": "probe", "count": self.count, "key_frames": self.key_frames,
                "size": [self.newest.width, self.newest.height],
                "mean": [round(float(c)) for c in mean], "edges": edges}


class PacketStats:
    """The H.264 RTP packets as they arrived (before depacketisation): how many
    carried one NAL unit, several (STAP-A) or a piece of one (FU-A), and the
    largest one's size, header and extensions included."""

    def __init__(self):
        self.single = 0
        self.aggregated = 0
        self.fragmented = 0
        self.largest = 0

    def add(self, packet):
        if not packet.payload:
            return
        kind = packet.payload[0] & 0x1F
        if kind == 24:
            self.aggregated += 1
        elif kind == 28:
            self.fragmented += 1
        else:
            self.single += 1
        self.largest = max(self.largest, len(packet.serialize()))

    def watch(self):
        handle = RTCRtpReceiver._handle_rtp_packet
        stats = self

        async def counted(receiver, packet, arrival_time_ms):
            codec = receiver._RTCRtpReceiver__codecs.get(packet.payload_type)
            if codec is not None and codec.mimeType.lower() == "video/h264":
                stats.add(packet)
            await handle(receiver, packet, arrival_time_ms)

        RTCRtpReceiver._handle_rtp_packet = counted


async def open_channels(pc, label, count, batch=100):
    """Opens `count` channels named `label`, `batch` at a time (each batch once
    the one before settled: aiortc gives a channel the lowest free stream id
    when it opens it, and ids beyond the agent's stream count never open; a
    batch also waits for the closes still under way, which free the ids the
    next one takes), and reports how many the agent kept open and how many it
    closed."""
    opened = []
    deadline = time.monotonic() + 120
    while len(opened) < count and time.monotonic() < deadline:
        fresh = [pc.createDataChannel(label) for _ in range(min(batch, count - len(opened)))]
        opened += fresh
        states = [c.readyState for c in fresh]
        changed = time.monotonic()
        while time.monotonic() < deadline:
            await asyncio.sleep(0.1)
            now = [c.readyState for c in fresh]
            if now != states:
                states, changed = now, time.monotonic()
                continue
            quiet = time.monotonic() - changed
            settled = "connecting" not in now and "closing" not in now
            # A channel still opening after two quiet seconds never will;
            # closes go on as long as their states still change. A settled
            # batch waits a moment more: a new channel on an id the agent's
            # stack has not yet let go of may never open (seen on ids the
            # first flood had used, with 0.5 s here).
            if (settled and quiet > 1.5) or (quiet > 2 and "closing" not in now) or quiet > 10:
                break
    # A batch may move on while a channel is still opening or closing (two
    # quiet seconds: slow on a loaded machine); the report waits for those
    # while their states still change.
    states = [c.readyState for c in opened]
    changed = time.monotonic()
    while time.monotonic() < deadline and ("connecting" in states or "closing" in states):
        await asyncio.sleep(0.1)
        now = [c.readyState for c in opened]
        if now != states:
            states, changed = now, time.monotonic()
        elif time.monotonic() - changed > 10:
            break
    unsettled = {state: states.count(state) for state in ("connecting", "closing") if state in states}
    if unsettled:
        ids = sorted(c.id for c in opened if c.readyState in ("connecting", "closing") and c.id is not None)
        print(f"{label}: channels neither open nor closed: {unsettled} (stream ids {ids[:20]})",
              file=sys.stderr, flush=True)
    emit({"type": "opened", "channel": label, "count": states.count("open"),
          "closed": states.count("closed")})


async def send_all(messages):
    """Sends (channel, text) pairs in order, as fast as the channels take them;
    returns once the agent has acknowledged every message."""
    for i, (channel, text) in enumerate(messages):
        channel.send(text)
        if i % 100 == 99:
            # Lets the transport drain what is queued, and the receiver reports
            # go out meanwhile (the agent ends a session whose viewer falls
            # silent).
            while channel.bufferedAmount > 1 << 18:
                await asyncio.sleep(0.005)
            await asyncio.sleep(0)
    if not messages:
        return
    sctp = messages[-1][0].transport  # one association carries every channel
    while sctp._data_channel_queue or sctp._outbound_queue or sctp._sent_queue:
        await asyncio.sleep(0.01)


def start_command_reader(path, queue, loop):
    """Reads the command FIFO on a daemon thread (a blocking read must not keep
    the process alive once the viewer is done)."""

    def run():
        with open(path, "r", encoding="utf-8") as handle:
            for line in handle:
                loop.call_soon_threadsafe(queue.put_nowait, json.loads(line))
        loop.call_soon_threadsafe(queue.put_nowait, {"type": "bye"})

    threading.Thread(target=run, daemon=True).start()


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--commands", required=True)
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--frames", type=int, default=60, help="consecutive frames to wait for")
    parser.add_argument("--deadline", type=float, default=40.0)
    parser.add_argument("--gap-intervals", type=float, default=1.9,
                        help="frame intervals between two pictures that count as a gap")
    parser.add_argument("--lifetime", type=float, default=120.0,
                        help="seconds after which the viewer gives up, whatever it is doing")
    parser.add_argument("--transport-cc", action="store_true")
    parser.add_argument("--signaling", help="the signaling room's URL (with the viewer's query)")
    parser.add_argument("--session-id", default="")
    parser.add_argument("--ca", help="PEM bundle to trust for a wss:// room")
    parser.add_argument("--mute-reports", action="store_true",
                        help="send no RTCP and no data-channel message")
    parser.add_argument(
        "--extra-label",
        action="append",
        default=[],
        help="also open a channel with this label and send 'ignored:<label>' on it",
    )
    return parser.parse_args()


async def main(args):
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    stats = FrameStats(args.fps, args.gap_intervals)
    packets = PacketStats()
    packets.watch()
    enough = asyncio.Event()
    channels = {}

    pc.addTransceiver("video", direction="recvonly")
    if args.mute_reports:
        mute_reports(pc)
    for label in ("input", "control", "clipboard"):
        channel = pc.createDataChannel(label)
        channels[label] = channel

        def on_message(message, label=label):
            text = message if isinstance(message, str) else message.decode("utf-8", "replace")
            if label in ("control", "clipboard"):
                emit({"type": label, "text": text})

        channel.on("message", on_message)

    for label in args.extra_label:
        extra = pc.createDataChannel(label)
        extra.on("open", lambda extra=extra, label=label: extra.send("ignored:" + label))

    async def consume(track):
        while True:
            try:
                frame = await track.recv()
            except Exception:  # the track ended
                return
            stats.add(frame)
            if stats.best_run >= args.frames:
                enough.set()

    @pc.on("track")
    def on_track(track):
        if track.kind == "video":
            asyncio.ensure_future(consume(track))

    room = None
    http = None
    if args.signaling:
        import aiohttp

        context = ssl.create_default_context(cafile=args.ca) if args.ca else None
        http = aiohttp.ClientSession()
        room = await http.ws_connect(args.signaling, ssl=context, max_msg_size=0)
        await room.send_str(json.dumps({"type": "register_viewer", "sessionId": args.session_id}))

    async def offer():
        await pc.setLocalDescription(await pc.createOffer())
        sdp = single_ice_credentials(pc.localDescription.sdp)
        if args.transport_cc:
            sdp = add_transport_cc(sdp)
        emit({"type": "offer", "sdp": sdp})
        if room is not None:
            await room.send_str(json.dumps(
                {"type": "offer", "sessionId": args.session_id, "sdp": sdp, "from": "viewer"}))
        stats.offered_at = time.monotonic()

    await offer()
    commands = asyncio.Queue()
    start_command_reader(args.commands, commands, asyncio.get_running_loop())
    first_mid = None

    async def read_room():
        async for msg in room:
            if msg.type != aiohttp.WSMsgType.TEXT:
                continue
            try:
                message = json.loads(msg.data)
            except ValueError:
                message = None
            kind = message.get("type") if isinstance(message, dict) else None
            if kind == "answer":
                commands.put_nowait({"type": "answer", "sdp": message["sdp"]})
            elif kind == "ice_candidate":
                c = message.get("candidate") or {}
                commands.put_nowait({"type": "candidate", "candidate": c.get("candidate", ""),
                                     "sdpMid": c.get("sdpMid"),
                                     "sdpMLineIndex": c.get("sdpMLineIndex")})
            else:
                emit({"type": "signal", "text": msg.data})
        emit({"type": "room_closed"})

    if room is not None:
        asyncio.ensure_future(read_room())

    async def reporter():
        try:
            await asyncio.wait_for(enough.wait(), timeout=args.deadline)
        except asyncio.TimeoutError:
            pass
        emit(stats.report(packets))

    report_task = asyncio.ensure_future(reporter())

    while True:
        command = await commands.get()
        kind = command.get("type")
        if kind == "answer":
            await pc.setRemoteDescription(RTCSessionDescription(sdp=command["sdp"], type="answer"))
            first_mid = pc.getTransceivers()[0].mid
            emit({"type": "answered"})
        elif kind == "candidate":
            line = command["candidate"]
            if line.startswith("candidate:"):
                line = line[len("candidate:"):]
            candidate = candidate_from_sdp(line)
            # The agent names no mid (it sends an empty one with m-line index 0);
            # aiortc finds transports by mid only: everything is bundled on the first.
            candidate.sdpMid = command.get("sdpMid") or first_mid
            candidate.sdpMLineIndex = command.get("sdpMLineIndex")
            await pc.addIceCandidate(candidate)
        elif kind == "send":
            channel = channels[command["channel"]]
            for _ in range(200):
                if channel.readyState == "open":
                    break
                await asyncio.sleep(0.05)
            channel.send(command["text"])
            emit({"type": "sent", "channel": command["channel"]})
        elif kind == "pli":
            # As the receiver does when it lost a picture that NACK cannot repair.
            receiver = pc.getTransceivers()[0].receiver
            for ssrc in list(receiver._RTCRtpReceiver__remote_streams.keys()):
                await receiver._send_rtcp_pli(ssrc)
            emit({"type": "pli_sent"})
        elif kind == "renegotiate":
            await offer()
        elif kind == "probe":
            emit(stats.probe())
        elif kind == "silence":
            silence(pc)
            emit({"type": "silenced"})
        elif kind == "burst":
            text = (command.get("prefix", "") + command["text"] * int(command.get("repeat", 1))
                    + command.get("suffix", ""))
            await send_all([(channels[command["channel"]], text)] * int(command["count"]))
            emit({"type": "sent", "channel": command["channel"], "count": int(command["count"])})
        elif kind == "sequence":
            await send_all([(channels[m["channel"]], m["text"]) for m in command["messages"]])
            emit({"type": "sent", "channel": "sequence", "count": len(command["messages"])})
        elif kind == "open":
            asyncio.ensure_future(open_channels(pc, command["channel"], int(command["count"])))
        elif kind == "bye":
            if room is not None and not room.closed:
                await room.send_str(json.dumps(
                    {"type": "bye", "sessionId": args.session_id, "from": "viewer"}))
            break
    await report_task
    if room is not None:
        await room.close()
        await http.close()
    try:
        await asyncio.wait_for(pc.close(), timeout=5)
    except asyncio.TimeoutError:
        pass


if __name__ == "__main__":
    try:
        arguments = parse_args()
        asyncio.run(asyncio.wait_for(main(arguments), timeout=arguments.lifetime))
    finally:
        sys.stdout.flush()
    # The command reader may still sit in a blocking read of the FIFO.
    os._exit(0)
