"""GET /video of the shipped binary with --read-ahead, against the stand-in
downloading at Telegram's pace (64 KiB parts, a round trip per part, a ramp
for every new download window): the bytes are those of the default mode, the
downloads are fewer and longer, the disk held for a stream stays within the
bound also while its reader pauses, and a reader that goes takes its window
with it. Without the option the calls to TDLib are one window per piece, as
they always were."""

import concurrent.futures
import json
import os
import shutil
import socket
import struct
import tempfile
import time
import unittest

import service
from test_media import CHAT_ID, CODE, PHONE, cached_file_bytes, curl, needs_tools, read, signed_in_service, video_message

MiB = 1 << 20
BOUND_MIB = 8
# MiB of a window under the bound: TDLib's parts may reach up to 512 KiB past
# either end of it.
WINDOW_PIECES = BOUND_MIB - 1
PART = 64 << 10  # TDLib's part for a file up to 250 MiB
VIDEO = 21


def eventually(done, timeout=30):
    deadline = time.time() + timeout
    while not done() and time.time() < deadline:
        time.sleep(0.05)
    return done()


def pieces(count, per):
    return -(-count // per)


class PacedService:
    """The binary signed in to the stand-in at Telegram's pace, with its stats and cache."""

    def __init__(self, folder, name, path, size, args, download=None):
        self.folder = os.path.join(folder, name)
        os.mkdir(self.folder)
        fixture = {
            "me": {"first_name": "Ada"},
            "sign_in": {"phone": PHONE, "code": CODE, "password": None},
            "channels": {"demo": {"chat_id": CHAT_ID, "title": "Demo",
                                  "messages": [video_message(1, VIDEO, size, "film.mp4")]}},
            "files": {str(VIDEO): {"path": path}},
            "download": download or {"part_rtt_ms": 20},
        }
        self.cache_dir = os.path.join(self.folder, "tmp")
        os.mkdir(self.cache_dir)
        self.stats_path = os.path.join(self.folder, "stats.json")
        self.running = signed_in_service(service.write_fixture(self.folder, fixture), self.cache_dir, args,
                                         extra_env={"FAKE_TDJSON_STATS": self.stats_path})
        self.url = f"http://127.0.0.1:{self.running.port}/video?channelUsername=demo&id=1"

    def stats(self):
        with open(self.stats_path) as f:
            return json.load(f)["files"].get(str(VIDEO), {})

    def figure(self, name):
        return self.stats().get(name, 0)

    def cached_bytes(self):
        return cached_file_bytes(self.cache_dir)

    def open_stream(self, start):
        """A raw connection that asked for the video from `start`, its body not yet read."""
        client = socket.create_connection(("127.0.0.1", self.running.port))
        # A small receive buffer, so that a reader that stops reading soon stops the server too.
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        client.sendall(f"GET /video?channelUsername=demo&id=1 HTTP/1.1\r\nHost: x\r\n"
                       f"Range: bytes={start}-\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(1)
            if not chunk:
                raise AssertionError("the service closed the connection before its headers")
            head += chunk
        assert head.startswith(b"HTTP/1.1 206"), head
        return client


def receive(client, count):
    received = bytearray()
    while len(received) < count:
        chunk = client.recv(min(1 << 16, count - len(received)))
        if not chunk:
            break
        received += chunk
    return bytes(received)


@needs_tools
class ReadAhead(unittest.TestCase):
    SIZE = (20 << 20) + 4321

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="chanrelay-read-ahead-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        cls.path = os.path.join(cls.folder, "film.bin")
        with open(cls.path, "wb") as out:
            out.write(os.urandom(cls.SIZE))
        cls.data = read(cls.path)
        cls.plain = PacedService(cls.folder, "plain", cls.path, cls.SIZE, ())
        cls.addClassCleanup(cls.plain.running.stop)
        cls.ahead = PacedService(cls.folder, "ahead", cls.path, cls.SIZE, ("--read-ahead", str(BOUND_MIB)))
        cls.addClassCleanup(cls.ahead.running.stop)

    def test_the_bytes_are_the_same_and_one_downloader_serves_a_window(self):
        for start in (0, 1_000_000, self.SIZE - 70_000):
            count = self.SIZE - start
            for mode in (self.plain, self.ahead):
                with self.subTest(start=start, read_ahead=mode is self.ahead):
                    before = mode.stats()
                    result = curl(mode.url, "-H", f"Range: bytes={start}-")
                    self.assertEqual(result.status, 206)
                    self.assertTrue(result.body == self.data[start:], f"{len(result.body)} bytes from {start}")
                    self.assertTrue(eventually(lambda: mode.figure("active_downloads") == 0))
                    after = mode.stats()
                    grown = {k: after.get(k, 0) - before.get(k, 0) for k in after}
                    if mode is self.plain:
                        # One asynchronous download for the stream, its window moved
                        # on with the client (another each time the client was held
                        # up longer than the rest of the window took to land, as on
                        # a loaded machine), not one per piece; cancel and delete
                        # when the stream goes.
                        self.assertGreaterEqual(grown["windows_started"], 1)
                        self.assertLessEqual(grown["windows_started"], 1 + pieces(count, MiB) // 3)
                        self.assertLessEqual(grown["bytes_written"], count + 2 * PART)
                        self.assertEqual((grown["cancel_calls"], grown["delete_calls"]), (1, 1))
                    else:
                        # A new downloader each time the window reaches the bound on
                        # disk (and, on a loaded machine, when the client was held up
                        # as above).
                        windows = pieces(count, WINDOW_PIECES * MiB)
                        self.assertGreaterEqual(grown["windows_started"], windows)
                        self.assertLessEqual(grown["windows_started"], windows + pieces(count, MiB) // 3)
                        self.assertEqual(grown["delete_calls"], windows, "before each new window, and at the end")
                        self.assertLessEqual(grown["bytes_written"], count + 2 * PART, "each part once")
                        self.assertLessEqual(after["peak_bytes_on_disk"], BOUND_MIB * MiB)
                    self.assertEqual(after["deleted_while_downloading"], 0)
                    self.assertTrue(eventually(lambda: mode.cached_bytes() == 0), "the cache is cleaned")

    def test_two_readers_of_one_video_get_its_bytes(self):
        # Near readers share one download; far ones take TDLib's one downloader in turns.
        for starts in ((0, 300_000), (1_000_000, 12_000_000)):
            for mode in (self.plain, self.ahead):
                with self.subTest(starts=starts, read_ahead=mode is self.ahead):
                    before = mode.stats()
                    with concurrent.futures.ThreadPoolExecutor(2) as pool:
                        results = list(pool.map(lambda start: curl(mode.url, "-H", f"Range: bytes={start}-"),
                                                starts))
                    for start, result in zip(starts, results):
                        self.assertEqual(result.status, 206)
                        self.assertTrue(result.body == self.data[start:], f"{len(result.body)} bytes from {start}")
                    self.assertTrue(eventually(lambda: mode.figure("active_downloads") == 0))
                    after = mode.stats()
                    self.assertEqual(after["deleted_while_downloading"], 0)
                    if mode is self.ahead:
                        self.assertLessEqual(after["peak_bytes_on_disk"], BOUND_MIB * MiB, "the bound holds")
                    if starts[1] - starts[0] < MiB:
                        # Telegram sends the bytes of both about once, not once per reader.
                        written = after["bytes_written"] - before.get("bytes_written", 0)
                        self.assertLess(written, self.SIZE + 4 * MiB)
                    self.assertTrue(eventually(lambda: mode.cached_bytes() == 0), "the cache is cleaned")

    def test_a_paused_reader_keeps_no_more_than_the_bound_on_disk(self):
        written = self.ahead.figure("bytes_written")
        with self.ahead.open_stream(0) as client:
            first = receive(client, MiB)
            self.assertTrue(first == self.data[:MiB])
            # The reader pauses; the window ahead of it is fetched, and then no more.
            self.assertTrue(eventually(lambda: self.ahead.figure("active_downloads") == 0))
            fetched = self.ahead.figure("bytes_written") - written
            self.assertGreater(fetched, MiB, "the window is fetched ahead of the reader")
            self.assertLessEqual(self.ahead.cached_bytes(), BOUND_MIB * MiB)
            time.sleep(0.5)
            self.assertEqual(self.ahead.figure("bytes_written") - written, fetched, "nothing past the window")
            rest = receive(client, self.SIZE - MiB)
            self.assertTrue(rest == self.data[MiB:], f"{len(rest)} bytes after the pause")
        self.assertLessEqual(self.ahead.figure("peak_bytes_on_disk"), BOUND_MIB * MiB)
        self.assertEqual(self.ahead.figure("deleted_while_downloading"), 0)

    def test_a_reader_that_goes_takes_its_window_with_it(self):
        before = self.ahead.stats()
        with self.ahead.open_stream(2 * MiB) as client:
            self.assertTrue(receive(client, MiB) == self.data[2 * MiB:3 * MiB])
        self.assertTrue(eventually(lambda: self.ahead.cached_bytes() == 0), "the file is deleted")
        self.assertTrue(eventually(lambda: self.ahead.figure("active_downloads") == 0), "the window is canceled")
        after = self.ahead.stats()
        # Once when it went, and before each new window (the socket's buffers
        # may have taken more than the reader did).
        self.assertGreaterEqual(after["delete_calls"] - before["delete_calls"], 1)
        self.assertEqual(after["cancel_calls"] - before["cancel_calls"], after["delete_calls"] - before["delete_calls"])
        self.assertEqual(after["deleted_while_downloading"], 0, "canceled before it was deleted")
        time.sleep(0.5)
        self.assertEqual(self.ahead.figure("bytes_written"), after["bytes_written"], "nothing fetched after")


    def test_a_client_gone_mid_piece_and_a_seek(self):
        """A client that goes part way into a piece takes its download with it, in either mode; a
        new Range request in the middle (a player's seek) gets its own bytes from one downloader."""
        for mode in (self.plain, self.ahead):
            with self.subTest(read_ahead=mode is self.ahead):
                before = mode.stats()
                with mode.open_stream(3 * MiB + 777) as client:
                    part_way = receive(client, 100_000)
                    self.assertTrue(part_way == self.data[3 * MiB + 777:3 * MiB + 777 + 100_000])
                self.assertTrue(eventually(lambda: mode.figure("active_downloads") == 0), "the download stops")
                self.assertTrue(eventually(lambda: mode.cached_bytes() == 0), "the file is deleted")
                # The stream's cancel and delete go to TDLib one after the other.
                self.assertTrue(eventually(lambda: mode.figure("cancel_calls") - before.get("cancel_calls", 0) ==
                                           mode.figure("delete_calls") - before.get("delete_calls", 0)))
                gone = mode.stats()
                self.assertEqual(gone["deleted_while_downloading"], 0, "canceled before it was deleted")
                time.sleep(0.3)
                self.assertEqual(mode.figure("bytes_written"), gone["bytes_written"], "nothing fetched after")

                middle = self.SIZE // 2 + 12345
                result = curl(mode.url, "-H", f"Range: bytes={middle}-{middle + 3 * MiB - 1}")
                self.assertEqual(result.status, 206)
                self.assertTrue(result.body == self.data[middle:middle + 3 * MiB])
                self.assertTrue(eventually(lambda: mode.figure("active_downloads") == 0))
                self.assertIn(mode.figure("windows_started") - gone.get("windows_started", 0), (1, 2),
                              "one downloader for the seek's range (see above), not one per piece")


class AViewerThatLeaves(unittest.TestCase):
    """A viewer that leaves while its piece is still on its way frees the
    download at once, not when the piece lands and cannot be written."""

    RTT_MS = 6000  # each part's round trip: no piece lands during a case

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="chanrelay-leaves-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        path = os.path.join(cls.folder, "film.bin")
        with open(path, "wb") as out:
            out.write(os.urandom(4 * MiB))
        cls.paced = PacedService(cls.folder, "paced", path, 4 * MiB, (), download={"part_rtt_ms": cls.RTT_MS})
        cls.addClassCleanup(cls.paced.running.stop)

    def waiting_stream(self, start):
        """A viewer whose stream waits for its first piece."""
        before = self.paced.stats()
        client = self.paced.open_stream(start)
        self.assertTrue(eventually(lambda: self.paced.figure("download_calls") > before.get("download_calls", 0)
                                   and self.paced.figure("active_downloads") == 1, 10))
        return client, before

    def test_a_viewer_that_closes_or_resets_frees_the_download_before_the_piece_lands(self):
        for how in ("close", "reset"):
            with self.subTest(how=how):
                client, before = self.waiting_stream(MiB)
                if how == "reset":
                    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                client.close()
                self.assertTrue(eventually(lambda: self.paced.figure("active_downloads") == 0,
                                           self.RTT_MS / 2000), "the download is canceled at once")
                gone = self.paced.stats()
                self.assertEqual(gone["parts_fetched"], before.get("parts_fetched", 0), "before a part landed")
                self.assertEqual(gone["cancel_calls"] - before.get("cancel_calls", 0), 1)
                self.assertEqual(gone["deleted_while_downloading"], 0, "canceled before it was deleted")

    def test_the_next_request_sent_early_is_not_taken_for_a_close(self):
        client, before = self.waiting_stream(2 * MiB)
        with client:
            client.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            time.sleep(1)
            self.assertEqual(self.paced.figure("active_downloads"), 1)
            self.assertEqual(self.paced.figure("cancel_calls"), before.get("cancel_calls", 0))


class TheOption(unittest.TestCase):
    def test_help_and_usage_errors(self):
        done = service.run(["--help"])
        self.assertEqual(done.returncode, 0)
        self.assertIn("--read-ahead", done.stdout)
        self.assertIn("MiB of a video to keep fetching ahead of its player default 0", done.stdout)
        for value in ["-1", "1.5", "8M", ""]:
            with self.subTest(value=value):
                done = service.run(["--read-ahead", value])
                self.assertEqual(done.returncode, 2)
                self.assertTrue(done.stderr.startswith("Usage: chanrelay"), done.stderr)
                self.assertIn("--read-ahead", done.stderr)


if __name__ == "__main__":
    unittest.main()
