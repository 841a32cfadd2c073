"""Request targets as browsers and curl send them, through the shipped
binary: the characters a browser leaves unencoded in a query, and a "%" that
starts no escape, reach the search as typed; a control character, raw or
escaped, does not; the absolute form is served as its path; HTTP/1.1 needs
one Host."""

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

    def test_escaped_controls_are_refused_as_raw_ones_and_a_tab_is_searched(self):
        for escaped in ["%00", "%0A", "%0D", "%1B", "%7F", "%C2%85"]:
            with self.subTest(escaped=escaped):
                status, body, _ = self.curl(f"/?keyword=a{escaped}b&channelUsername=demo")
                self.assertEqual((status, body), (400, b"Bad Request"))
                status, _, _ = self.curl(f"/?keyword=Film&channelUsername=ch{escaped}an")
                self.assertEqual(status, 400)
        # Nothing of them was searched or logged.
        self.assertNotIn(r"keyword=a\x", self.running.stderr())
        self.assertNotIn("channelUsernames=['ch", self.running.stderr())
        status, body, _ = self.curl("/?keyword=a%09b&channelUsername=demo")
        self.assertEqual((status, json.loads(body)), (200, {"results": ["demo$$$"]}))
        self.assertIn(r"keyword=a\tb", self.running.stderr())  # logged escaped

    def test_the_absolute_form_is_served_as_its_path(self):
        port = self.running.port
        for target in [f"http://127.0.0.1:{port}/health", "http://chanrelay.example/health", f"HTTP://[::1]:{port}/health"]:
            with self.subTest(target=target):
                answer = exchange(port, f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:80])
                self.assertEqual(json.loads(answer.partition(b"\r\n\r\n")[2])["signed_in"], True)
        # curl sends the absolute form to a proxy.
        done = subprocess.run(["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "--proxy", f"http://127.0.0.1:{port}",
                               "http://chanrelay.invalid/?keyword=[4K]&channelUsername=demo", "--globoff"],
                              capture_output=True, timeout=30)
        body, _, status = done.stdout.rpartition(b"\n")
        self.assertEqual(int(status), 200, done.stderr)
        self.assertRegex(json.loads(body)["results"][0], r"^demo\$\$\$https://pan\.quark\.cn/s/k1\$\$")
        answer = exchange(port, "GET ftp://127.0.0.1/health HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:80])

    def test_http_1_1_needs_one_host(self):
        cases = [("GET /health HTTP/1.1\r\n\r\n", b"HTTP/1.1 400 "),
                 ("GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", b"HTTP/1.1 400 "),
                 ("GET /health HTTP/1.1\r\nHost: a b\r\n\r\n", b"HTTP/1.1 400 "),
                 ("GET /health HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", b"HTTP/1.0 400 "),
                 # As the container's health check sends it.
                 ("GET /health HTTP/1.0\r\n\r\n", b"HTTP/1.0 200 "),
                 ("GET /health HTTP/1.1\r\nHost: 127.0.0.1:9999\r\nConnection: close\r\n\r\n", b"HTTP/1.1 200 ")]
        for request, start in cases:
            with self.subTest(request=request):
                answer = exchange(self.running.port, request)
                self.assertTrue(answer.startswith(start), answer[:80])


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
