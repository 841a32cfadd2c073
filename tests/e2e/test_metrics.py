"""GET /metrics and GET /health of the shipped binary, signed in to the
stand-in libtdjson: a live scrape after real traffic (searches, videos whole,
by range and held open, an image, a flood wait) passes `promtool check
metrics` and counts exactly that traffic."""

import http.client
import json
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import service

PHONE, CODE = "+15550000000", "22222"
VIDEO, SLOW_VIDEO, PHOTO = 21, 22, 23
VIDEO_SIZE, SLOW_SIZE, PHOTO_SIZE = 3 * 1024 * 1024 + 17, 2 * 1024 * 1024, 5000
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+)$')


def file_object(file_id, size):
    return {"@type": "file", "id": file_id, "size": size, "expected_size": size}


def video_message(post_id, file_id, size):
    video = {"@type": "video", "duration": 4, "width": 640, "height": 480, "file_name": "clip.mp4",
             "mime_type": "video/mp4", "supports_streaming": True, "video": file_object(file_id, size)}
    return {"id": post_id, "content": {"@type": "messageVideo", "video": video, "caption": "a video"}}


def photo_message(post_id, file_id, size):
    sizes = [{"@type": "photoSize", "type": "y", "photo": file_object(file_id, size), "width": 320, "height": 240,
              "progressive_sizes": []}]
    return {"id": post_id, "content": {"@type": "messagePhoto", "photo": {"@type": "photo", "sizes": sizes},
                                       "caption": "a photo"}}


FIXTURE = {
    "me": {"first_name": "Ada"},
    "sign_in": {"phone": PHONE, "code": CODE, "password": None},
    "channels": {
        "demo": {"chat_id": -1001000000001, "title": "Demo", "messages": [
            {"id": 5, "content": {"@type": "messageText", "text": "film https://pan.quark.cn/s/abc"}},
            video_message(VIDEO, VIDEO, VIDEO_SIZE), video_message(SLOW_VIDEO, SLOW_VIDEO, SLOW_SIZE),
            photo_message(PHOTO, PHOTO, PHOTO_SIZE)]},
        "busy": {"chat_id": -1001000000002, "title": "Busy",
                 "fail": {"on": "search", "code": 429, "message": "Too Many Requests: retry after 120"}},
    },
    "files": {str(VIDEO): {"size": VIDEO_SIZE, "seed": 3},
              str(SLOW_VIDEO): {"size": SLOW_SIZE, "seed": 4, "part_delay_ms": 1500},
              str(PHOTO): {"size": PHOTO_SIZE, "seed": 5}},
}


def parse_exposition(text):
    """{(name, labels text): value} of every sample."""
    samples = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            match = SAMPLE.match(line)
            assert match, f"not a sample line: {line!r}"
            samples[(match[1], match[2] or "")] = float(match[3])
    return samples


@unittest.skipUnless(shutil.which("promtool"), "promtool (Debian's prometheus) is needed")
class LiveScrape(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="chanrelay-metrics-")
        fixture = service.write_fixture(cls.folder, FIXTURE)
        env = service.environment({"TMPDIR": cls.folder}, fixture=fixture)
        cls.running = service.Service(env=env, cwd=cls.folder, stdin=subprocess.PIPE)
        cls.health_before = cls.running.get("/health")
        cls.running.process.stdin.write(f"{PHONE}\n{CODE}\n".encode())
        cls.running.process.stdin.flush()
        cls.running.wait_for_stdout("会话信息已保存", timeout=60)

    @classmethod
    def tearDownClass(cls):
        cls.running.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def scrape(self):
        status, headers, body = self.running.get("/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        return body.decode()

    def test_a_scrape_after_real_traffic(self):
        get = self.running.get
        for _ in range(3):
            status, _, body = get("/?keyword=film&channelUsername=demo")
            self.assertEqual(status, 200)
            self.assertIn("pan.quark.cn", body.decode())
        self.assertEqual(get("/?channelUsername=demo")[0], 400)
        self.assertEqual(get("/nowhere")[0], 404)
        self.assertEqual(get("/login")[0], 200)
        whole = get(f"/video?id={VIDEO}&channelUsername=demo")
        self.assertEqual((whole[0], len(whole[2])), (200, VIDEO_SIZE))
        part = get(f"/video?id={VIDEO}&channelUsername=demo", headers={"Range": "bytes=1000-1999"})
        self.assertEqual((part[0], len(part[2])), (206, 1000))
        image = get(f"/down?id={PHOTO}&channelUsername=demo")
        self.assertEqual((image[0], len(image[2])), (200, PHOTO_SIZE))

        # A stream whose pieces come slowly is open while the scrape is taken.
        held = http.client.HTTPConnection("127.0.0.1", self.running.port, timeout=60)
        held.request("GET", f"/video?id={SLOW_VIDEO}&channelUsername=demo")
        held_answer = held.getresponse()
        while_held = parse_exposition(self.scrape())
        self.assertEqual(while_held[("chanrelay_http_open_streams", '{route="/video"}')], 1)
        self.assertEqual(len(held_answer.read()), SLOW_SIZE)
        held.close()

        # Telegram asks for a wait: that search and the next one are refused.
        self.assertEqual(json.loads(get("/?keyword=film&channelUsername=busy")[2]), {"results": [""]})
        self.assertEqual(json.loads(get("/?keyword=film&channelUsername=demo")[2]), {"results": [""]})

        # The server's refusals before a route count under the route.
        self.assertEqual(get("/api/search", method="PUT")[0], 405)
        self.assertEqual(get("/login", method="DELETE")[0], 405)
        self.assertEqual(get("/api/search?kw=" + "a" * 30_000)[0], 431)
        posting = http.client.HTTPConnection("127.0.0.1", self.running.port, timeout=30)
        posting.request("POST", "/api/search", body=b" " * 70_000)
        self.assertEqual(posting.getresponse().status, 413)
        posting.close()

        text = self.scrape()
        checked = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True,
                                 timeout=60)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""), text)

        samples = parse_exposition(text)

        def value(name, labels):
            return samples.get((name, labels), 0)

        requests = "chanrelay_http_requests_total"
        self.assertEqual(value(requests, '{route="/",status="200"}'), 5)
        self.assertEqual(value(requests, '{route="/",status="400"}'), 1)
        self.assertEqual(value(requests, '{route="/login",status="200"}'), 1)
        self.assertEqual(value(requests, '{route="/video",status="200"}'), 2)
        self.assertEqual(value(requests, '{route="/video",status="206"}'), 1)
        self.assertEqual(value(requests, '{route="/down",status="200"}'), 1)
        self.assertEqual(value(requests, '{route="/api/search",status="405"}'), 1)
        self.assertEqual(value(requests, '{route="/login",status="405"}'), 1)
        self.assertEqual(value(requests, '{route="/api/search",status="431"}'), 1)
        self.assertEqual(value(requests, '{route="/api/search",status="413"}'), 1)
        self.assertFalse([key for key in samples if 'route="/nowhere"' in key[1]])
        self.assertEqual(value("chanrelay_http_request_duration_seconds_count", '{route="/"}'), 6)
        self.assertEqual(value("chanrelay_http_request_duration_seconds_bucket", '{route="/video",le="+Inf"}'), 3)
        self.assertEqual(value("chanrelay_http_response_bytes_total", '{route="/video"}'),
                         VIDEO_SIZE + 1000 + SLOW_SIZE)
        self.assertEqual(value("chanrelay_http_response_bytes_total", '{route="/down"}'), PHOTO_SIZE)
        self.assertEqual(value("chanrelay_http_open_streams", '{route="/video"}'), 0)

        calls = "chanrelay_telegram_calls_total"
        self.assertGreaterEqual(value(calls, '{kind="searchChatMessages",outcome="ok"}'), 3)
        self.assertGreaterEqual(value(calls, '{kind="downloadFile",outcome="ok"}'), 3)
        self.assertEqual(value(calls, '{kind="searchChatMessages",outcome="error_429"}'), 1)
        self.assertGreaterEqual(value(calls, '{kind="searchChatMessages",outcome="flood_wait_refused"}'), 1)

        # Signed in and connected, with the flood wait in force.
        status, _, body = get("/health")
        health = json.loads(body)
        self.assertEqual(status, 200)
        self.assertEqual((health["signed_in"], health["connected"], health["connection"]), (True, True, "ready"))
        self.assertTrue(100 <= health["flood_wait_seconds"] <= 120, health)
        self.assertRegex(health["version"], r"^\d+\.\d+\.\d+$")

    def test_health_before_the_sign_in(self):
        status, _, body = self.health_before
        self.assertEqual(status, 503)
        health = json.loads(body)
        self.assertEqual((health["signed_in"], health["connected"], health["connection"],
                          health["flood_wait_seconds"]), (False, False, None, None))
        self.assertGreaterEqual(health["uptime_seconds"], 0)


if __name__ == "__main__":
    unittest.main()
