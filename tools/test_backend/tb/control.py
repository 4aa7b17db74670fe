"""The test-facing control interface (plain HTTP on loopback)."""

from aiohttp import web

from . import viewer
from .state import package_sha256


def build_app(state, https_base, signaling=None):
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
        for key in ("cert_validity_seconds", "cert_refresh_answer", "plan_tier", "require_repair",
                    "update", "pending_session", "pending_consent", "accounts"):
            if key in cfg:
                setattr(state, key, cfg[key])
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

    async def devices(request):
        return web.json_response({"devices": {k: {"quorin_id": v["quorin_id"], "owner": v["owner"],
                                                  "certs": [str(s) for s in v["certs"]]}
                                              for k, v in state.devices.items()}})

    app = web.Application()
    app.router.add_post("/reset", reset)
    app.router.add_post("/override", override)
    app.router.add_post("/overrides/clear", clear_overrides)
    app.router.add_post("/config", config)
    app.router.add_post("/package", package)
    app.router.add_get("/requests", requests)
    app.router.add_post("/requests/clear", clear_requests)
    app.router.add_get("/devices", devices)
    if signaling is not None:
        signaling.control_routes(app)
    viewer.add_control_routes(app, state)
    return app
