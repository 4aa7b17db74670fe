"""What the test backend knows: accounts, devices, settings, overrides, records."""

import hashlib
import hmac
import secrets
import uuid

from .ice import IceServers

BLOCK = bytes(range(256)) * 4096  # 1 MiB; packages are this block repeated


def package_chunks(size: int, chunk: int = len(BLOCK)):
    remaining = size
    while remaining > 0:
        n = min(remaining, chunk)
        yield BLOCK[:n]
        remaining -= n


def package_sha256(size: int) -> str:
    h = hashlib.sha256()
    for c in package_chunks(size):
        h.update(c)
    return h.hexdigest()


def _password_digest(password: str, salt: bytes) -> bytes:
    return hashlib.scrypt(password.encode("utf-8"), salt=salt, n=2**14, r=8, p=1)


class State:
    def __init__(self, cert_validity_seconds: int, ice_servers=None):
        self.default_validity = cert_validity_seconds
        # What sessions hand the device and the viewer (tb.ice); the start's
        # defaults come back at a reset.
        self.ice = IceServers(ice_servers)
        # Called with (device_id, session_id, accept) for each consent answer;
        # kept across resets (the services that listen outlive them).
        self.consent_listeners = []
        self.reset()

    def reset(self):
        self.cert_validity_seconds = self.default_validity
        # Faulty certificates in the answers (see api.issue_faulty); None: good ones.
        self.cert_refresh_answer = None
        self.enroll_cert_answer = None
        self.pair_cert_answer = None
        self.answer_key_member = None  # see api.key_member
        self.accounts = {"user@example.com": "correct horse battery staple"}
        self.tokens = {}          # access token -> email
        self.devices = {}         # device id -> {quorin_id, cert serials, ...}
        self.cert_devices = {}    # cert serial -> device id
        self.plan_tier = "TIER_PLUS"
        self.require_repair = False
        self.update = {"hasUpdate": False, "latestVersion": None, "downloadUrl": None,
                       "checksumSha256": None, "isMandatory": False, "releaseNotes": None}
        self.packages = {}        # name -> {"size": n, "stall_after": bytes or None}
        self.pending_session = None
        self.pending_session_device = None  # the device a viewer's session is for (None: any)
        self.pending_consent = []
        self.ice.reset()
        self.overrides = []       # [{method, path, status, body, content_type, delay_ms, times}]
        self.requests = []

    # ---- accounts and devices
    def login(self, email, password):
        if self.accounts.get(email) != password:
            return None
        token = "tok_" + secrets.token_hex(16)
        self.tokens[token] = email
        return token

    def new_device(self, owner=None, with_address=True):
        device_id = str(uuid.uuid4())
        self.devices[device_id] = {
            "owner": owner,
            "quorin_id": "".join(secrets.choice("0123456789") for _ in range(9))
            if with_address else None,
            "certs": [],
        }
        return device_id

    def bind_cert(self, device_id, issued):
        self.devices[device_id]["certs"].append(issued["serial"])
        self.cert_devices[issued["serial"]] = device_id

    # ---- unattended access and consent
    def set_unattended_password(self, device_id, password):
        """Keeps only a salted scrypt digest of the password; None clears it."""
        device = self.devices[device_id]
        if password is None:
            device.pop("unattended_password", None)
            return
        salt = secrets.token_bytes(16)
        device["unattended_password"] = (salt, _password_digest(password, salt))

    def unattended_password_matches(self, device_id, password):
        stored = self.devices.get(device_id, {}).get("unattended_password")
        if stored is None or not isinstance(password, str):
            return False
        salt, digest = stored
        return hmac.compare_digest(digest, _password_digest(password, salt))

    def answer_consent(self, device_id, session_id, accept):
        for listener in self.consent_listeners:
            listener(device_id, session_id, accept)

    # ---- overrides
    def take_override(self, method, path):
        for ov in self.overrides:
            if ov["path"] != path or (ov.get("method") and ov["method"] != method):
                continue
            times = ov.get("times")
            if times is not None:
                if times <= 0:
                    continue
                ov["times"] = times - 1
            return ov
        return None
