"""Hostile input against the shipped binary: every request gets a clear answer
and the service goes on serving."""

import json
import re
import socket
import unittest

import service

LOG_RECORD = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (INFO|WARNING|ERROR) - ")


def exchange(port, raw, timeout=10):
    """Sends raw bytes and reads until the server closes; gives the bytes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
        connection.sendall(raw)
        chunks = []
        while True:
            try:
                chunk = connection.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
    return b"".join(chunks)


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None


class HostileInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.running = service.Service()

    @classmethod
    def tearDownClass(cls):
        cls.running.stop()

    def assert_still_serving(self):
        status, body = self.running.get_json("/?keyword=k&channelUsername=a")
        self.assertEqual((status, body), (200, {"results": [""]}))

    def test_malformed_requests_get_400(self):
        for raw in [b"GARBAGE\r\n\r\n", b"GET\r\n\r\n", b"GET / HTTP/9.9\r\n\r\n",
                    b"GET /?keyword=a#b HTTP/1.1\r\nHost: x\r\n\r\n",
                    b"GET /?keyword=a\x01b HTTP/1.1\r\nHost: x\r\n\r\n",
                    b"GET /?keyword=a\x7fb HTTP/1.1\r\nHost: x\r\n\r\n",
                    b"GET /?keyword=a\tb HTTP/1.1\r\nHost: x\r\n\r\n",
                    b"GET / HTTP/1.1\r\nBad Header\r\n\r\n",
                    b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"]:
            with self.subTest(raw=raw):
                self.assertEqual(status_of(exchange(self.running.port, raw)), 400)
        self.assert_still_serving()

    def test_oversized_requests_are_refused(self):
        long_line = b"GET /?keyword=" + b"a" * 100_000 + b" HTTP/1.1\r\nHost: x\r\n\r\n"
        many_headers = b"GET / HTTP/1.1\r\n" + b"".join(b"X-%d: y\r\n" % i for i in range(5000)) + b"\r\n"
        big_body = b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" + b"x" * 100_000
        for raw, expected in [(long_line, 431), (many_headers, 431), (big_body, 413)]:
            with self.subTest(expected=expected):
                self.assertEqual(status_of(exchange(self.running.port, raw)), expected)
        self.assert_still_serving()

    def test_invalid_utf8_and_control_characters_in_parameters(self):
        # Bytes that are not UTF-8 read as U+FFFD and are searched.
        for keyword in ["%FF%FE", "%C3%28"]:
            with self.subTest(keyword=keyword):
                status, _, body = self.running.get(f"/?keyword={keyword}&channelUsername=a")
                self.assertEqual((status, json.loads(body)), (200, {"results": [""]}))
        # A control character an escape brings in is refused as the raw one
        # is, in any parameter, before anything is searched or logged.
        for target in ["/?keyword=%00&channelUsername=a", "/?keyword=%0D%0AX-Injected:%201&channelUsername=a",
                       "/?keyword=%1B%5B31m&channelUsername=a", "/?keyword=k&channelUsername=a%0D%0Ab"]:
            with self.subTest(target=target):
                status, headers, body = self.running.get(target)
                self.assertEqual((status, body), (400, b"Bad Request"))
                self.assertNotIn("X-Injected", headers)
        self.assertNotIn("X-Injected", self.running.stderr())
        # Every log record stayed on one line.
        for line in self.running.stderr().splitlines():
            self.assertRegex(line, LOG_RECORD)

    def test_absurd_numbers_get_clear_answers(self):
        for count in ["1e9", "0x10"]:
            with self.subTest(count=count):
                status, _, _ = self.running.get(f"/?keyword=k&channelUsername=a&count={count}")
                self.assertEqual(status, 500)
        # Beyond 64 bits a count is still a whole number: above 100 it asks for 100.
        for count in ["9223372036854775807", "-9223372036854775808", "99999999999999999999999",
                      "-99999999999999999999"]:
            with self.subTest(count=count):
                status, _, _ = self.running.get(f"/?keyword=k&channelUsername=a&count={count}")
                self.assertEqual(status, 200)
        self.assert_still_serving()

    def test_a_thousand_channels_in_one_request(self):
        names = ",".join(f"c{i}" for i in range(1000))
        status, body = self.running.get_json(f"/?keyword=k&channelUsername={names}")
        self.assertEqual(status, 400)
        self.assertEqual(body, {"error": "频道太多：一次最多 200 个 (too many channels: 1000 named, at most 200 a request)"})
        # As many as --max-channels allows are searched, one result each.
        status, body = self.running.get_json(f"/?keyword=k&channelUsername={','.join(['c0'] * 200)}")
        self.assertEqual(status, 200)
        self.assertEqual(body, {"results": [""] * 200})

    def test_pipelined_requests_are_answered_in_order(self):
        raw = b"".join(b"GET /?keyword=k%d&channelUsername=a HTTP/1.1\r\nHost: x\r\n\r\n" % i for i in range(20))
        raw += b"GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        answer = exchange(self.running.port, raw)
        self.assertEqual(answer.count(b"HTTP/1.1 200 OK"), 20)
        self.assertTrue(answer.rstrip().endswith(b"Not Found"))


if __name__ == "__main__":
    unittest.main()
