#!/usr/bin/python3
"""A LAN gateway that offers UPnP port mapping (an Internet Gateway Device),
for tests that check what a process asks of it.

It answers SSDP searches on 239.255.255.250:1900 and announces itself there
four times a second, naming a description URL served by its own HTTP server; the
HTTP server answers the description, the service description and the
WANIPConnection actions (GetExternalIPAddress, AddPortMapping, ...) as a
router would. It reports on standard output, one JSON object a line:
  {"type": "ready", "port": P}                      once listening
  {"type": "ssdp", "from": "a:p", "st": "..."}       per search it answered
  {"type": "http", "method": "...", "path": "...", "action": "...",
   "args": {...}}                                    per HTTP request

Run it with Debian's /usr/bin/python3 inside the test's own network namespace.
"""

import argparse
import http.server
import json
import re
import socket
import struct
import sys
import threading
import time

GROUP = "239.255.255.250"
PORT = 1900
UDN = "uuid:5a4f1c2e-0d6b-4c57-9a1e-7d3c2b1a0f99"
IGD = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
WAN_DEVICE = "urn:schemas-upnp-org:device:WANDevice:1"
WAN_CONNECTION = "urn:schemas-upnp-org:device:WANConnectionDevice:1"
WAN_IP = "urn:schemas-upnp-org:service:WANIPConnection:1"

lock = threading.Lock()


STARTED = time.monotonic()


def emit(message):
    message["ms"] = round((time.monotonic() - STARTED) * 1000)
    with lock:
        sys.stdout.write(json.dumps(message) + "\n")
        sys.stdout.flush()


def description():
    return f"""<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>{IGD}</deviceType>
<friendlyName>Test gateway</friendlyName>
<manufacturer>Test</manufacturer>
<modelName>Test gateway</modelName>
<UDN>{UDN}</UDN>
<deviceList><device>
<deviceType>{WAN_DEVICE}</deviceType>
<friendlyName>WAN device</friendlyName>
<manufacturer>Test</manufacturer>
<modelName>Test gateway</modelName>
<UDN>{UDN}-wan</UDN>
<deviceList><device>
<deviceType>{WAN_CONNECTION}</deviceType>
<friendlyName>WAN connection</friendlyName>
<manufacturer>Test</manufacturer>
<modelName>Test gateway</modelName>
<UDN>{UDN}-conn</UDN>
<serviceList><service>
<serviceType>{WAN_IP}</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<SCPDURL>/scpd.xml</SCPDURL>
<controlURL>/control</controlURL>
<eventSubURL>/events</eventSubURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
"""


def scpd():
    def action(name, args):
        text = "".join(
            f"<argument><name>{a}</name><direction>{d}</direction>"
            f"<relatedStateVariable>{v}</relatedStateVariable></argument>"
            for a, d, v in args)
        return f"<action><name>{name}</name><argumentList>{text}</argumentList></action>"

    actions = [
        action("GetExternalIPAddress", [("NewExternalIPAddress", "out", "ExternalIPAddress")]),
        action("AddPortMapping", [
            ("NewRemoteHost", "in", "RemoteHost"),
            ("NewExternalPort", "in", "ExternalPort"),
            ("NewProtocol", "in", "PortMappingProtocol"),
            ("NewInternalPort", "in", "InternalPort"),
            ("NewInternalClient", "in", "InternalClient"),
            ("NewEnabled", "in", "PortMappingEnabled"),
            ("NewPortMappingDescription", "in", "PortMappingDescription"),
            ("NewLeaseDuration", "in", "PortMappingLeaseDuration"),
        ]),
        action("DeletePortMapping", [
            ("NewRemoteHost", "in", "RemoteHost"),
            ("NewExternalPort", "in", "ExternalPort"),
            ("NewProtocol", "in", "PortMappingProtocol"),
        ]),
    ]
    variables = [
        ("ExternalIPAddress", "string"), ("RemoteHost", "string"), ("ExternalPort", "ui2"),
        ("PortMappingProtocol", "string"), ("InternalPort", "ui2"), ("InternalClient", "string"),
        ("PortMappingEnabled", "boolean"), ("PortMappingDescription", "string"),
        ("PortMappingLeaseDuration", "ui4"),
    ]
    state = "".join(
        f'<stateVariable sendEvents="no"><name>{n}</name><dataType>{t}</dataType></stateVariable>'
        for n, t in variables)
    return ('<?xml version="1.0"?><scpd xmlns="urn:schemas-upnp-org:service-1-0">'
            "<specVersion><major>1</major><minor>0</minor></specVersion>"
            f"<actionList>{''.join(actions)}</actionList>"
            f"<serviceStateTable>{state}</serviceStateTable></scpd>")


def soap_response(action):
    body = ""
    if action == "GetExternalIPAddress":
        body = "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>"
    return ('<?xml version="1.0"?>'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            f'<u:{action}Response xmlns:u="{WAN_IP}">{body}</u:{action}Response>'
            "</s:Body></s:Envelope>")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body=b""):
        action = ""
        soap = self.headers.get("SOAPACTION", "")
        if "#" in soap:
            action = soap.strip('"').split("#", 1)[1]
        args = dict(re.findall(r"<(New\w+)>([^<]*)</\1>", body.decode("utf-8", "replace")))
        emit({"type": "http", "method": self.command, "path": self.path, "action": action,
              "args": args})
        return action

    def reply(self, status, body, content_type="text/xml; charset=\"utf-8\"", headers=()):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def do_GET(self):
        self.record()
        if self.path.startswith("/description.xml"):
            self.reply(200, description())
        elif self.path.startswith("/scpd.xml"):
            self.reply(200, scpd())
        else:
            self.reply(404, "")

    def do_POST(self):
        action = self.record(self.read_body())
        self.reply(200, soap_response(action or "Unknown"))

    def do_SUBSCRIBE(self):
        self.record(self.read_body())
        self.reply(200, "", headers=(("SID", "uuid:sub-1"), ("TIMEOUT", "Second-1800")))

    def do_UNSUBSCRIBE(self):
        self.record(self.read_body())
        self.reply(200, "")


# The device each type belongs to: a service's USN names the device that holds it.
OWNER = {IGD: UDN, "upnp:rootdevice": UDN, WAN_DEVICE: UDN + "-wan", WAN_CONNECTION: UDN + "-conn",
         WAN_IP: UDN + "-conn"}


class Server(http.server.ThreadingHTTPServer):
    def server_bind(self):
        # Not HTTPServer's: it looks the host's name up, which waits for a DNS
        # answer that never comes in a private network namespace.
        http.server.socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def search_reply(st, location):
    return ("HTTP/1.1 200 OK\r\n"
            "CACHE-CONTROL: max-age=1800\r\n"
            "EXT:\r\n"
            f"LOCATION: {location}\r\n"
            "SERVER: Linux/6 UPnP/1.0 TestGateway/1.0\r\n"
            f"ST: {st}\r\n"
            f"USN: {OWNER.get(st, UDN)}::{st}\r\n"
            "Content-Length: 0\r\n\r\n").encode()


def notify(nt, location):
    return ("NOTIFY * HTTP/1.1\r\n"
            f"HOST: {GROUP}:{PORT}\r\n"
            "CACHE-CONTROL: max-age=1800\r\n"
            f"LOCATION: {location}\r\n"
            f"NT: {nt}\r\n"
            "NTS: ssdp:alive\r\n"
            "SERVER: Linux/6 UPnP/1.0 TestGateway/1.0\r\n"
            f"USN: {OWNER.get(nt, UDN)}::{nt}\r\n\r\n").encode()


def serve_ssdp(sock, location):
    while True:
        data, peer = sock.recvfrom(65536)
        text = data.decode("utf-8", "replace")
        if not text.startswith("M-SEARCH"):
            continue
        match = re.search(r"^ST:\s*(.*?)\s*$", text, re.M | re.I)
        st = match.group(1) if match else ""
        emit({"type": "ssdp", "from": f"{peer[0]}:{peer[1]}", "st": st})
        targets = [IGD, WAN_DEVICE, WAN_CONNECTION, WAN_IP] if st in ("ssdp:all", "upnp:rootdevice") \
            else [st]
        for target in targets:
            sock.sendto(search_reply(target, location), peer)


def announce(address, location):
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    while True:
        for nt in ("upnp:rootdevice", IGD, WAN_DEVICE, WAN_CONNECTION, WAN_IP):
            sender.sendto(notify(nt, location), (GROUP, PORT))
        time.sleep(0.25)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True, help="the LAN address to serve on")
    args = parser.parse_args()

    server = Server((args.address, 0), Handler)
    location = f"http://{args.address}:{server.server_address[1]}/description.xml"

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("0.0.0.0", PORT))
    for index, _name in socket.if_nameindex():
        request = struct.pack("4s4si", socket.inet_aton(GROUP), socket.inet_aton("0.0.0.0"), index)
        try:
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, request)
        except OSError:
            pass  # an interface without multicast

    threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=serve_ssdp, args=(sock, location), daemon=True).start()
    threading.Thread(target=announce, args=(args.address, location), daemon=True).start()
    emit({"type": "ready", "port": server.server_address[1]})
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
