"""GET /video and GET /down of the shipped binary, signed in to the stand-in
libtdjson: byte ranges checked with curl, a real MP4 read by ffprobe and
seeked into by ffmpeg through the service, concurrent and abandoned streams,
and the image route."""

import concurrent.futures
import email.utils
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import service

PHONE, CODE = "+15550000000", "22222"
CHAT_ID = -1001000000001
MP4, SMALL, PHOTO, DOCUMENT, TEXT, BIG, HUGE, EDITED = 7, 8, 9, 10, 11, 12, 13, 14
HUGE_SIZE = 256 << 20
LOG_PREFIX = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - "

needs_tools = unittest.skipUnless(all(shutil.which(t) for t in ("curl", "ffmpeg", "ffprobe")),
                                  "curl, ffmpeg and ffprobe are needed")


def file_object(file_id, size):
    return {"@type": "file", "id": file_id, "size": size, "expected_size": size}


def caption(text):
    return {"@type": "formattedText", "text": text, "entities": []}


def video_message(post_id, file_id, size, name="clip.mp4", mime="video/mp4"):
    video = {"@type": "video", "duration": 4, "width": 640, "height": 480, "file_name": name, "mime_type": mime,
             "supports_streaming": True, "video": file_object(file_id, size)}
    return {"id": post_id, "content": {"@type": "messageVideo", "video": video, "caption": caption("a video")}}


def photo_message(post_id, file_id, size):
    sizes = [{"@type": "photoSize", "type": "y", "photo": file_object(file_id, size), "width": 320, "height": 240,
              "progressive_sizes": []}]
    return {"id": post_id, "content": {"@type": "messagePhoto", "photo": {"@type": "photo", "sizes": sizes},
                                       "caption": caption("a photo")}}


def document_message(post_id, file_id, size):
    document = {"@type": "document", "file_name": "notes.pdf", "mime_type": "application/pdf",
                "document": file_object(file_id, size)}
    return {"id": post_id, "content": {"@type": "messageDocument", "document": document,
                                       "caption": caption("a document")}}


def posted_at(post_id):
    """The date the stand-in gives a message that names none."""
    return 1700000000 + post_id * 60


def http_date(seconds):
    return email.utils.formatdate(seconds, usegmt=True)


def text_only_message(post_id):
    return {"id": post_id, "content": {"@type": "messageText", "text": caption("only text")}}


class MediaFiles:
    """The files the channel holds, made once for all tests."""

    def __init__(self, folder):
        self.folder = folder
        self.mp4 = os.path.join(folder, "clip.mp4")
        # Noise keeps the file large enough (about 12 MB) that reading its
        # index at the end and seeking take requests of their own.
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=4:size=640x480:rate=25",
                        "-vf", "noise=alls=30:allf=t", "-c:v", "libx264", "-preset", "veryfast", "-crf", "20",
                        "-pix_fmt", "yuv420p", "-g", "25", self.mp4], check=True, timeout=300)
        self.small = self._random("small.bin", 900)
        self.photo = self._random("photo.jpg", 5000)
        self.document = self._random("notes.pdf", 70000)
        self.big = self._random("big.bin", 6 * 1024 * 1024 + 123)

    def _random(self, name, size):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as out:
            out.write(os.urandom(size))
        return path

    def fixture(self):
        size = os.path.getsize
        messages = [video_message(MP4, 17, size(self.mp4)), video_message(SMALL, 18, 900),
                    photo_message(PHOTO, 19, size(self.photo)), document_message(DOCUMENT, 20, size(self.document)),
                    text_only_message(TEXT), video_message(BIG, 21, size(self.big), "big.mp4"),
                    video_message(HUGE, 22, HUGE_SIZE, "huge.mp4"),
                    dict(video_message(EDITED, 23, 900), date=posted_at(EDITED), edit_date=posted_at(EDITED) + 300)]
        return {
            "me": {"first_name": "Ada"},
            "sign_in": {"phone": PHONE, "code": CODE, "password": None},
            "channels": {"demo": {"chat_id": CHAT_ID, "title": "Demo", "messages": messages}},
            "files": {"17": {"path": self.mp4}, "18": {"path": self.small}, "19": {"path": self.photo},
                      "20": {"path": self.document}, "21": {"path": self.big},
                      "22": {"size": HUGE_SIZE, "seed": 5, "part_delay_ms": 100}, "23": {"path": self.small}},
        }


def signed_in_service(fixture_path, cache_dir, args=(), extra_env=None):
    """The binary, signed in on its console with the fixture's phone and code."""
    env = service.environment({"TMPDIR": cache_dir, **(extra_env or {})}, fixture=fixture_path)
    running = service.Service(args=args, env=env, stdin=subprocess.PIPE)
    try:
        running.process.stdin.write(f"{PHONE}\n{CODE}\n".encode())
        running.process.stdin.flush()
        running.wait_for_stdout("会话信息已保存", timeout=60)
    except BaseException:
        running.stop()
        raise
    return running


def read(path):
    with open(path, "rb") as f:
        return f.read()


class CurlResult:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body


def curl(url, *args):
    """One request with curl; the last response's status, headers (lower-cased names, in order) and body."""
    with tempfile.TemporaryDirectory() as scratch:
        head, body = os.path.join(scratch, "head"), os.path.join(scratch, "body")
        subprocess.run(["curl", "-sS", "--max-time", "60", "-D", head, "-o", body, *args, url], check=True,
                       timeout=90)
        lines = read(head).decode("latin-1").split("\r\n")
        headers = []
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers.append((name.strip().lower(), value.strip()))
        return CurlResult(int(lines[0].split()[1]), headers, read(body) if os.path.exists(body) else b"")


def cached_file_bytes(cache_dir):
    """Bytes on disk of the downloaded files a Telegram client holds in its cache right now."""
    total = 0
    for root, _, names in os.walk(cache_dir):
        for name in names:
            if not name.startswith("td.binlog"):
                try:
                    total += os.stat(os.path.join(root, name)).st_blocks * 512
                except FileNotFoundError:
                    pass
    return total

@needs_tools
class VideoAndImages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="chanrelay-media-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        cls.files = MediaFiles(cls.folder)
        cls.fixture_path = service.write_fixture(cls.folder, cls.files.fixture())
        cls.cache_dir = os.path.join(cls.folder, "tmp")
        os.mkdir(cls.cache_dir)
        cls.running = signed_in_service(cls.fixture_path, cls.cache_dir)
        cls.addClassCleanup(cls.running.stop)

    def url(self, post_id, route="video"):
        return f"http://127.0.0.1:{self.running.port}/{route}?channelUsername=demo&id={post_id}"

    def test_range_table_is_byte_exact(self):
        small = read(self.files.small)
        disposition = ("content-disposition", 'inline; filename="clip.mp4"')
        kind = ("content-type", "video/mp4")
        cases = [
            (None, 200, 0, 900), ("bytes=0-", 206, 0, 900), ("bytes=100-199", 206, 100, 200),
            ("bytes=0-0", 206, 0, 1), ("bytes=500-950", 206, 500, 900), ("0-99", 206, 0, 100),
            ("bytes=1-2-3", 206, 1, 3), ("bytes=-500", 500, 0, 0), ("bytes=0-9,20-29", 500, 0, 0),
            ("bytes=100", 500, 0, 0), ("Bytes=0-", 500, 0, 0), ("bytes=900-", 416, 0, 0),
            ("bytes=200-100", 416, 0, 0),
        ]
        for range_header, status, start, end in cases:
            with self.subTest(range=range_header):
                extra = ["-H", f"Range: {range_header}"] if range_header else []
                result = curl(self.url(SMALL), *extra)
                self.assertEqual(result.status, status)
                described = [h for h in result.headers if h[0] in
                             ("content-range", "accept-ranges", "content-length", "content-type",
                              "content-disposition")]
                if status == 200:
                    self.assertEqual(described, [("content-length", "900"), kind, disposition])
                elif status == 206:
                    self.assertEqual(described, [("content-range", f"bytes {start}-{end - 1}/900"),
                                                 ("accept-ranges", "bytes"), ("content-length", str(end - start)),
                                                 kind, disposition])
                elif status == 416:
                    self.assertIn(("content-range", "bytes */900"), result.headers)
                if status in (200, 206):
                    self.assertEqual(result.body, small[start:end])

    def test_validators_follow_the_described_headers(self):
        described = ["content-range", "accept-ranges", "content-length", "content-type", "content-disposition"]
        for args in ((), ("-r", "100-199")):
            with self.subTest(args=args):
                result = curl(self.url(SMALL), *args)
                names = [name for name, _ in result.headers if name in described + ["etag", "last-modified"]]
                self.assertEqual(names[-2:], ["etag", "last-modified"])
                self.assertEqual(names[:-2], [n for n in described if n in names[:-2]])
                headers = dict(result.headers)
                # The stand-in's unique id of file 18; the message's date.
                self.assertEqual(headers["etag"], '"fake-unique-18"')
                self.assertEqual(headers["last-modified"], http_date(posted_at(SMALL)))
        edited = dict(curl(self.url(EDITED)).headers)
        self.assertEqual(edited["last-modified"], http_date(posted_at(EDITED) + 300))

    def test_if_range_gives_the_range_only_for_this_version(self):
        small = read(self.files.small)
        tag, date = '"fake-unique-18"', http_date(posted_at(SMALL))
        rfc850 = time.strftime("%A, %d-%b-%y %H:%M:%S GMT", time.gmtime(posted_at(SMALL)))
        asctime = time.asctime(time.gmtime(posted_at(SMALL)))
        cases = [  # If-Range, Range, status, bytes expected
            (tag, "100-199", 206, small[100:200]),
            (f"W/{tag}", "100-199", 200, small),
            ('"fake-unique-19"', "100-199", 200, small),
            ('"fake-unique-1"', "100-199", 200, small),
            (date, "100-199", 206, small[100:200]),
            (rfc850, "100-199", 206, small[100:200]),
            (asctime, "100-199", 206, small[100:200]),
            (http_date(posted_at(SMALL) + 1), "100-199", 200, small),
            (http_date(posted_at(SMALL) - 1), "100-199", 200, small),
            ("yesterday", "100-199", 200, small),
            (tag, None, 200, small),
            (tag, "900-", 416, b""),
            # A Range that If-Range sets aside is not read at all.
            ('"other"', "-500", 200, small),
        ]
        for if_range, byte_range, status, body in cases:
            with self.subTest(if_range=if_range, range=byte_range):
                args = ["-H", f"If-Range: {if_range}"] + (["-r", byte_range] if byte_range else [])
                result = curl(self.url(SMALL), *args)
                self.assertEqual(result.status, status)
                if status != 416:
                    self.assertEqual(result.body, body)
                    self.assertEqual(dict(result.headers)["content-length"], str(len(body)))

    def test_if_range_date_of_an_edited_message_is_weak(self):
        small = read(self.files.small)
        edited_at = http_date(posted_at(EDITED) + 300)
        result = curl(self.url(EDITED), "-r", "0-9", "-H", f"If-Range: {edited_at}")
        self.assertEqual((result.status, result.body), (200, small))
        result = curl(self.url(EDITED), "-r", "0-9", "-H", 'If-Range: "fake-unique-23"')
        self.assertEqual((result.status, result.body), (206, small[:10]))

    def test_range_numbers_past_64_bits(self):
        small = read(self.files.small)
        result = curl(self.url(SMALL), "-r", "100-99999999999999999999999")
        self.assertEqual(result.status, 206)
        self.assertIn(("content-range", "bytes 100-899/900"), result.headers)
        self.assertEqual(result.body, small[100:])
        for past_end in ("99999999999999999999999-", "18446744073709551616-18446744073709551617"):
            with self.subTest(range=past_end):
                result = curl(self.url(SMALL), "-r", past_end)
                self.assertEqual(result.status, 416)
                self.assertIn(("content-range", "bytes */900"), result.headers)

    def test_range_request_logs_and_prints(self):
        curl(self.url(SMALL), "-H", "Range: bytes=100-199")
        deadline = time.time() + 10
        while "100 200\n100\n" not in self.running.stdout() and time.time() < deadline:
            time.sleep(0.05)
        self.assertIn("100 200\n100\n", self.running.stdout())
        log = self.running.stderr()
        self.assertRegex(log, LOG_PREFIX + re.escape(f"INFO - Fetching message {SMALL} from channel demo.\n"))
        self.assertRegex(log, LOG_PREFIX + re.escape(
            "INFO - Range requested: bytes=100-199, adjusting to start: 100, end: 200.\n"))

    def test_no_video_and_bad_id(self):
        for post_id in (PHOTO, TEXT, 99):
            with self.subTest(id=post_id):
                result = curl(self.url(post_id))
                self.assertEqual((result.status, result.body), (404, b"No video found"))
        self.assertEqual(curl(self.url("abc")).status, 500)

    def test_ffprobe_reads_the_video_over_http(self):
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_name,width,height",
                                "-of", "json", self.url(MP4)], capture_output=True, text=True, timeout=60)
        self.assertEqual(probe.returncode, 0, probe.stderr)
        info = json.loads(probe.stdout)
        self.assertEqual(info["streams"][0]["codec_name"], "h264")
        self.assertEqual((info["streams"][0]["width"], info["streams"][0]["height"]), (640, 480))
        self.assertAlmostEqual(float(info["format"]["duration"]), 4.0, delta=0.1)

    def test_ffmpeg_seeks_into_the_video_through_the_service(self):
        def frame_at(source):
            grab = subprocess.run(["ffmpeg", "-v", "error", "-ss", "2.6", "-i", source, "-frames:v", "1",
                                   "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, timeout=60)
            self.assertEqual(grab.returncode, 0, grab.stderr)
            return grab.stdout

        logged_before = len(self.running.stderr())
        through_service = frame_at(self.url(MP4))
        self.assertEqual(len(through_service), 640 * 480 * 3)
        self.assertEqual(through_service, frame_at(self.files.mp4))
        # Seeking asked for a range that does not start at the beginning.
        self.assertRegex(self.running.stderr()[logged_before:],
                         re.escape("Range requested: bytes=") + r"[1-9]\d*-")

    def test_several_streams_of_one_file_at_once(self):
        big = read(self.files.big)
        starts = [0, 1, 1048575, 1048576, 3000000, len(big) - 10, 777, 5000000]

        def fetch(start):
            return start, curl(self.url(BIG), "-H", f"Range: bytes={start}-")

        with concurrent.futures.ThreadPoolExecutor(len(starts)) as pool:
            for start, result in pool.map(fetch, starts):
                self.assertEqual(result.status, 206)
                self.assertTrue(result.body == big[start:], f"from {start}: {len(result.body)} bytes")

    def cached_video_bytes(self):
        return cached_file_bytes(self.cache_dir)

    def test_abandoned_stream_stops_downloading(self):
        with socket.create_connection(("127.0.0.1", self.running.port)) as client:
            client.sendall(f"GET /video?channelUsername=demo&id={HUGE} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            received = b""
            while len(received) < 2 * 1024 * 1024:
                chunk = client.recv(65536)
                if not chunk:
                    break
                received += chunk
            self.assertTrue(received.startswith(b"HTTP/1.1 200"))
            self.assertGreater(self.cached_video_bytes(), 0, "the stream downloads into the client's cache")
        # Once the client is gone the stream lets go of the file: the cache is
        # cleaned and nothing is fetched into it any more. Fetching the whole
        # file would take the stand-in about 50 s.
        deadline = time.time() + 10
        while self.cached_video_bytes() > 0 and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.cached_video_bytes(), 0)
        time.sleep(1)
        self.assertEqual(self.cached_video_bytes(), 0)
        # The service goes on serving.
        self.assertEqual(curl(self.url(SMALL), "-H", "Range: bytes=0-9").body, read(self.files.small)[:10])

    def test_images(self):
        photo = curl(self.url(PHOTO, "down"))
        self.assertEqual((photo.status, dict(photo.headers)["content-type"]), (200, "image/jpeg"))
        self.assertEqual(photo.body, read(self.files.photo))

        document = curl(self.url(DOCUMENT, "down"))
        self.assertEqual((document.status, dict(document.headers)["content-type"]), (200, "image/jpeg"))
        self.assertEqual(document.body, read(self.files.document))

        text = curl(self.url(TEXT, "down"))
        self.assertEqual((text.status, json.loads(text.body)), (500, {"error": "Failed to download image"}))
        video = curl(self.url(MP4, "down"))
        self.assertEqual((video.status, json.loads(video.body)), (404, {"error": "Message not found or is video"}))

        log = self.running.stderr()
        self.assertRegex(log, LOG_PREFIX + re.escape(f"INFO - 开始下载: {PHOTO}\n"))
        self.assertRegex(log, LOG_PREFIX + re.escape(
            f"INFO - Image downloaded to memory, size: {os.path.getsize(self.files.photo)} bytes\n"))
        self.assertRegex(log, LOG_PREFIX + re.escape(f"WARNING - 下载失败: 消息 {TEXT} 没有媒体\n"))


@needs_tools
class WithoutImagesOrClient(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="chanrelay-media-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.fixture_path = service.write_fixture(self.folder, {"channels": {}})

    def get(self, running, target):
        result = curl(f"http://127.0.0.1:{running.port}{target}")
        return result.status, json.loads(result.body) if result.body.startswith(b"{") else result.body

    def test_pic_none_serves_no_images(self):
        env = service.environment({"TMPDIR": self.folder}, fixture=self.fixture_path)
        with service.Service(args=["--picNone"], env=env) as running:
            self.assertEqual(self.get(running, "/down?channelUsername=demo&id=9"), (200, {"error": "不支持图片"}))
            self.assertEqual(self.get(running, "/down?channelUsername=demo&id=abc"),
                             (400, {"error": "Invalid message ID"}))

    def test_routes_before_sign_in(self):
        # Nobody answers the console sign-in, so no client is ever published.
        env = service.environment({"TMPDIR": self.folder}, fixture=self.fixture_path)
        with service.Service(env=env, stdin=subprocess.PIPE) as running:
            status, body = self.get(running, "/down?channelUsername=demo&id=9")
            self.assertEqual(status, 500)
            self.assertIsInstance(body, dict)
            self.assertNotEqual(body.get("error", ""), "")
            status, _ = self.get(running, "/video?channelUsername=demo&id=7")
            self.assertEqual(status, 500)
            self.assertIn("INFO - Fetching message 7 from channel demo.", running.stderr())


@needs_tools
class AtTelegramsPace(unittest.TestCase):
    """The stand-in fetches like TDLib from Telegram: 64 KiB parts, 80 ms a part, a ramp per window."""

    SIZE = (3 << 20) + 4321

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="chanrelay-paced-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        cls.path = os.path.join(cls.folder, "paced.bin")
        with open(cls.path, "wb") as out:
            out.write(os.urandom(cls.SIZE))
        fixture = {
            "me": {"first_name": "Ada"},
            "sign_in": {"phone": PHONE, "code": CODE, "password": None},
            "channels": {"demo": {"chat_id": CHAT_ID, "title": "Demo",
                                  "messages": [video_message(BIG, 21, cls.SIZE, "paced.mp4")]}},
            "files": {"21": {"path": cls.path}},
            "download": {"part_rtt_ms": 80},
        }
        fixture_path = service.write_fixture(cls.folder, fixture)
        cache_dir = os.path.join(cls.folder, "tmp")
        os.mkdir(cache_dir)
        cls.stats_path = os.path.join(cls.folder, "stats.json")
        cls.running = signed_in_service(fixture_path, cache_dir, extra_env={"FAKE_TDJSON_STATS": cls.stats_path})
        cls.addClassCleanup(cls.running.stop)

    def stats(self):
        with open(self.stats_path) as f:
            return json.load(f)["files"].get("21", {})

    def url(self):
        return f"http://127.0.0.1:{self.running.port}/video?channelUsername=demo&id={BIG}"

    def test_ranges_come_whole_piece_by_piece(self):
        data = read(self.path)
        for start in (1_000_000, 0, self.SIZE - 70_000):
            with self.subTest(start=start):
                before = self.stats()
                result = curl(self.url(), "-H", f"Range: bytes={start}-")
                self.assertEqual(result.status, 206)
                self.assertTrue(result.body == data[start:], f"{len(result.body)} bytes from {start}")
                after = self.stats()
                # One downloader for the whole stream, its window moved on as the
                # client takes the bytes (a second when curl was held up longer
                # than the rest of the window took to land), fetched in 64 KiB parts.
                self.assertIn(after["windows_started"] - before.get("windows_started", 0), (1, 2))
                self.assertGreaterEqual((after["parts_fetched"] - before.get("parts_fetched", 0)) * (64 << 10),
                                        self.SIZE - start)
                self.assertLessEqual(after["peak_parts_in_flight"], 17)

    def test_two_readers_of_the_file_at_different_offsets(self):
        data = read(self.path)
        starts = (0, 2_500_000)
        with concurrent.futures.ThreadPoolExecutor(len(starts)) as pool:
            results = list(pool.map(lambda s: curl(self.url(), "-H", f"Range: bytes={s}-"), starts))
        for start, result in zip(starts, results):
            self.assertEqual(result.status, 206)
            self.assertTrue(result.body == data[start:], f"{len(result.body)} bytes from {start}")
        self.assertEqual(self.stats()["active_downloads"], 0)


if __name__ == "__main__":
    unittest.main()
