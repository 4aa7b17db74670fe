#!/usr/bin/python3
"""The development backend's viewer routes: who gets a session, and when the
device's poll offers it (unattended password, or the device user's consent);
when the device counts as busy; and what the room tells the viewer when the
device leaves without a bye."""

import asyncio
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tools", "test_backend"))

from aiohttp import web  # noqa: E402
from aiohttp.test_utils import TestClient, TestServer  # noqa: E402

from tb import ice, signaling, viewer  # noqa: E402
from tb.signaling import Signaling  # noqa: E402
from tb.state import State  # noqa: E402


class ViewerRoutes(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.state = State(3600)
        self.signaling = Signaling(self.state)
        self.device = self.state.new_device()
        self.address = self.state.devices[self.device]["quorin_id"]
        app = web.Application()
        viewer.add_routes(app, self.state, self.signaling)
        app.router.add_get("/signaling/{session_id}", self.signaling.handle)
        self.client = TestClient(TestServer(app))
        await self.client.start_server()
        self.sockets = []

    async def asyncTearDown(self):
        for ws in self.sockets:
            await ws.close()
        await self.client.close()

    async def join(self, session_id, side, **options):
        room = self.signaling.rooms[session_id]
        query = {"role": side}
        query.update({"resumeToken": room.connect_token} if side == "device"
                     else {"token": room.viewer_token})
        ws = await self.client.ws_connect(f"/signaling/{session_id}", params=query, **options)
        self.sockets.append(ws)
        # In the room once the room has it (the upgrade's answer may come first).
        for _ in range(100):
            if side in room.sockets:
                break
            await asyncio.sleep(0.01)
        return ws

    async def next_text(self, ws, timeout):
        msg = await ws.receive(timeout=timeout)
        self.assertEqual(msg.type.name, "TEXT", msg)
        return json.loads(msg.data)

    async def ask(self, body):
        response = await self.client.post("/api/viewer/sessions", json=body)
        return response.status, await response.json()

    async def status_of(self, data, token=None):
        response = await self.client.get(f"/api/viewer/sessions/{data['sessionId']}",
                                         params={"token": token or data["viewerToken"]})
        return response.status, await response.json()

    async def test_requests_that_get_no_session(self):
        self.state.set_unattended_password(self.device, "right one")
        cases = [
            ({"quorinId": "12345678"}, 400, "INVALID_ADDRESS"),
            ({"quorinId": "12345678a"}, 400, "INVALID_ADDRESS"),
            ({}, 400, "INVALID_ADDRESS"),
            ({"quorinId": "000000000" if self.address != "000000000" else "111111111"}, 404,
             "DEVICE_NOT_FOUND"),
            ({"quorinId": self.address, "password": "wrong"}, 403, "INVALID_PASSWORD"),
            ({"quorinId": self.address, "password": 5}, 400, "BAD_REQUEST"),
        ]
        for body, status, code in cases:
            with self.subTest(body=body):
                got_status, answer = await self.ask(body)
                self.assertEqual((got_status, answer["error"]["code"]), (status, code))
        self.assertIsNone(self.state.pending_session)
        self.assertEqual(self.state.pending_consent, [])

    async def test_right_password_is_offered_by_the_next_poll(self):
        self.state.set_unattended_password(self.device, "right one")
        spaced = f"{self.address[:3]} {self.address[3:6]} {self.address[6:]}"
        status, answer = await self.ask({"quorinId": spaced, "password": "right one"})
        self.assertEqual(status, 200)
        data = answer["data"]
        self.assertEqual(data["status"], "READY")
        room = self.signaling.rooms[data["sessionId"]]
        self.assertEqual(data["viewerToken"], room.viewer_token)
        self.assertEqual(self.state.pending_session["sessionId"], data["sessionId"])
        self.assertEqual(self.state.pending_session["connectToken"], room.connect_token)
        self.assertEqual(self.state.pending_session_device, self.device)  # its poll alone
        self.assertEqual(self.state.pending_consent, [])

    async def test_without_password_the_device_user_decides(self):
        for accept, final in ((True, "READY"), (False, "REJECTED")):
            with self.subTest(accept=accept):
                self.state.pending_session = None
                status, answer = await self.ask({"quorinId": self.address})
                data = answer["data"]
                self.assertEqual((status, data["status"]), (200, "PENDING_CONSENT"))
                self.assertEqual([p["sessionId"] for p in self.state.pending_consent],
                                 [data["sessionId"]])
                self.assertIsNone(self.state.pending_session)

                # Another device's answer changes nothing.
                self.state.answer_consent("another-device", data["sessionId"], True)
                self.assertEqual((await self.status_of(data))[1]["data"]["status"],
                                 "PENDING_CONSENT")

                self.state.answer_consent(self.device, data["sessionId"], accept)
                self.assertEqual((await self.status_of(data))[1]["data"]["status"], final)
                self.assertEqual(self.state.pending_consent, [])
                if accept:
                    self.assertEqual(self.state.pending_session["sessionId"], data["sessionId"])
                else:
                    self.assertIsNone(self.state.pending_session)

                # A second answer does not undo the first.
                self.state.answer_consent(self.device, data["sessionId"], not accept)
                self.assertEqual((await self.status_of(data))[1]["data"]["status"], final)

    async def test_status_needs_the_viewer_token(self):
        _, answer = await self.ask({"quorinId": self.address})
        status, body = await self.status_of(answer["data"], token="vt_guess")
        self.assertEqual((status, body["error"]["code"]), (404, "SESSION_NOT_FOUND"))

    async def test_the_page_is_served_with_its_policy(self):
        for route, kind in (("/connect", "text/html"), ("/connect/viewer.js", "text/javascript"),
                            ("/connect/viewer.css", "text/css")):
            with self.subTest(route=route):
                response = await self.client.get(route)
                self.assertEqual(response.status, 200)
                self.assertEqual(response.content_type, kind)
                self.assertIn("default-src 'none'", response.headers["Content-Security-Policy"])
        for route in ("/connect/../server.py", "/connect/%2e%2e%2fserver.py", "/connect/state.py"):
            with self.subTest(route=route):
                self.assertEqual((await self.client.get(route)).status, 404)


    async def test_a_device_in_a_session_with_a_viewer_is_busy(self):
        self.state.set_unattended_password(self.device, "right one")
        ask = {"quorinId": self.address, "password": "right one"}
        _, first = await self.ask(ask)
        session = first["data"]["sessionId"]
        await self.join(session, "device")
        # The device joined, its viewer not yet: not busy.
        self.assertEqual((await self.ask(ask))[0], 200)
        viewer_ws = await self.join(session, "viewer")
        for body in (ask, {"quorinId": self.address}):
            with self.subTest(body=body):
                status, answer = await self.ask(body)
                self.assertEqual((status, answer["error"]["code"]), (409, "DEVICE_BUSY"))
        # A wrong password is still named as such.
        status, answer = await self.ask({"quorinId": self.address, "password": "wrong"})
        self.assertEqual(answer["error"]["code"], "INVALID_PASSWORD")
        # The viewer's bye frees the device at once, before the device leaves.
        await viewer_ws.send_str(json.dumps({"type": "bye", "sessionId": session,
                                             "from": "viewer"}))
        for _ in range(100):
            if self.signaling.rooms[session].said_bye:
                break
            await asyncio.sleep(0.01)
        self.assertEqual((await self.ask(ask))[0], 200)

    async def test_the_viewer_is_told_how_the_device_left(self):
        """The device's own bye is relayed; without one, the room's bye says how
        the device's connection ended."""
        async def said_bye(device, session):
            await device.send_str(json.dumps({"type": "bye", "sessionId": session,
                                              "reason": "client_stop"}))
            await device.close()

        async def closed(device, session):
            await device.close()

        async def process_ended(device, session):
            # What the kernel does for a process that ends: no close frame.
            device._writer.transport.abort()

        async def went_silent(device, session):
            pass  # no reads: the room's pings go unanswered

        cases = [
            ("said bye", said_bye, {}, ("device", "client_stop")),
            ("close frame", closed, {}, ("server", "device left")),
            ("process ended", process_ended, {}, ("server", "device stopped")),
            ("silent", went_silent, {"autoping": False}, ("server", "device connection lost")),
        ]
        self.state.set_unattended_password(self.device, "right one")
        saved = signaling.DEVICE_PING_S, signaling.DEVICE_SILENCE_S
        signaling.DEVICE_PING_S, signaling.DEVICE_SILENCE_S = 0.1, 0.5
        try:
            for name, leave, options, expected in cases:
                with self.subTest(name):
                    _, answer = await self.ask({"quorinId": self.address, "password": "right one"})
                    session = answer["data"]["sessionId"]
                    # The room last heard the device no earlier than this.
                    joining = asyncio.get_running_loop().time()
                    device = await self.join(session, "device", **options)
                    viewer_ws = await self.join(session, "viewer")
                    await leave(device, session)
                    bye = await self.next_text(viewer_ws, timeout=5)
                    silence = asyncio.get_running_loop().time() - joining
                    self.assertEqual((bye["type"], bye["from"], bye["reason"]),
                                     ("bye",) + expected)
                    if name == "silent":
                        self.assertGreaterEqual(silence, signaling.DEVICE_SILENCE_S)
                    # One bye, nothing after it.
                    with self.assertRaises(asyncio.TimeoutError):
                        await viewer_ws.receive(timeout=0.3)
                    self.assertNotIn("device", self.signaling.rooms[session].sockets)
        finally:
            signaling.DEVICE_PING_S, signaling.DEVICE_SILENCE_S = saved

    async def test_each_side_gets_its_ice_servers_with_rest_credentials(self):
        self.state.set_unattended_password(self.device, "right one")
        turn = {"urls": ["turn:192.0.2.2:3478"], "restSecret": "s3cret:with+odd/chars=",
                "name": "quorin+agent/1=x", "expiry": 1700000000}
        stun = {"urls": ["stun:192.0.2.9:3478"]}
        self.state.ice.set({"device": [turn], "viewer": [stun, dict(turn, ttl=60)]})
        _, answer = await self.ask({"quorinId": self.address, "password": "right one"})
        # The credential as openssl makes it: `printf %s "$username" | openssl dgst -sha1
        # -hmac "$secret" -binary | base64`.
        expected = {"urls": ["turn:192.0.2.2:3478"], "username": "1700000000:quorin+agent/1=x",
                    "credential": "oHb+aOMtwAR6ev0suYtxX9fUWxk="}
        self.assertEqual(self.state.pending_session["iceServers"], [expected])
        self.assertEqual(answer["data"]["iceServers"], [stun, expected])
        self.assertNotIn("s3cret", repr(answer) + repr(self.state.pending_session))

    async def test_rest_credentials_expire_after_their_ttl(self):
        self.state.ice.set({"viewer": [{"urls": ["turn:t"], "restSecret": "k", "name": "v",
                                        "ttl": 600}]})
        before = int(time.time())
        _, answer = await self.ask({"quorinId": self.address})
        expiry, name = answer["data"]["iceServers"][0]["username"].split(":")
        self.assertEqual(name, "v")
        self.assertTrue(before + 600 <= int(expiry) <= int(time.time()) + 600)
        self.state.reset()
        self.assertEqual(self.state.ice.for_side("viewer"), [])

    async def test_malformed_ice_servers_are_refused(self):
        for order in ([], {"device": {}}, {"device": [{"urls": "turn:x"}]},
                      {"viewer": [{"urls": ["turn:x"], "restSecret": "k"}]},
                      {"viewer": [{"urls": ["turn:x"], "restSecret": "k", "name": "n",
                                   "ttl": "1"}]}):
            with self.subTest(order=order):
                with self.assertRaises(ice.IceServerError):
                    self.state.ice.set(order)
        self.assertEqual(self.state.ice.for_side("device"), [])


class UnattendedPassword(unittest.TestCase):
    def test_only_a_salted_digest_is_kept(self):
        state = State(3600)
        device = state.new_device()
        state.set_unattended_password(device, "hunter2")
        self.assertNotIn(b"hunter2", repr(state.devices[device]).encode())
        self.assertTrue(state.unattended_password_matches(device, "hunter2"))
        self.assertFalse(state.unattended_password_matches(device, "hunter3"))
        self.assertFalse(state.unattended_password_matches(device, None))
        state.set_unattended_password(device, None)
        self.assertFalse(state.unattended_password_matches(device, "hunter2"))


if __name__ == "__main__":
    unittest.main()
