#!/usr/bin/python3
"""A packet capture of the UDP on some interfaces of the network namespace it
runs in: what crosses the links (a packet socket sees an arriving datagram
before the packet filter does, a leaving one after it). It sorts every datagram as STUN, DTLS, RTP or RTCP by its
first byte (RFC 7983) and decodes the STUN ones: the message type and, in a
Binding success response, the XOR-MAPPED-ADDRESS it carries.

  udp_capture.py --interfaces IF[,IF...]

Prints {"type": "ready"} once it captures. Each line "report" on standard
input prints what was seen since the previous report, and starts afresh:
  {"type": "report", "flows": [{"src", "dst", "kind", "packets", "bytes"}...],
   "stun": [{"at", "src", "dst", "message", "mapped"}...]}
Needs root (a packet socket); Debian's /usr/bin/python3.
"""

import argparse
import ipaddress
import json
import select
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
MAGIC_COOKIE = 0x2112A442
XOR_MAPPED_ADDRESS = 0x0020
STUN_METHODS = {0x001: "binding", 0x003: "allocate", 0x004: "refresh", 0x006: "send",
                0x007: "data", 0x008: "create-permission", 0x009: "channel-bind"}
STUN_CLASSES = {0x000: "request", 0x010: "indication", 0x100: "success", 0x110: "error"}
MAX_STUN_RECORDS = 5000


def kind_of(payload):
    if not payload:
        return "empty"
    first = payload[0]
    if first <= 3:
        return "stun"
    if 20 <= first <= 63:
        return "dtls"
    if 64 <= first <= 79:
        return "turn-channel"
    if 128 <= first <= 191 and len(payload) > 1:
        return "rtcp" if 192 <= payload[1] <= 223 else "rtp"
    return "other"


def stun_message(payload):
    """(name, mapped address or None) of a STUN message, or None."""
    if len(payload) < 20:
        return None
    msg_type, length, cookie = struct.unpack("!HHI", payload[:8])
    if cookie != MAGIC_COOKIE:
        return None
    method = (msg_type & 0x000F) | ((msg_type & 0x00E0) >> 1) | ((msg_type & 0x3E00) >> 2)
    klass = msg_type & 0x0110
    name = f"{STUN_METHODS.get(method, hex(method))}-{STUN_CLASSES[klass]}"
    mapped = None
    offset = 20
    end = min(len(payload), 20 + length)
    while offset + 4 <= end:
        attr_type, attr_len = struct.unpack("!HH", payload[offset:offset + 4])
        value = payload[offset + 4:offset + 4 + attr_len]
        if attr_type == XOR_MAPPED_ADDRESS and len(value) >= 8 and value[1] == 0x01:
            port = struct.unpack("!H", value[2:4])[0] ^ (MAGIC_COOKIE >> 16)
            address = struct.unpack("!I", value[4:8])[0] ^ MAGIC_COOKIE
            mapped = f"{ipaddress.IPv4Address(address)}:{port}"
        offset += 4 + attr_len + (-attr_len % 4)
    return name, mapped


class Capture:
    def __init__(self, interfaces):
        self.interfaces = set(interfaces)
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.reset()

    def reset(self):
        self.flows = {}
        self.stun = []

    def take(self, packet, interface):
        if interface not in self.interfaces or len(packet) < 28 or packet[0] >> 4 != 4:
            return
        header = (packet[0] & 0x0F) * 4
        if packet[9] != socket.IPPROTO_UDP or len(packet) < header + 8:
            return
        src_port, dst_port = struct.unpack("!HH", packet[header:header + 4])
        src = f"{socket.inet_ntoa(packet[12:16])}:{src_port}"
        dst = f"{socket.inet_ntoa(packet[16:20])}:{dst_port}"
        payload = packet[header + 8:]
        kind = kind_of(payload)
        flow = self.flows.setdefault((src, dst, kind), [0, 0])
        flow[0] += 1
        flow[1] += len(payload)
        if kind == "stun" and len(self.stun) < MAX_STUN_RECORDS:
            decoded = stun_message(payload)
            if decoded:
                self.stun.append({"at": round(time.time() * 1000), "src": src, "dst": dst,
                                  "message": decoded[0], "mapped": decoded[1]})

    def report(self):
        flows = [{"src": s, "dst": d, "kind": k, "packets": n, "bytes": b}
                 for (s, d, k), (n, b) in sorted(self.flows.items())]
        print(json.dumps({"type": "report", "flows": flows, "stun": self.stun}), flush=True)
        self.reset()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--interfaces", required=True)
    args = parser.parse_args()
    capture = Capture(args.interfaces.split(","))
    print(json.dumps({"type": "ready"}), flush=True)
    while True:
        readable, _, _ = select.select([capture.sock, sys.stdin], [], [])
        if capture.sock in readable:
            # Drain what is queued before looking at the commands again.
            while True:
                try:
                    packet, address = capture.sock.recvfrom(65535, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    break
                # (interface name, protocol, packet type, hardware type, hardware address)
                capture.take(packet, address[0])
        if sys.stdin in readable:
            line = sys.stdin.readline()
            if not line:
                return
            if line.strip() == "report":
                capture.report()


if __name__ == "__main__":
    main()
