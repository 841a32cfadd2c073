"""The post index (--index) of the shipped binary against the stand-in: what
start-up accepts at PATH, and searches answered from the index once a
channel is read into it."""

import os
import shutil
import stat
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "load"))

import loadkit  # noqa: E402  (starts the binary signed in from a stored session)
import service  # noqa: E402


class IndexFileAtStart(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="chanrelay-index-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def test_a_file_that_is_not_an_index_is_refused_by_name_and_left_alone(self):
        for name, content in [("notes.txt", b"my notes, not an index\n"),
                              ("other.db", b"SQLite format 3\x00" + b"\x00" * 84 + b"\x10" * 4000)]:
            with self.subTest(name):
                path = os.path.join(self.folder, name)
                with open(path, "wb") as out:
                    out.write(content)
                result = service.run(["--index", path, "--channels", "films"])
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(path, result.stderr)
                with open(path, "rb") as kept:
                    self.assertEqual(kept.read(), content)

    def test_a_new_index_is_made_for_its_owner_alone_and_health_tells_of_it(self):
        path = os.path.join(self.folder, "posts.index")
        fixture = {"me": {"first_name": loadkit.FIRST_NAME}, "channels": {}}
        running = loadkit.start_service(fixture, self.folder, args=("--index", path))
        self.addCleanup(running.stop)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        status, health = running.get_json("/health")
        self.assertEqual(status, 200)
        self.assertEqual(health["index"]["searchable"], True)
        self.assertEqual(health["index"]["writable"], True)
        self.assertIsNone(health["index"]["problem"])
        self.assertGreater(health["index"]["bytes"], 0)


if __name__ == "__main__":
    unittest.main()
