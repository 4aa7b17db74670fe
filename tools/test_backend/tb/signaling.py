"""The signaling service of the test backend: one room per session.

WebSocket endpoint, on the HTTPS port: GET /signaling/{sessionId}
  - the device connects with role=device&resumeToken=<connectToken> (the agent
    appends role, resumeToken and sessionId to the session's signalingUrl);
  - the viewer connects with role=viewer&token=<viewerToken>.
A wrong or missing token, an unknown session or a second connection of the same
side is refused before the upgrade (HTTP 403 / 404 / 409).

Relaying: text frames of the types offer, answer, ice_candidate and bye are
passed to the other side with "from" set to the sender's role (whatever the
sender wrote there); frames for a side that is not connected yet wait for it.
register_device / register_viewer are answered by telling both sides
{"type":"peer_ready","sessionId":…,"peer":<the other role>} once both are in.
When the viewer's socket closes without the viewer having said bye, the device
gets {"type":"bye","sessionId":…,"from":"server","reason":"viewer left"} (room
option viewerLeaveBye, on by default; a test of the device's own checks turns
it off). When the device's socket ends without a bye from the device, the
viewer gets such a bye whose reason says how it ended:
  "device left"              a close frame: the device ended the session
                             without saying why (a failure on its side)
  "device stopped"           the connection closed without a close frame: the
                             device's process ended (stopped or crashed)
  "device connection lost"   the device stopped answering the room's pings
                             (one every DEVICE_PING_S, silence for
                             DEVICE_SILENCE_S): its network or computer went
                             away
Every frame received is kept in the room's log (the server's byes too, from
"server"); nothing else is relayed.

Test control (control port, plain HTTP):
  POST /signaling/sessions {"sessionId"?, "iceServers"?, "poll"?: true,
                            "viewerLeaveBye"?: <the default>}
       (without iceServers the poll hands the device's ICE servers, see
       POST /ice-servers)
       -> {"sessionId", "connectToken", "viewerToken", "signalingPath"}; with
          poll (the default) the session is what the next polls offer, until
          the device joins its room
  POST /signaling/options {"viewerLeaveBye"?: bool, "viewerCandidateDelayMs"?: n}
       the defaults for rooms made later (also those of the viewer page);
       viewerCandidateDelayMs holds each of the viewer's ice_candidate frames
       that long before the device gets it (0, the default: none), as a slow
       signaling path would, while the viewer's checks arrive at once
  POST /signaling/inject {"sessionId", "to": "device"|"viewer", "text"}
  POST /signaling/close {"sessionId", "side", "code"?, "reason"?, "mode"?}
       mode "close" (default) sends a close frame, "drop" aborts the TCP
       connection without one
  GET  /signaling/frames?sessionId=…  -> {"frames": [{"from", "text", "at"}, …]}
       ("at": when the room relayed it, Unix seconds)
  GET  /signaling/rooms/{sessionId}   -> {"device": bool, "viewer": bool}
"""

import asyncio
import json
import secrets
import time
import uuid

from aiohttp import WSMsgType, web

RELAYED = {"offer", "answer", "ice_candidate", "bye"}
SIDES = ("device", "viewer")
# The room pings the device and counts it gone after this much silence: a
# computer that left the network says nothing, and its TCP connection would
# stay open for minutes.
DEVICE_PING_S = 2.0
DEVICE_SILENCE_S = 8.0


def other(side):
    return "viewer" if side == "device" else "device"


class Room:
    def __init__(self, session_id):
        self.session_id = session_id
        self.connect_token = "ct_" + secrets.token_urlsafe(18)
        self.viewer_token = "vt_" + secrets.token_urlsafe(18)
        self.sockets = {}                       # side -> WebSocketResponse
        self.transports = {}                    # side -> transport (for drop)
        self.waiting = {side: [] for side in SIDES}  # frames for a side not yet connected
        self.registered = set()
        self.log = []                           # {"from": side, "text": ...}
        self.viewer_leave_bye = True
        self.viewer_candidate_delay = 0.0       # seconds, see viewerCandidateDelayMs
        self.said_bye = set()                   # sides that said bye

    def live(self):
        """Whether a viewer and the device are both in the room and neither has
        said bye: the device is busy with this viewer."""
        return all(side in self.sockets and side not in self.said_bye for side in SIDES)


class Signaling:
    def __init__(self, state):
        self.state = state
        self.rooms = {}
        self.viewer_leave_bye = True
        self.viewer_candidate_delay = 0.0

    def create(self, session_id=None, ice_servers=None, poll=True, viewer_leave_bye=None,
               device_id=None):
        session_id = session_id or str(uuid.uuid4())
        room = Room(session_id)
        room.viewer_leave_bye = self.viewer_leave_bye if viewer_leave_bye is None \
            else bool(viewer_leave_bye)
        room.viewer_candidate_delay = self.viewer_candidate_delay
        self.rooms[session_id] = room
        if poll:
            self.state.pending_session_device = device_id
            self.state.pending_session = {
                "sessionId": session_id,
                "sessionType": "SUPPORT",
                "status": "PENDING",
                "signalingUrl": f"/signaling/{session_id}",
                "connectToken": room.connect_token,
                "iceServers": self.state.ice.for_side("device") if ice_servers is None
                else ice_servers,
            }
        return room

    async def send(self, room, side, text):
        ws = room.sockets.get(side)
        if ws is None or ws.closed:
            room.waiting[side].append(text)
            return
        await ws.send_str(text)

    async def _relay(self, room, side, text):
        room.log.append({"from": side, "text": text, "at": time.time()})
        try:
            message = json.loads(text)
        except ValueError:
            return
        if not isinstance(message, dict):
            return
        kind = message.get("type")
        if kind in ("register_device", "register_viewer"):
            room.registered.add(side)
            if room.registered == set(SIDES):
                for s in SIDES:
                    await self.send(room, s, json.dumps(
                        {"type": "peer_ready", "sessionId": room.session_id, "peer": other(s)}))
        elif kind in RELAYED:
            if kind == "bye":
                room.said_bye.add(side)
            message["from"] = side
            if kind == "ice_candidate" and side == "viewer" and room.viewer_candidate_delay > 0:
                asyncio.ensure_future(self._send_later(room, "device", json.dumps(message),
                                                       room.viewer_candidate_delay))
                return
            await self.send(room, other(side), json.dumps(message))

    async def _send_later(self, room, side, text, delay):
        await asyncio.sleep(delay)
        try:
            await self.send(room, side, text)
        except (ConnectionError, RuntimeError):
            pass  # that side went meanwhile

    async def handle(self, request):
        room = self.rooms.get(request.match_info["session_id"])
        if room is None:
            raise web.HTTPNotFound(text="no such session")
        side = request.query.get("role")
        if side == "device":
            admitted = secrets.compare_digest(request.query.get("resumeToken", ""),
                                              room.connect_token)
        elif side == "viewer":
            admitted = secrets.compare_digest(request.query.get("token", ""), room.viewer_token)
        else:
            admitted = False
        if not admitted:
            raise web.HTTPForbidden(text="not admitted")
        current = room.sockets.get(side)
        if current is not None and not current.closed:
            raise web.HTTPConflict(text="already connected")

        # Pings are answered here (autoping off): every frame counts as a sign of life.
        ws = web.WebSocketResponse(max_msg_size=0, autoping=False)
        await ws.prepare(request)
        room.sockets[side] = ws
        room.transports[side] = request.transport
        if side == "device" and self.state.pending_session and \
                self.state.pending_session.get("sessionId") == room.session_id:
            self.state.pending_session = None  # claimed: the poll offers it no more
        room.said_bye.discard(side)
        for text in room.waiting[side]:
            await ws.send_str(text)
        room.waiting[side].clear()
        end = None
        try:
            end = await self._read(room, side, ws, request.transport)
        finally:
            if room.sockets.get(side) is ws:
                del room.sockets[side]
                room.transports.pop(side, None)
            room.registered.discard(side)
            if side not in room.said_bye:
                if side == "viewer" and room.viewer_leave_bye:
                    await self._server_bye(room, "device", "viewer left")
                elif side == "device" and end is not None:
                    await self._server_bye(room, "viewer", end)
            return ws

    async def _read(self, room, side, ws, transport):
        """Relays the side's frames until its socket ends. Returns how it ended,
        as the reason of the bye the viewer gets when the device left that way
        (None: the room itself closed it)."""
        loop = asyncio.get_running_loop()
        heard = loop.time()
        lost = False

        async def watch():
            nonlocal lost
            while not ws.closed:
                await asyncio.sleep(DEVICE_PING_S)
                if loop.time() - heard > DEVICE_SILENCE_S:
                    lost = True
                    transport.abort()  # a TLS close would wait for the silent peer
                    return
                try:
                    await ws.ping()
                except (ConnectionError, RuntimeError):
                    return

        watcher = asyncio.ensure_future(watch()) if side == "device" else None
        try:
            while True:
                msg = await ws.receive()
                heard = loop.time()
                if msg.type == WSMsgType.TEXT:
                    await self._relay(room, side, msg.data)
                elif msg.type == WSMsgType.BINARY:
                    room.log.append({"from": side, "binary": len(msg.data)})
                elif msg.type == WSMsgType.PING:
                    await ws.pong(msg.data)
                elif msg.type == WSMsgType.CLOSE:
                    return "device left"
                elif msg.type == WSMsgType.CLOSING:
                    return None
                elif msg.type in (WSMsgType.CLOSED, WSMsgType.ERROR):
                    # No close frame: the connection itself ended.
                    return "device connection lost" if lost else "device stopped"
        finally:
            if watcher is not None:
                watcher.cancel()

    async def _server_bye(self, room, to, reason):
        """Tells a side that the other left without a bye, and how."""
        ws = room.sockets.get(to)
        if ws is None or ws.closed:
            return
        text = json.dumps({"type": "bye", "sessionId": room.session_id, "from": "server",
                           "reason": reason})
        room.log.append({"from": "server", "text": text})
        try:
            await ws.send_str(text)
        except (ConnectionError, RuntimeError):
            pass  # that side went at the same moment

    # ---- test control

    def control_routes(self, app):
        async def create(request):
            order = await request.json() if request.can_read_body else {}
            room = self.create(order.get("sessionId"), order.get("iceServers"),
                               order.get("poll", True), order.get("viewerLeaveBye"))
            return web.json_response({"sessionId": room.session_id,
                                      "connectToken": room.connect_token,
                                      "viewerToken": room.viewer_token,
                                      "signalingPath": f"/signaling/{room.session_id}"})

        async def options(request):
            order = await request.json()
            if "viewerLeaveBye" in order:
                self.viewer_leave_bye = bool(order["viewerLeaveBye"])
            if "viewerCandidateDelayMs" in order:
                self.viewer_candidate_delay = max(0.0, float(order["viewerCandidateDelayMs"]) / 1000)
            return web.json_response({"viewerLeaveBye": self.viewer_leave_bye,
                                      "viewerCandidateDelayMs": self.viewer_candidate_delay * 1000})

        def room_of(order):
            room = self.rooms.get(order.get("sessionId"))
            if room is None:
                raise web.HTTPNotFound(text="no such session")
            return room

        async def inject(request):
            order = await request.json()
            room = room_of(order)
            ws = room.sockets.get(order["to"])
            if ws is None or ws.closed:
                raise web.HTTPConflict(text="side not connected")
            await ws.send_str(order["text"])
            return web.json_response({"ok": True})

        async def close(request):
            order = await request.json()
            room = room_of(order)
            side = order["side"]
            ws = room.sockets.get(side)
            if ws is None or ws.closed:
                raise web.HTTPConflict(text="side not connected")
            if order.get("mode", "close") == "drop":
                room.transports[side].abort()
            else:
                # Without waiting for the peer's answering close frame.
                asyncio.ensure_future(ws.close(code=int(order.get("code", 1000)),
                                               message=order.get("reason", "").encode()))
            return web.json_response({"ok": True})

        async def frames(request):
            room = room_of({"sessionId": request.query.get("sessionId")})
            return web.json_response({"frames": room.log})

        async def room_state(request):
            room = room_of({"sessionId": request.match_info["session_id"]})
            return web.json_response({s: s in room.sockets for s in SIDES})

        app.router.add_post("/signaling/sessions", create)
        app.router.add_post("/signaling/options", options)
        app.router.add_post("/signaling/inject", inject)
        app.router.add_post("/signaling/close", close)
        app.router.add_get("/signaling/frames", frames)
        app.router.add_get("/signaling/rooms/{session_id}", room_state)
