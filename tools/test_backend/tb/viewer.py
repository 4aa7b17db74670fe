"""The viewer-facing side of the development backend: the "/connect" page and
the small JSON API it calls to reach a device by its nine-digit address.

HTTPS (same origin as the agent API, no client certificate):
  GET  /connect, /connect/{file}   the page and its script and style sheet
  POST /api/viewer/sessions {"quorinId", "password"?}
       -> {"sessionId", "status": "READY"|"PENDING_CONSENT", "signalingUrl",
           "viewerToken", "iceServers"}
       READY: the right unattended password was given; the device's next poll
       offers the session. PENDING_CONSENT: the device's user must allow it
       (the agent's consent prompt); its answer makes the session READY or
       REJECTED. 409 DEVICE_BUSY: the device is in a session with another
       viewer (both in that session's room, neither has said bye).
  GET  /api/viewer/sessions/{sessionId}?token=<viewerToken> -> {"status"}

Control (control port, plain HTTP):
  POST /viewer/unattended-password {"quorinId", "password"|null}
       sets the device's unattended password as the agent's own call does
"""

import datetime
import os
import re
import secrets

from aiohttp import web

PAGE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "viewer")
PAGE_FILES = {
    "index.html": "text/html",
    "viewer.js": "text/javascript",
    "viewer.css": "text/css",
}
# The page loads nothing from elsewhere; its WebSocket goes back to this origin.
PAGE_CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; "
            "connect-src 'self' wss:; img-src 'self' data:; media-src 'self' blob:")


def _error(status, code, message):
    return web.json_response({"success": False, "error": {"code": code, "message": message}},
                             status=status)


def _now_iso():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class ViewerSessions:
    """Sessions that viewers asked for, and what became of them."""

    def __init__(self, state, signaling):
        self.state = state
        self.signaling = signaling
        self.sessions = {}  # session id -> {"device_id", "status", "room"}
        state.consent_listeners.append(self._consent_answered)

    def device_by_address(self, address):
        for device_id, device in self.state.devices.items():
            if device.get("quorin_id") == address:
                return device_id
        return None

    def busy(self, device_id):
        return any(s["device_id"] == device_id and s["room"].live()
                   for s in self.sessions.values())

    def open(self, device_id, password):
        """Creates the session: READY at once with the right unattended
        password, otherwise waiting for the device user's consent."""
        unattended = password is not None and \
            self.state.unattended_password_matches(device_id, password)
        room = self.signaling.create(poll=unattended, device_id=device_id)
        status = "READY" if unattended else "PENDING_CONSENT"
        self.sessions[room.session_id] = {"device_id": device_id, "status": status, "room": room}
        if not unattended:
            self.state.pending_consent = [
                p for p in self.state.pending_consent if p.get("sessionId") != room.session_id
            ] + [{"sessionId": room.session_id, "createdAt": _now_iso()}]
        return room, status

    def _consent_answered(self, device_id, session_id, accept):
        session = self.sessions.get(session_id)
        if session is None or session["device_id"] != device_id or \
                session["status"] != "PENDING_CONSENT":
            return
        self.state.pending_consent = [
            p for p in self.state.pending_consent if p.get("sessionId") != session_id]
        if not accept:
            session["status"] = "REJECTED"
            return
        session["status"] = "READY"
        room = session["room"]
        self.state.pending_session_device = device_id
        self.state.pending_session = {
            "sessionId": session_id,
            "sessionType": "SUPPORT",
            "status": "PENDING",
            "signalingUrl": f"/signaling/{session_id}",
            "connectToken": room.connect_token,
            "iceServers": self.state.ice.for_side("device"),
        }


def add_routes(app, state, signaling):
    """The page and its API on the HTTPS app (before its catch-all route)."""
    sessions = ViewerSessions(state, signaling)
    app["viewer_sessions"] = sessions

    async def page(request):
        name = request.match_info.get("file") or "index.html"
        if name not in PAGE_FILES:
            raise web.HTTPNotFound(text="no such file")
        with open(os.path.join(PAGE_DIR, name), "rb") as f:
            body = f.read()
        return web.Response(body=body, content_type=PAGE_FILES[name], headers={
            "Content-Security-Policy": PAGE_CSP,
            "Cache-Control": "no-store",
            "X-Content-Type-Options": "nosniff",
        })

    async def create(request):
        try:
            order = await request.json()
        except ValueError:
            return _error(400, "BAD_REQUEST", "invalid JSON")
        if not isinstance(order, dict):
            return _error(400, "BAD_REQUEST", "expected an object")
        address = re.sub(r"[\s-]", "", str(order.get("quorinId") or ""))
        if not re.fullmatch(r"[0-9]{9}", address):
            return _error(400, "INVALID_ADDRESS", "the address has nine digits")
        password = order.get("password")
        if password is not None and not isinstance(password, str):
            return _error(400, "BAD_REQUEST", "password must be a string")
        device_id = sessions.device_by_address(address)
        if device_id is None:
            return _error(404, "DEVICE_NOT_FOUND", "no device has this address")
        if password and not state.unattended_password_matches(device_id, password):
            return _error(403, "INVALID_PASSWORD", "wrong unattended-access password")
        if sessions.busy(device_id):
            return _error(409, "DEVICE_BUSY", "the computer is in a session with another viewer")
        room, status = sessions.open(device_id, password or None)
        return web.json_response({"success": True, "data": {
            "sessionId": room.session_id,
            "status": status,
            "signalingUrl": f"/signaling/{room.session_id}",
            "viewerToken": room.viewer_token,
            "iceServers": state.ice.for_side("viewer"),
        }})

    async def status(request):
        session = sessions.sessions.get(request.match_info["session_id"])
        if session is None or not secrets.compare_digest(
                request.query.get("token", ""), session["room"].viewer_token):
            return _error(404, "SESSION_NOT_FOUND", "no such session")
        return web.json_response({"success": True, "data": {"status": session["status"]}})

    app.router.add_get("/connect", page)
    app.router.add_get("/connect/{file}", page)
    app.router.add_post("/api/viewer/sessions", create)
    app.router.add_get("/api/viewer/sessions/{session_id}", status)


def add_control_routes(app, state):
    async def unattended_password(request):
        order = await request.json()
        address = order.get("quorinId")
        for device_id, device in state.devices.items():
            if device.get("quorin_id") == address:
                state.set_unattended_password(device_id, order.get("password"))
                return web.json_response({"ok": True, "deviceId": device_id})
        raise web.HTTPNotFound(text="no device has this address")

    app.router.add_post("/viewer/unattended-password", unattended_password)
