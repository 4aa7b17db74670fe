"""The test-facing control interface (plain HTTP on loopback).

Every call needs the token printed at start (``Authorization: Bearer <token>``),
a Host header that names the loopback address it listens on, and no sign of
having been made by a browser (no Origin, no Sec-Fetch-* header): a web page the
developer opens can neither read nor forge calls, and DNS rebinding fails the
Host check.
"""

import hmac

from aiohttp import web

from . import viewer
from .ice import IceServerError
from .state import package_sha256


LOOPBACK_NAMES = ("127.0.0.1", "localhost", "[::1]")


def refusal(request, token):
    """The answer to a call that may not go through, or None."""
    sockname = request.transport.get_extra_info("sockname") if request.transport else None
    port = sockname[1] if sockname else None
    allowed_hosts = {f"{name}:{port}" for name in LOOPBACK_NAMES}
    if request.headers.get("Host", "").lower() not in allowed_hosts:
        return web.json_response({"error": "the Host header must name the control port on loopback"},
                                 status=403)
    if "Origin" in request.headers or any(name.lower().startswith("sec-fetch-")
                                          for name in request.headers):
        return web.json_response({"error": "browser requests are refused"}, status=403)
    given = request.headers.get("Authorization", "")
    if not hmac.compare_digest(given.encode(), f"Bearer {token}".encode()):
        return web.json_response({"error": "missing or wrong control token"}, status=401)
    return None


def build_app(state, https_base, signaling=None, token=None):
    if not token:
        raise ValueError("the control interface needs a token")

    @web.middleware
    async def guard(request, handler):
        refused = refusal(request, token)
        return refused if refused is not None else await handler(request)

    async def reset(request):
        state.reset()
        return web.json_response({"ok": True})

    async def override(request):
        ov = await request.json()
        if "json" in ov:
            import json
            ov["body"] = json.dumps(ov.pop("json"))
        state.overrides.insert(0, ov)  # the newest override wins
        return web.json_response({"ok": True})

    async def clear_overrides(request):
        state.overrides.clear()
        return web.json_response({"ok": True})

    async def config(request):
        cfg = await request.json()
        for key in ("cert_validity_seconds", "cert_refresh_answer", "enroll_cert_answer",
                    "pair_cert_answer", "answer_key_member", "plan_tier", "require_repair",
                    "update", "pending_session", "pending_consent", "accounts"):
            if key in cfg:
                setattr(state, key, cfg[key])
        if "pending_session" in cfg:
            state.pending_session_device = None  # a configured session is any device's
        return web.json_response({"ok": True})

    async def package(request):
        order = await request.json()
        name = order["name"]
        state.packages[name] = {"size": int(order["size"]), "stall_after": order.get("stall_after")}
        answer = {"url": f"{https_base}/downloads/{name}"}
        if order.get("sha256", True):
            answer["sha256"] = package_sha256(int(order["size"]))
        return web.json_response(answer)

    async def requests(request):
        path = request.query.get("path")
        items = [r for r in state.requests if path is None or r["path"] == path]
        return web.json_response({"requests": items})

    async def clear_requests(request):
        state.requests.clear()
        return web.json_response({"ok": True})

    async def set_ice_servers(request):
        try:
            state.ice.set(await request.json())
        except (IceServerError, ValueError) as e:
            return web.json_response({"error": str(e)}, status=400)
        return await ice_servers(request)

    async def ice_servers(request):
        # As a session made now would get them (REST credentials made afresh).
        return web.json_response({side: state.ice.for_side(side) for side in ("device", "viewer")})

    async def devices(request):
        return web.json_response({"devices": {k: {"quorin_id": v["quorin_id"], "owner": v["owner"],
                                                  "certs": [str(s) for s in v["certs"]]}
                                              for k, v in state.devices.items()}})

    app = web.Application(middlewares=[guard])
    app.router.add_post("/reset", reset)
    app.router.add_post("/override", override)
    app.router.add_post("/overrides/clear", clear_overrides)
    app.router.add_post("/config", config)
    app.router.add_post("/package", package)
    app.router.add_get("/requests", requests)
    app.router.add_post("/requests/clear", clear_requests)
    app.router.add_get("/devices", devices)
    app.router.add_post("/ice-servers", set_ice_servers)
    app.router.add_get("/ice-servers", ice_servers)
    if signaling is not None:
        signaling.control_routes(app)
    viewer.add_control_routes(app, state)
    return app
