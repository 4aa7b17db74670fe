"""The agent-facing HTTPS endpoints, with the answers a real backend gives."""

import asyncio
import datetime
import json
import secrets
import time

from aiohttp import web
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from . import viewer
from .ca import describe_client_cert
from .state import package_chunks

MTLS_PATHS = {
    "/api/agent/heartbeat",
    "/api/agent/cert/refresh",
    "/api/agent/sessions/poll",
    "/api/agent/sessions/pending-consent",
    "/api/agent/sessions/consent",
    "/api/agent/devices/unattended-password",
}


def ok(data):
    return web.json_response({"success": True, "data": data})


def err(status, code, message):
    return web.json_response({"success": False, "error": {"code": code, "message": message}},
                             status=status)


def now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def iso(dt):
    return dt.strftime("%Y-%m-%dT%H:%M:%SZ")


def _peer_cert(request):
    ssl_object = request.transport.get_extra_info("ssl_object") if request.transport else None
    if ssl_object is None:
        return None
    der = ssl_object.getpeercert(binary_form=True)
    return describe_client_cert(der) if der else None


async def _stream_answer(request, ov):
    """A slow answer: `count` chunks of `chunk` bytes, `interval_ms` apart, chunked
    unless `content_length` is declared."""
    order = ov["stream"]
    resp = web.StreamResponse(status=ov.get("status") or 200, headers=ov.get("headers"))
    resp.content_type = ov.get("content_type", "application/json")
    if order.get("content_length") is not None:
        resp.content_length = int(order["content_length"])
    else:
        resp.enable_chunked_encoding()
    await resp.prepare(request)
    block = b"x" * int(order.get("chunk", 65536))
    try:
        for _ in range(int(order.get("count", 1))):
            await resp.write(block)
            await asyncio.sleep(int(order.get("interval_ms", 0)) / 1000)
        await resp.write_eof()
    except (ConnectionResetError, asyncio.CancelledError):
        pass  # the client gave up, as it should
    return resp


def build_app(state, ca, signaling=None):
    @web.middleware
    async def record_and_override(request, handler):
        body = await request.read()
        cert = _peer_cert(request)
        request["client_cert"] = cert
        request["body_bytes"] = body
        peer = request.transport.get_extra_info("peername") if request.transport else None
        state.requests.append({
            "method": request.method,
            "path": request.path,
            "query": request.query_string,
            "headers": {k: v for k, v in request.headers.items()},
            "body": body.decode("utf-8", "replace"),
            "client_cert": cert,
            # The client's port: requests with the same one came over one connection.
            "peer_port": peer[1] if peer else None,
            "time": time.time(),  # arrival, seconds since the epoch
        })
        ov = state.take_override(request.method, request.path)
        if ov is not None:
            if ov.get("delay_ms"):
                await asyncio.sleep(ov["delay_ms"] / 1000)
            if ov.get("stream") is not None:
                return await _stream_answer(request, ov)
            if ov.get("status") is not None:
                raw = ov.get("body", "")
                return web.Response(status=ov["status"], body=raw.encode("utf-8"),
                                    headers=ov.get("headers"),
                                    content_type=ov.get("content_type", "application/json"))
        if request.path in MTLS_PATHS and cert is None:
            return err(401, "MTLS_REQUIRED", "client certificate required")
        return await handler(request)

    def json_body(request):
        try:
            return json.loads(request["body_bytes"] or b"null")
        except ValueError:
            raise web.HTTPBadRequest(text="invalid JSON")

    def bearer(request):
        auth = request.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return None
        return state.tokens.get(auth[len("Bearer "):])

    def cert_device(request):
        cert = request["client_cert"]
        return state.cert_devices.get(cert["serial"]) if cert else None

    def issue(device_id, csr_pem):
        issued = ca.sign_csr(csr_pem, state.cert_validity_seconds)
        state.bind_cert(device_id, issued)
        return issued

    def issue_faulty(mode, device_id, csr_pem):
        """A certificate for the CSR, or with `mode` a faulty one: "mismatched"
        (for another key), "expired", "not_yet_valid", "unparsable" (a PEM block
        that is no certificate) or "garbage" (no PEM at all)."""
        if mode is None:
            return issue(device_id, csr_pem)
        if mode in ("unparsable", "garbage"):
            pem = ("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n"
                   "-----END CERTIFICATE-----\n" if mode == "unparsable" else "CERT")
            return {"pem": pem, "fingerprint": "00", "not_after": now()}
        day = datetime.timedelta(days=1)
        if mode == "mismatched":
            issued = ca.sign_csr(csr_pem, state.cert_validity_seconds,
                                 public_key=ed25519.Ed25519PrivateKey.generate().public_key())
        elif mode == "expired":
            issued = ca.sign_csr(csr_pem, 86400, not_before=now() - 2 * day)
        elif mode == "not_yet_valid":
            issued = ca.sign_csr(csr_pem, 86400, not_before=now() + day)
        else:
            raise ValueError(f"unknown faulty certificate answer {mode!r}")
        state.bind_cert(device_id, issued)
        return issued

    def key_member():
        """The answer's agentCertificateKeyPem: null, or as `answer_key_member` says
        ("absent": no member; "present": a private key that is not the agent's)."""
        mode = state.answer_key_member
        if mode == "present":
            key = ed25519.Ed25519PrivateKey.generate().private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                serialization.NoEncryption())
            return {"agentCertificateKeyPem": key.decode()}
        return {} if mode == "absent" else {"agentCertificateKeyPem": None}

    async def enroll(request):
        body = json_body(request)
        try:
            device_id = state.new_device()
            issued = issue_faulty(state.enroll_cert_answer, device_id, body["csrPem"])
        except (KeyError, TypeError, ValueError) as exc:
            return err(400, "BAD_REQUEST", str(exc))
        state.devices[device_id]["enroll"] = body
        return ok({
            "deviceId": device_id,
            "quorinId": state.devices[device_id]["quorin_id"],
            "agentCertificatePem": issued["pem"],
            **key_member(),
            "agentCertificateFingerprint": issued["fingerprint"],
            "expiresAt": iso(issued["not_after"]),
        })

    async def login(request):
        body = json_body(request)
        token = state.login(body.get("email"), body.get("password"))
        if token is None:
            return err(401, "INVALID_CREDENTIALS", "invalid email or password")
        expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)
        return ok({"accessToken": token, "userId": "user-1", "expiresAt": iso(expires)})

    async def pair(request):
        owner = bearer(request)
        if owner is None:
            return err(401, "UNAUTHORIZED", "invalid access token")
        body = json_body(request)
        try:
            device_id = state.new_device(owner=owner, with_address=False)
            issued = issue_faulty(state.pair_cert_answer, device_id, body["csrPem"])
        except (KeyError, TypeError, ValueError) as exc:
            return err(400, "BAD_REQUEST", str(exc))
        return ok({
            "deviceId": device_id,
            "agentCertificatePem": issued["pem"],
            **key_member(),
            "agentCertificateFingerprint": issued["fingerprint"],
            "expiresAt": iso(issued["not_after"]),
        })

    async def support_code(request):
        if bearer(request) is None:
            return err(401, "UNAUTHORIZED", "invalid access token")
        body = json_body(request)
        if body.get("deviceId") not in state.devices:
            return err(404, "DEVICE_NOT_FOUND", "unknown device")
        expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(minutes=10)
        return ok({"code": "".join(secrets.choice("0123456789") for _ in range(6)),
                   "expiresAt": iso(expires)})

    def device_call(request):
        """The device of the presented certificate, checked against the body's deviceId:
        (body, None), or (None, the refusal). Test the refusal with `is not None`:
        an aiohttp Response is an empty mapping, so it is falsy."""
        body = json_body(request)
        device_id = cert_device(request)
        if device_id is None:
            return None, err(401, "UNKNOWN_CERT", "certificate not issued to a device")
        if not isinstance(body, dict) or body.get("deviceId") != device_id:
            return None, err(403, "DEVICE_MISMATCH", "deviceId does not match the certificate")
        return body, None

    async def heartbeat(request):
        body, failure = device_call(request)
        if failure is not None:
            return failure
        return ok({
            "serverTime": iso(datetime.datetime.now(datetime.timezone.utc)),
            "requireRepair": state.require_repair,
            "planTier": state.plan_tier,
        })

    async def cert_refresh(request):
        body, failure = device_call(request)
        if failure is not None:
            return failure
        try:
            issued = issue_faulty(state.cert_refresh_answer, body["deviceId"], body["csrPem"])
        except (KeyError, TypeError, ValueError) as exc:
            return err(400, "BAD_REQUEST", str(exc))
        return ok({"agentCertificatePem": issued["pem"],
                   "agentCertificateFingerprint": issued["fingerprint"],
                   "expiresAt": iso(issued["not_after"])})

    async def update_check(request):
        return ok(state.update)

    async def download(request):
        name = request.match_info["name"]
        pkg = state.packages.get(name)
        if pkg is None:
            return web.Response(status=404, text="no such package")
        resp = web.StreamResponse(status=200)
        resp.content_length = pkg["size"]
        resp.content_type = "application/octet-stream"
        await resp.prepare(request)
        sent = 0
        for chunk in package_chunks(pkg["size"]):
            stall = pkg.get("stall_after")
            if stall is not None and sent + len(chunk) > stall:
                await resp.write(chunk[: stall - sent])
                await asyncio.sleep(3600)
            await resp.write(chunk)
            sent += len(chunk)
        await resp.write_eof()
        return resp

    async def poll(request):
        body, failure = device_call(request)
        if failure is not None:
            return failure
        # A viewer's session is its device's: another device's poll gets none.
        wanted = state.pending_session_device
        if wanted is not None and body.get("deviceId") != wanted:
            return ok({"session": None})
        return ok({"session": state.pending_session})

    async def pending_consent(request):
        body, failure = device_call(request)
        if failure is not None:
            return failure
        return ok({"pending": state.pending_consent})

    async def consent(request):
        body, failure = device_call(request)
        if failure is not None:
            return failure
        state.answer_consent(body["deviceId"], body.get("sessionId"), body.get("accept") is True)
        return web.Response(status=204)

    async def unattended_password(request):
        body, failure = device_call(request)
        if failure is not None:
            return failure
        password = body.get("password")
        if password is not None and not isinstance(password, str):
            return err(400, "BAD_REQUEST", "password must be a string or null")
        state.set_unattended_password(body["deviceId"], password or None)
        return web.Response(status=204)

    async def not_found(request):
        return err(404, "NOT_FOUND", "no such endpoint")

    app = web.Application(middlewares=[record_and_override], client_max_size=16 * 1024 * 1024)
    app.router.add_post("/api/devices/enroll", enroll)
    app.router.add_post("/api/auth/login", login)
    app.router.add_post("/api/agent/pair", pair)
    app.router.add_post("/api/quick-support/code", support_code)
    app.router.add_post("/api/agent/heartbeat", heartbeat)
    app.router.add_post("/api/agent/cert/refresh", cert_refresh)
    app.router.add_get("/api/agent/update-check", update_check)
    app.router.add_get("/downloads/{name}", download)
    app.router.add_post("/api/agent/sessions/poll", poll)
    app.router.add_post("/api/agent/sessions/pending-consent", pending_consent)
    app.router.add_post("/api/agent/sessions/consent", consent)
    app.router.add_post("/api/agent/devices/unattended-password", unattended_password)
    if signaling is not None:
        viewer.add_routes(app, state, signaling)
    if signaling is not None:
        app.router.add_get("/signaling/{session_id}", signaling.handle)
    app.router.add_route("*", "/{tail:.*}", not_found)
    return app
