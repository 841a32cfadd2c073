"""Request targets as browsers and curl send them, through the shipped
binary: the characters a browser leaves unencoded in a query, and a "%" that
starts no escape, reach the search as typed."""

import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "load"))

import loadkit  # noqa: E402  (starts the binary signed in from a stored session)

# Each keyword is in one post alone, whose link tells which post was found.
KEYWORDS = ["[4K]", "100%", "%zz", "A%G0B", "a|b", "x^y", "b`q", "{box}", "back\\slash", '"quoted"', "<tag>"]
FIXTURE = {
    "me": {"first_name": loadkit.FIRST_NAME},
    "channels": {"demo": {"chat_id": -1001000000091, "title": "Demo", "messages": [
        {"id": n + 1, "content": {"@type": "messageText", "text": f"名称：{k} 描述：https://pan.quark.cn/s/k{n + 1}"}}
        for n, k in enumerate(KEYWORDS)]}},
}


class RequestTargets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.running = loadkit.start_service(FIXTURE, tempfile.mkdtemp(prefix="chanrelay-targets-"))

    @classmethod
    def tearDownClass(cls):
        cls.running.stop()

    def curl(self, target):
        """curl sends the target byte for byte; gives the status, the body and what curl sent."""
        done = subprocess.run(["curl", "--globoff", "--path-as-is", "-sS", "-v", "-o", "-", "-w", "\n%{http_code}",
                               f"http://127.0.0.1:{self.running.port}{target}"],
                              capture_output=True, timeout=30)
        body, _, status = done.stdout.rpartition(b"\n")
        return int(status), body, done.stderr.decode("utf-8", "replace")

    def test_a_keyword_reaches_the_search_as_typed(self):
        for n, keyword in enumerate(KEYWORDS):
            with self.subTest(keyword=keyword):
                status, body, sent = self.curl(f"/?keyword={keyword}&channelUsername=demo")
                # Sent unencoded: the case is the one browsers make.
                self.assertIn(f"> GET /?keyword={keyword}&channelUsername=demo HTTP/1.1", sent)
                self.assertEqual(status, 200, body)
                results = json.loads(body)["results"]
                self.assertEqual(len(results), 1)
                self.assertRegex(results[0], rf"^demo\$\$\$https://pan\.quark\.cn/s/k{n + 1}\$\$")
                self.assertIn(f"keyword={keyword}", self.running.stderr())

    def test_escapes_still_decode_beside_raw_characters(self):
        status, body, _ = self.curl("/?keyword=%5B4K%5D&channelUsername=demo")
        self.assertEqual((status, json.loads(body)["results"][0].count("/s/k1$$")), (200, 1))
        status, body, _ = self.curl("/?keyword=100%25&channelUsername=de%6Do")
        self.assertEqual((status, json.loads(body)["results"][0].count("/s/k2$$")), (200, 1))

    def test_controls_and_spaces_are_still_refused(self):
        for raw in ["a b", "a\tb", "a\x01b", "a\x7fb", "a#b"]:
            with self.subTest(raw=raw):
                answer = exchange(self.running.port, f"GET /?keyword={raw} HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:80])
        self.assertEqual(self.curl("/?keyword=[4K]&channelUsername=demo")[0], 200)


def exchange(port, request):
    """Sends a request as raw bytes; gives what came back until the server closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        connection.sendall(request.encode("latin-1"))
        chunks = []
        while chunk := connection.recv(65536):
            chunks.append(chunk)
    return b"".join(chunks)


if __name__ == "__main__":
    unittest.main()
