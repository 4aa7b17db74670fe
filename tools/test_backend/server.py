#!/usr/bin/python3
"""Test backend for the Quorin agent.

Starts an HTTPS server (own test CA, made at start or kept with --keep-dir;
client certificates checked on the device endpoints) and a plain-HTTP control
server, both on loopback, and prints one line when ready:

    READY https_port=N control_port=M ca=PATH control_token=T

With --dev a second line follows:

    DEV viewer=URL spki=HASH ca_state=new|made|kept

Every control call carries `Authorization: Bearer T` (a fresh token per start).

Run with Debian's /usr/bin/python3 (python3-aiohttp, python3-cryptography).
"""

import argparse
import asyncio
import json
import os
import secrets
import signal
import ssl
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from aiohttp import web  # noqa: E402

from tb import api, control  # noqa: E402
from tb import ca as test_ca  # noqa: E402
from tb.signaling import Signaling  # noqa: E402
from tb.state import State  # noqa: E402


def send_handshake_alerts():
    """Makes a refused TLS handshake end as a TLS server's does: with the alert
    OpenSSL wrote (unknown_ca for a client certificate this CA did not issue).
    asyncio's SSL protocol (3.11) closes the connection on a failed handshake
    without sending what is still in its outgoing buffer, so the client saw only
    the connection end."""
    from asyncio import sslproto
    protocol = sslproto.SSLProtocol
    if not hasattr(protocol, "_on_handshake_complete") or not hasattr(protocol, "_process_outgoing"):
        sys.exit("test backend: asyncio's SSL protocol changed; handshake alerts cannot be sent")
    complete = protocol._on_handshake_complete

    def complete_after_sending_the_alert(self, handshake_exc):
        if handshake_exc is not None:
            try:
                self._process_outgoing()
            except Exception:  # noqa: BLE001 - the connection is being torn down anyway
                pass
        complete(self, handshake_exc)

    protocol._on_handshake_complete = complete_after_sending_the_alert


def spki_sha256(cert_pem):
    """Base64 SHA-256 of the certificate's public key, as Chromium's
    --ignore-certificate-errors-spki-list takes it."""
    import base64
    import hashlib
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    key = x509.load_pem_x509_certificate(cert_pem).public_key()
    der = key.public_bytes(serialization.Encoding.DER,
                           serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


async def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--ca-out", required=True, help="where to write the CA bundle (PEM)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--https-port", type=int, default=0)
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--cert-validity-seconds", type=int, default=365 * 86400)
    parser.add_argument("--dev", action="store_true",
                        help="development server: also print the viewer page's URL and the "
                             "SPKI hash of the server key (for a browser's trust)")
    parser.add_argument("--server-dns", default="localhost",
                        help="comma-separated DNS names of the server certificate")
    parser.add_argument("--server-ips", default="127.0.0.1,::1",
                        help="comma-separated IP addresses of the server certificate (may be empty)")
    parser.add_argument("--keep-dir", metavar="FOLDER",
                        help="keep the CA and the server's key in FOLDER (made there once, 0700, "
                             "the keys 0600) instead of making them at every start")
    parser.add_argument("--ice-servers", metavar="FILE",
                        help='JSON {"device": [...], "viewer": [...]}: the ICE servers sessions hand '
                             "each side (see tb/ice.py; REST entries make TURN credentials)")
    args = parser.parse_args()
    ice_servers = None
    if args.ice_servers:
        with open(args.ice_servers, encoding="utf-8") as f:
            ice_servers = json.load(f)

    send_handshake_alerts()
    server_key, ca_state = None, "new"
    if args.keep_dir:
        try:
            ca, server_key, made = test_ca.kept(args.keep_dir)
        except (test_ca.KeptFolderError, OSError, ValueError) as exc:
            sys.exit(f"test backend: cannot use the kept CA in {args.keep_dir}: {exc}")
        ca_state = "made" if made else "kept"
    else:
        ca = test_ca.TestCA()
    with open(args.ca_out, "wb") as f:
        f.write(ca.ca_pem())

    cert_pem, key_pem = ca.server_identity(
        names=tuple(n for n in args.server_dns.split(",") if n),
        ips=tuple(i for i in args.server_ips.split(",") if i), key=server_key)
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    with tempfile.TemporaryDirectory() as tmp:
        cert_path = os.path.join(tmp, "server.pem")
        key_path = os.path.join(tmp, "server.key")
        with open(cert_path, "wb") as f:
            f.write(cert_pem)
        with open(key_path, "wb") as f:
            f.write(key_pem)
        ctx.load_cert_chain(cert_path, key_path)
    ctx.load_verify_locations(cadata=ca.ca_pem().decode())
    # The device endpoints require a certificate; the others must work without one.
    ctx.verify_mode = ssl.CERT_OPTIONAL

    state = State(args.cert_validity_seconds, ice_servers)
    signaling = Signaling(state)
    https_runner = web.AppRunner(api.build_app(state, ca, signaling), access_log=None)
    await https_runner.setup()
    https_site = web.TCPSite(https_runner, args.host, args.https_port, ssl_context=ctx)
    await https_site.start()
    https_port = https_site._server.sockets[0].getsockname()[1]

    control_token = secrets.token_urlsafe(32)
    control_runner = web.AppRunner(
        control.build_app(state, f"https://{args.host}:{https_port}", signaling, control_token),
        access_log=None)
    await control_runner.setup()
    # Test control stays on loopback whatever address the API serves on.
    control_site = web.TCPSite(control_runner, "127.0.0.1", args.control_port)
    await control_site.start()
    control_port = control_site._server.sockets[0].getsockname()[1]

    print(f"READY https_port={https_port} control_port={control_port} ca={args.ca_out} "
          f"control_token={control_token}", flush=True)
    if args.dev:
        print(f"DEV viewer=https://{args.host}:{https_port}/connect spki={spki_sha256(cert_pem)} "
              f"ca_state={ca_state}", flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    async def watch_parent(parent):
        # A test killed by its time limit cannot stop us: leave with it.
        while os.getppid() == parent:
            await asyncio.sleep(1)
        stop.set()

    watcher = asyncio.ensure_future(watch_parent(os.getppid()))
    await stop.wait()
    watcher.cancel()
    # Handlers may be parked on purpose (stalled downloads, delays): do not wait for them.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
