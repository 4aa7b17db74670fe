"""The ICE servers the backend hands out: to the device in the poll answer, to
the viewer in its session answer.

An entry is an RTCIceServer ({"urls", "username"?, "credential"?}) handed as it
stands, or a TURN server with REST credentials (the TURN server's shared-secret
scheme, as coturn's --use-auth-secret takes it):

    {"urls": [...], "restSecret": "<shared secret>", "name": "<user>",
     "ttl": <seconds, default 86400> | "expiry": <unix time>}

which becomes {"urls", "username": "<expiry>:<name>",
"credential": base64(HMAC-SHA1(secret, username))}, made afresh for every
session. The secret itself never leaves the backend.
"""

import base64
import hashlib
import hmac
import time

SIDES = ("device", "viewer")


class IceServerError(ValueError):
    pass


def rest_credential(secret, username):
    digest = hmac.new(secret.encode(), username.encode(), hashlib.sha1).digest()
    return base64.b64encode(digest).decode()


def check(entries):
    """Raises IceServerError unless `entries` is a list of valid entries."""
    if not isinstance(entries, list):
        raise IceServerError("expected a list of ICE servers")
    for entry in entries:
        if not isinstance(entry, dict) or not isinstance(entry.get("urls"), list) or \
                not all(isinstance(u, str) for u in entry["urls"]):
            raise IceServerError("every ICE server needs a list of urls")
        if "restSecret" in entry:
            if not isinstance(entry["restSecret"], str) or not isinstance(entry.get("name"), str):
                raise IceServerError("a REST entry needs restSecret and name strings")
            for key in ("ttl", "expiry"):
                if key in entry and not isinstance(entry[key], int):
                    raise IceServerError(f"{key} must be an integer")
    return entries


def render(entries, now=None):
    """The RTCIceServer list for one session."""
    now = int(time.time() if now is None else now)
    out = []
    for entry in entries:
        if "restSecret" not in entry:
            out.append(dict(entry))
            continue
        expiry = entry.get("expiry", now + entry.get("ttl", 86400))
        username = f"{expiry}:{entry['name']}"
        out.append({"urls": list(entry["urls"]), "username": username,
                    "credential": rest_credential(entry["restSecret"], username)})
    return out


class IceServers:
    """Per side, the entries that sessions made from now on get."""

    def __init__(self, defaults=None):
        self.defaults = {side: check(list((defaults or {}).get(side, []))) for side in SIDES}
        self.reset()

    def reset(self):
        self.entries = {side: list(self.defaults[side]) for side in SIDES}

    def set(self, order):
        if not isinstance(order, dict):
            raise IceServerError("expected an object")
        checked = {side: check(order[side]) for side in SIDES if side in order}
        self.entries.update(checked)

    def for_side(self, side):
        return render(self.entries[side])
