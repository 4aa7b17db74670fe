#!/usr/bin/python3
"""The development backend's kept CA and server key, through the backend as it
starts (server.py --dev --keep-dir): made once in a private folder, the same
at the next start (a browser told to trust the key still does), refused when
others could read or replace them."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "test_backend",
                      "server.py")
# The wait is for the start's own line or its exit; this only bounds a hung one.
START_S = 120


class KeptCa(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quorin-dev-ca-")
        self.keep = os.path.join(self.tmp, "data", "quorin-dev")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self):
        """One start: its DEV line's fields, or the exit status and text of a refused start."""
        with subprocess.Popen([sys.executable, "-u", SERVER, "--dev", "--ca-out", os.path.join(self.tmp, "ca.pem"),
                               "--keep-dir", self.keep], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True) as proc:
            try:
                for line in proc.stdout:
                    if line.startswith("DEV "):
                        return dict(f.split("=", 1) for f in line.split()[1:])
                proc.wait(START_S)
                return {"exit": proc.returncode, "text": proc.stderr.read()}
            finally:
                proc.kill()

    def mode(self, name=""):
        return stat.S_IMODE(os.lstat(os.path.join(self.keep, name)).st_mode)

    def test_made_once_private_and_the_same_at_the_next_start(self):
        first = self.start()
        self.assertEqual(first.get("ca_state"), "made", first)
        self.assertEqual(self.mode(), 0o700)
        for name in ("ca.key", "server.key"):
            self.assertEqual(self.mode(name), 0o600, name)
        with open(os.path.join(self.tmp, "ca.pem"), "rb") as f:
            ca = f.read()
        second = self.start()
        self.assertEqual(second.get("ca_state"), "kept", second)
        self.assertEqual(second["spki"], first["spki"], "the server's key changed at a restart")
        with open(os.path.join(self.tmp, "ca.pem"), "rb") as f:
            self.assertEqual(f.read(), ca, "the CA changed at a restart")

    def test_keys_others_could_read_or_replace_are_refused(self):
        def open_folder():
            os.chmod(self.keep, 0o755)

        def open_key():
            os.chmod(os.path.join(self.keep, "ca.key"), 0o644)

        def linked_key():
            moved = os.path.join(self.tmp, "elsewhere.key")
            os.rename(os.path.join(self.keep, "server.key"), moved)
            os.symlink(moved, os.path.join(self.keep, "server.key"))

        cases = [(open_folder, "open to other users"), (open_key, "open to other users"),
                 (linked_key, "symbolic link")]
        for spoil, why in cases:
            with self.subTest(spoil.__name__):
                shutil.rmtree(self.keep, ignore_errors=True)
                self.assertEqual(self.start().get("ca_state"), "made")
                spoil()
                refused = self.start()
                self.assertNotEqual(refused.get("exit", 0), 0, refused)
                self.assertIn("cannot use the kept CA", refused["text"])
                self.assertIn(why, refused["text"])


if __name__ == "__main__":
    unittest.main()
