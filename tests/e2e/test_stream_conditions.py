"""GET /video of the shipped binary while Telegram makes a download hard,
against the stand-in downloading at Telegram's pace: flood limits that each
part query meets on its own in the middle of a stream, and a connection that
drops while a stream and a search are under way. A stream either comes whole
after the wait or ends short with its one WARNING; it never hangs."""

import http.client
import json
import os
import re
import shutil
import tempfile
import time
import unittest

import service
from test_media import CHAT_ID, CODE, LOG_PREFIX, PHONE, read, signed_in_service, video_message

MiB = 1 << 20
VIDEO = 31
SIZE = 4 * MiB + 1234


class PacedStream(unittest.TestCase):
    """One service per test, signed in to the stand-in with the fixture's Telegram conditions."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="chanrelay-stream-conditions-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.path = os.path.join(self.folder, "film.bin")
        with open(self.path, "wb") as out:
            out.write(os.urandom(SIZE))
        self.data = read(self.path)

    def start(self, rtt_ms=20, **conditions):
        fixture = {
            "me": {"first_name": "Ada"},
            "sign_in": {"phone": PHONE, "code": CODE, "password": None},
            "channels": {"demo": {"chat_id": CHAT_ID, "title": "Demo", "messages": [
                video_message(1, VIDEO, SIZE, "film.mp4"),
                {"id": 2, "content": {"@type": "messageText", "text": "film https://pan.quark.cn/s/abc"}}]}},
            "files": {str(VIDEO): {"path": self.path}},
            "download": {"part_rtt_ms": rtt_ms},
            **conditions,
        }
        cache = os.path.join(self.folder, "tmp")
        os.makedirs(cache, exist_ok=True)
        self.stats_path = os.path.join(self.folder, "stats.json")
        running = signed_in_service(service.write_fixture(self.folder, fixture), cache,
                                    extra_env={"FAKE_TDJSON_STATS": self.stats_path})
        self.addCleanup(running.stop)
        return running

    def stats(self):
        with open(self.stats_path) as f:
            return json.load(f)

    def stream(self, running):
        """The whole video in one request: its bytes, or what came before the stream ended short."""
        connection = http.client.HTTPConnection("127.0.0.1", running.port, timeout=60)
        self.addCleanup(connection.close)
        connection.request("GET", "/video?channelUsername=demo&id=1")
        answer = connection.getresponse()
        self.assertEqual((answer.status, answer.getheader("Content-Length")), (200, str(SIZE)))
        try:
            return answer.read()
        except http.client.IncompleteRead as short:
            return short.partial

    def stream_warnings(self, running):
        return re.findall(r"WARNING - /video: .*", running.stderr())


class PartFloods(PacedStream):
    def test_a_stream_resumes_after_the_waits_its_parts_meet(self):
        # 40 part queries a second: a window of 2 MiB at 20 ms a part asks for
        # more, so parts meet FLOOD_WAIT_1 from the first second of the stream
        # on, and TDLib sends them again after the wait.
        running = self.start(flood_limits=[{"method": "downloadFile", "requests": 40, "per_seconds": 1,
                                            "wait_seconds": 1}])
        body = self.stream(running)
        self.assertTrue(body == self.data, f"{len(body)} of {SIZE} bytes")
        account = self.stats()["accounts"][0]
        self.assertGreaterEqual(account["flood_waits"].get("downloadFile", 0), 1, account)
        self.assertEqual(account["too_many_requests"], {}, account)
        self.assertEqual(self.stream_warnings(running), [])

    def test_a_stream_whose_parts_meet_a_long_wait_ends_with_its_warning(self):
        # The 21st part query meets FLOOD_WAIT_120, longer than TDLib holds a
        # query: the download fails, and so does every new one while the wait lasts.
        running = self.start(flood_limits=[{"method": "downloadFile", "requests": 20, "per_seconds": 60,
                                            "wait_seconds": 120}])
        began = time.monotonic()
        body = self.stream(running)
        self.assertLess(time.monotonic() - began, 30)
        self.assertTrue(0 < len(body) < SIZE and body == self.data[:len(body)], f"{len(body)} bytes")
        log = self.wait_for_warning(running)
        self.assertEqual(len(self.stream_warnings(running)), 1, log)
        self.assertRegex(log, LOG_PREFIX + re.escape(
            f"WARNING - /video: the stream of post 1 ended after {len(body)} of {SIZE} bytes: "
            f"TDLib did not download bytes {len(body)} to "))
        self.assertGreaterEqual(self.stats()["accounts"][0]["too_many_requests"].get("downloadFile", 0), 1)

    def wait_for_warning(self, running, timeout=10):
        deadline = time.monotonic() + timeout
        while not self.stream_warnings(running) and time.monotonic() < deadline:
            time.sleep(0.05)
        return running.stderr()



class ConnectionDrop(PacedStream):
    DROP_AFTER_S, DROP_FOR_S = 5, 2

    def test_a_stream_and_a_search_under_way_go_on_once_the_connection_is_back(self):
        # The drop comes some seconds after the start, while the stream's
        # reader holds it after its first MiB.
        running = self.start(rtt_ms=80, connection={"drops": [{"after_ms": self.DROP_AFTER_S * 1000,
                                                                "for_ms": self.DROP_FOR_S * 1000}]})
        connection = http.client.HTTPConnection("127.0.0.1", running.port, timeout=60)
        self.addCleanup(connection.close)
        connection.request("GET", "/video?channelUsername=demo&id=1")
        answer = connection.getresponse()
        self.assertEqual(answer.status, 200)
        first = answer.read(MiB)
        self.assertTrue(first == self.data[:MiB])
        # The first connection is told once; the drop tells connecting again.
        connecting = "Telegram connection: connecting\n"
        self.assertEqual(running.stderr().count(connecting), 1, "the drop came before the stream")
        self.wait_for(running, lambda log: log.count(connecting) == 2, "the drop")
        dropped = time.monotonic()
        started = time.monotonic()
        status, body = running.get_json("/?keyword=film&channelUsername=demo")
        # The search waits for the connection, as TDLib holds its queries.
        self.assertEqual((status, body["results"]), (200, ["demo$$$https://pan.quark.cn/s/abc$$ "]))
        self.assertGreater(time.monotonic() - started, 0.5)
        rest = answer.read()
        self.assertTrue(rest == self.data[MiB:], f"{len(rest)} bytes after the drop")
        self.assertGreater(time.monotonic() - dropped, self.DROP_FOR_S - 0.5)
        log = running.stderr()
        self.assertRegex(log, r"Telegram connection: connecting\n(.*\n)*.*Telegram connection: connecting\n"
                              r"(.*\n)*.*Telegram connection: ready\n")
        self.assertEqual(self.stream_warnings(running), [])

    def wait_for(self, running, seen, what, timeout=30):
        deadline = time.monotonic() + timeout
        while not seen(running.stderr()):
            self.assertLess(time.monotonic(), deadline, f"no sign of {what} in the log:\n{running.stderr()}")
            time.sleep(0.02)


if __name__ == "__main__":
    unittest.main()
