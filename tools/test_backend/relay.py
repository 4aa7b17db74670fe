#!/usr/bin/env python3
"""A host on the path between the agent and the test backend, for the tests.

    relay.py --upstream-port PORT --upstream-ca FILE --ca-out FILE [--port P]

Listens on 127.0.0.1 and treats each new connection as its mode says:

  pass     forwards the bytes both ways, untouched (the backend's own TLS);
  alert    answers the ClientHello with a plaintext fatal TLS alert
           (access_denied) and closes: what anyone on the path can send;
  inspect  ends TLS itself, with a server certificate from its own CA (written
           to --ca-out, for the agent's trusted roots), and forwards what it
           reads over a TLS connection of its own to the backend, which gets no
           client certificate: a TLS-inspecting proxy;
  refuse   ends TLS as inspect does and answers every request itself with the
           backend's 401 for a certificate it did not issue: such a proxy
           speaking in the backend's name.

Prints "READY <port>" once listening, and runs until its standard input ends.
Reads commands on standard input, one a line, and answers each with one line:

  mode pass|alert|inspect|refuse
                            -> "MODE <mode>"; open connections are closed, so
                               none goes on in the old mode
  count                     -> "COUNT pass=N alert=N inspect=N refuse=N"
                               (connections)
"""

import argparse
import asyncio
import os
import ssl
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tb.ca import TestCA  # noqa: E402

# TLS record: alert (21), version 3.3, length 2; fatal (2), access_denied (49).
PLAINTEXT_ALERT = bytes([0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x31])
MODES = ("pass", "alert", "inspect", "refuse")
REFUSAL_BODY = (b'{"success":false,"error":{"code":"UNKNOWN_CERT",'
                b'"message":"certificate not issued to a device"}}')
REFUSAL = (b"HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
           b"Content-Length: " + str(len(REFUSAL_BODY)).encode() + b"\r\n\r\n" + REFUSAL_BODY)


class Relay:
    def __init__(self, upstream_port, upstream_ctx, inspect_ctx):
        self.mode = "pass"
        self.upstream_port = upstream_port
        self.upstream_ctx = upstream_ctx
        self.inspect_ctx = inspect_ctx
        self.counts = {m: 0 for m in MODES}
        self.open = set()  # writers of the connections still open

    async def splice(self, reader, writer):
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
        except (OSError, ssl.SSLError, asyncio.IncompleteReadError):
            pass
        finally:
            try:
                writer.close()
            except (OSError, RuntimeError):
                pass

    async def serve(self, reader, writer):
        mode = self.mode
        self.counts[mode] += 1
        self.open.add(writer)
        upstream_writer = None
        try:
            if mode == "alert":
                await reader.read(65536)  # the ClientHello, whatever it holds
                writer.write(PLAINTEXT_ALERT)
                await writer.drain()
                return
            if mode == "refuse":
                await writer.start_tls(self.inspect_ctx)
                while True:
                    head = await reader.readuntil(b"\r\n\r\n")
                    for line in head.split(b"\r\n"):
                        name, _, value = line.partition(b":")
                        if name.strip().lower() == b"content-length":
                            await reader.readexactly(int(value.strip()))
                    writer.write(REFUSAL)
                    await writer.drain()
            if mode == "inspect":
                await writer.start_tls(self.inspect_ctx)
                up_reader, upstream_writer = await asyncio.open_connection(
                    "127.0.0.1", self.upstream_port, ssl=self.upstream_ctx,
                    server_hostname="127.0.0.1")
            else:
                up_reader, upstream_writer = await asyncio.open_connection(
                    "127.0.0.1", self.upstream_port)
            self.open.add(upstream_writer)
            await asyncio.gather(self.splice(reader, upstream_writer),
                                 self.splice(up_reader, writer))
        except (OSError, ssl.SSLError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        finally:
            self.open.discard(writer)
            if upstream_writer is not None:
                self.open.discard(upstream_writer)
                upstream_writer.close()
            try:
                writer.close()
            except (OSError, RuntimeError):
                pass

    def set_mode(self, mode):
        self.mode = mode
        for w in list(self.open):
            w.close()
        self.open.clear()


async def commands(relay):
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        words = line.decode().split()
        if len(words) == 2 and words[0] == "mode" and words[1] in MODES:
            relay.set_mode(words[1])
            print(f"MODE {words[1]}", flush=True)
        elif words == ["count"]:
            print("COUNT " + " ".join(f"{m}={relay.counts[m]}" for m in MODES), flush=True)
        else:
            print(f"ERROR unknown command: {line.decode().strip()}", flush=True)


async def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--upstream-port", type=int, required=True)
    p.add_argument("--upstream-ca", required=True, help="the backend's CA (PEM)")
    p.add_argument("--ca-out", required=True, help="where this relay's own CA is written")
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()

    # A name of its own: a verifier looks a certificate's issuer up by name.
    ca = TestCA(common_name="Quorin Test Relay CA")
    with open(args.ca_out, "wb") as f:
        f.write(ca.ca_pem())
    inspect_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ca.load_server_identity(inspect_ctx)
    # A proxy asks for no client certificate: it could not pass one on.
    inspect_ctx.verify_mode = ssl.CERT_NONE
    upstream_ctx = ssl.create_default_context(cafile=args.upstream_ca)

    relay = Relay(args.upstream_port, upstream_ctx, inspect_ctx)
    server = await asyncio.start_server(relay.serve, "127.0.0.1", args.port)
    port = server.sockets[0].getsockname()[1]
    print(f"READY {port}", flush=True)
    async with server:
        await commands(relay)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
