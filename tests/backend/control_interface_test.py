#!/usr/bin/python3
"""The test backend's control interface answers only its own scripts: the token
printed at start, a loopback Host naming the control port, and no sign of a
browser (Origin, Sec-Fetch-*). Starts the real server.py and talks raw HTTP.

    control_interface_test.py [path/to/server.py]
"""

import http.client
import json
import os
import subprocess
import sys
import tempfile
import unittest

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                      "test_backend", "server.py")


class ControlInterface(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.server = subprocess.Popen(
            ["/usr/bin/python3", "-u", SERVER, "--ca-out", os.path.join(cls.tmp.name, "ca.pem")],
            stdout=subprocess.PIPE, text=True)
        line = cls.server.stdout.readline()
        if not line.startswith("READY "):
            cls.server.kill()
            raise RuntimeError(f"the backend did not get ready: {line!r}")
        fields = dict(item.split("=", 1) for item in line.split()[1:])
        cls.port = int(fields["control_port"])
        cls.token = fields.get("control_token", "")

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(10)
        cls.server.stdout.close()
        cls.tmp.cleanup()

    def call(self, method, path, headers=None, body=None):
        """Status of one request; `headers` replace the defaults (Host, token)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            sent = {"Host": f"127.0.0.1:{self.port}", "Authorization": f"Bearer {self.token}"}
            sent.update(headers or {})
            data = json.dumps(body).encode() if body is not None else b""
            if body is not None:
                sent["Content-Type"] = "application/json"
            sent["Content-Length"] = str(len(data))
            for name, value in sent.items():
                if value is not None:
                    connection.putheader(name, value)
            connection.endheaders(data)
            response = connection.getresponse()
            response.read()
            return response.status
        finally:
            connection.close()

    def test_the_token_is_printed_and_long(self):
        self.assertGreaterEqual(len(self.token), 32)

    def test_without_the_right_token_nothing_goes_through(self):
        routes = [("GET", "/devices", None), ("POST", "/reset", {}),
                  ("POST", "/config", {"plan_tier": "x"}), ("GET", "/requests", None),
                  ("POST", "/signaling/sessions", {}),
                  ("POST", "/viewer/unattended-password", {"quorinId": "1", "password": "p"})]
        tokens = [None, "", "Bearer", "Bearer ", "Bearer wrong", f"bearer {self.token}",
                  f"Bearer {self.token}x", f"Bearer {self.token[:-1]}", self.token]
        for method, path, body in routes:
            for token in tokens:
                with self.subTest(path=path, authorization=token):
                    self.assertEqual(
                        self.call(method, path, {"Authorization": token}, body), 401)

    def test_a_foreign_host_is_refused(self):
        for host in ["evil.example", f"evil.example:{self.port}", "127.0.0.1",
                     f"127.0.0.1:{self.port + 1}", f"localhost.evil.example:{self.port}",
                     f"10.0.0.1:{self.port}", None]:
            with self.subTest(host=host):
                self.assertEqual(self.call("GET", "/devices", {"Host": host}), 403)

    def test_browser_made_requests_are_refused(self):
        for headers in [{"Origin": "http://evil.example"},
                        {"Origin": f"http://127.0.0.1:{self.port}"},
                        {"Origin": "null"},
                        {"Sec-Fetch-Site": "cross-site"},
                        {"Sec-Fetch-Mode": "no-cors"},
                        {"Sec-Fetch-Dest": "document"},
                        {"sec-fetch-user": "?1"}]:
            with self.subTest(headers=headers):
                self.assertEqual(self.call("POST", "/reset", headers, {}), 403)
                self.assertEqual(self.call("GET", "/devices", headers), 403)

    def test_with_the_token_it_works(self):
        for host in [f"127.0.0.1:{self.port}", f"localhost:{self.port}",
                     f"LOCALHOST:{self.port}"]:
            with self.subTest(host=host):
                self.assertEqual(self.call("GET", "/devices", {"Host": host}), 200)
                self.assertEqual(self.call("POST", "/reset", {"Host": host}, {}), 200)
        self.assertEqual(self.call("POST", "/signaling/sessions", body={}), 200)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1].endswith(".py"):
        SERVER = sys.argv.pop(1)
    unittest.main()
