#!/usr/bin/python3
"""A scripted WebSocket peer for the agent's signaling-socket tests.

Serves ws:// and wss:// (a fresh test CA, written to --ca-out) on loopback and
prints one line when ready:

    READY ws_port=N wss_port=M stall_port=K

stall_port accepts TCP connections and never answers (connect time-outs).
Commands, one per line on standard input, act on the newest connection:

    text <rest of line>      send a text frame
    binary <rest of line>    send a binary frame
    ping                     send a ping (the client's pong is reported)
    close <code> <reason>    send a close frame
    close-json <code> <json> send a close frame whose reason is the JSON string
                             (control characters included)
    drop                     abort the connection without a close frame
    burst <n>                send n malformed frames (no valid message among them;
                             every 2000th text frame is an unterminated 250 kB text,
                             just under the agent's message limit)
    repeat <n> <pad> <tmpl>  send n text frames: tmpl with {i} replaced by the frame's
                             index and {pad} by <pad> bytes of "x"

Reports on standard output: CONNECT <path?query>, HEADER <name>: <value> (one
per request header, then HEADERS-END), RECV <text>, RECV-BINARY <n>, PONG, GONE.
"""

import argparse
import asyncio
import json
import os
import ssl
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test_backend"))

from aiohttp import WSMsgType, web  # noqa: E402

from tb.ca import TestCA  # noqa: E402

current = {"ws": None, "transport": None}


def report(line):
    print(line, flush=True)


async def handle(request):
    ws = web.WebSocketResponse(autoping=False, max_msg_size=0)
    await ws.prepare(request)
    report(f"CONNECT {request.path_qs}")
    for name, value in request.headers.items():
        report(f"HEADER {name}: {value}")
    report("HEADERS-END")
    current["ws"] = ws
    current["transport"] = request.transport
    async for msg in ws:
        if msg.type == WSMsgType.TEXT:
            report(f"RECV {msg.data}")
        elif msg.type == WSMsgType.BINARY:
            report(f"RECV-BINARY {len(msg.data)}")
        elif msg.type == WSMsgType.PING:
            await ws.pong(msg.data)
        elif msg.type == WSMsgType.PONG:
            report("PONG")
    report("GONE")
    return ws


# Frames no reader may take for a message: broken JSON, unknown or missing
# tags, wrong member kinds, nesting past any limit, lone surrogates, binary.
MALFORMED = [
    "{",
    "not json at all",
    '{"type":"no_such_type","sessionId":"s"}',
    '{"type":"offer","sessionId":7,"sdp":"v=0","from":"viewer"}',
    '{"type":"bye"}',
    "[" * 300 + "]" * 300,
    '{"type":"ice_candidate","sessionId":"s","candidate":{"candidate":5},"from":"viewer"}',
    '{"type":"error","code":"NO_SUCH_CODE","message":"m"}',
    '{"type":"quality-change","sessionId":"s","profile":"ULTRA"}',
    '"\\ud800"',
    '{"type":"control_grant","screenShareId":"a","participantId":"p","fenceToken":"f",'
    '"fencingVersion":-1,"sequenceNo":1,"ttlSeconds":1}',
    "",
]


async def send_burst(ws, count):
    for i in range(count):
        if i % 2000 == 1999:
            await ws.send_str('{"type":"offer","sessionId":"' + "x" * 250_000)
        elif i % 97 == 0:
            await ws.send_bytes(bytes(range(256)))
        else:
            await ws.send_str(MALFORMED[i % len(MALFORMED)])


async def commands():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        cmd, _, rest = line.decode().rstrip("\n").partition(" ")
        ws = current["ws"]
        if ws is None:
            report("NO-CONNECTION")
            continue
        if cmd == "text":
            await ws.send_str(rest)
        elif cmd == "binary":
            await ws.send_bytes(rest.encode())
        elif cmd == "ping":
            await ws.ping(b"p")
        elif cmd == "close":
            code, _, reason = rest.partition(" ")
            # The close frame goes out through the frame writer: WebSocketResponse.close()
            # would race the handler's receive loop and send 1000 instead.
            await ws._writer.close(int(code), reason.encode())
        elif cmd == "close-json":
            code, _, reason = rest.partition(" ")
            await ws._writer.close(int(code), json.loads(reason).encode())
        elif cmd == "repeat":
            count, pad, template = rest.split(" ", 2)
            template = template.replace("{pad}", "x" * int(pad))
            for i in range(int(count)):
                await ws.send_str(template.replace("{i}", str(i)))
        elif cmd == "burst":
            await send_burst(ws, int(rest))
        elif cmd == "drop":
            if current["transport"] is not None:
                current["transport"].abort()
        report(f"DONE {cmd}")


async def stall_client(reader, writer):
    await asyncio.sleep(3600)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ca-out", required=True)
    args = parser.parse_args()
    ca = TestCA()
    with open(args.ca_out, "wb") as f:
        f.write(ca.ca_pem())
    # Only a name, no address: connecting by address must fail the host check.
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ca.load_server_identity(ctx, names=("localhost",), ips=())

    app = web.Application()
    app.router.add_get("/{tail:.*}", handle)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    plain = web.TCPSite(runner, "127.0.0.1", 0)
    await plain.start()
    secure = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=ctx)
    await secure.start()
    stall = await asyncio.start_server(stall_client, "127.0.0.1", 0)
    ws_port = plain._server.sockets[0].getsockname()[1]
    wss_port = secure._server.sockets[0].getsockname()[1]
    stall_port = stall.sockets[0].getsockname()[1]
    report(f"READY ws_port={ws_port} wss_port={wss_port} stall_port={stall_port}")
    await commands()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
