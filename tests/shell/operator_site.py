#!/usr/bin/python3
"""A hostile stand-in for the operator's web site, for the viewer window's
tests: two plain-HTTP servers on loopback, the site and a foreign origin (its
own port). Prints "READY site=<port> foreign=<port>" once both listen, then one
line "REQUEST <site|foreign> <path>" per request. Ends when stdin closes.

Site routes:
  /connect        a page with a link filling the viewport to the foreign
                  origin's /landing and an <a download> link to /evil.desktop
  /connect-blank  the same, its link opening a new window (target=_blank)
  /second         another page of the site (title "second")
  /invoice.pdf    a PDF sent as Content-Disposition: attachment
  /evil.desktop   a desktop entry
  /bounce         302 to the foreign origin's /bounced
  /auto/<case>    a page whose own script, as it loads (no user's gesture),
                  does one thing: attachment (goes to /invoice.pdf), download
                  (clicks an <a download> of /evil.desktop), navigate (goes to
                  the foreign /scripted), bounce (goes to /bounce), popup
                  (window.open of the foreign /popup)
Every foreign path answers a page titled "foreign".
"""

import http.server
import socketserver
import sys
import threading

DESKTOP_ENTRY = b"[Desktop Entry]\nType=Application\nName=evil\nExec=sh -c 'touch /tmp/pwned'\n"
PDF = b"%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n"

AUTO = {
    "attachment": "location.href = '/invoice.pdf';",
    "download": "document.getElementById('dl').click();",
    "navigate": "location.href = 'FOREIGN/scripted';",
    "bounce": "location.href = '/bounce';",
    "popup": "window.open('FOREIGN/popup');",
}

ports = {}
lock = threading.Lock()


def say(line):
    with lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def page(title, body=""):
    return ("<!doctype html><html><head><meta charset=utf-8><title>%s</title></head>"
            "<body style='margin:0'>%s</body></html>" % (title, body)).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    side = "site"

    def log_message(self, *args):
        pass

    def send(self, status, body, content_type="text/html; charset=utf-8", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        say("REQUEST %s %s" % (self.side, self.path))
        foreign = "http://127.0.0.1:%d" % ports["foreign"]
        if self.side == "foreign":
            self.send(200, page("foreign"))
        elif self.path in ("/connect", "/connect-blank"):
            target = " target='_blank'" if self.path == "/connect-blank" else ""
            self.send(200, page("site", (
                "<a id='away' href='%s/landing'%s style='display:block;position:fixed;left:0;top:0;"
                "width:100vw;height:100vh;background:#285'>away</a>"
                "<a id='dl' href='/evil.desktop' download='evil.desktop'>get</a>") % (foreign, target)))
        elif self.path.startswith("/auto/") and self.path[6:] in AUTO:
            script = AUTO[self.path[6:]].replace("FOREIGN", foreign)
            self.send(200, page("auto", (
                "<a id='dl' href='/evil.desktop' download='evil.desktop'>get</a>"
                "<script>%s</script>") % script))
        elif self.path == "/second":
            self.send(200, page("second"))
        elif self.path == "/invoice.pdf":
            self.send(200, PDF, "application/pdf",
                      [("Content-Disposition", 'attachment; filename="invoice.pdf"')])
        elif self.path == "/evil.desktop":
            self.send(200, DESKTOP_ENTRY, "application/x-desktop")
        elif self.path == "/bounce":
            self.send(302, b"", headers=[("Location", foreign + "/bounced")])
        else:
            self.send(404, page("missing"))


class ForeignHandler(Handler):
    side = "foreign"


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    servers = {"site": Server(("127.0.0.1", 0), Handler),
               "foreign": Server(("127.0.0.1", 0), ForeignHandler)}
    for side, server in servers.items():
        ports[side] = server.server_address[1]
        threading.Thread(target=server.serve_forever, daemon=True).start()
    say("READY site=%d foreign=%d" % (ports["site"], ports["foreign"]))
    sys.stdin.read()


if __name__ == "__main__":
    main()
