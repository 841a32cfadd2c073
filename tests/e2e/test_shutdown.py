"""Stopping the shipped binary with SIGINT or SIGTERM."""

import glob
import os
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "load"))

import loadkit  # noqa: E402  (starts the binary signed in from a stored session)
from test_media import video_message  # noqa: E402

VIDEO = 21

FIXTURE = {
    "me": {"first_name": loadkit.FIRST_NAME},
    "channels": {
        "slow": {"chat_id": -1001000000077, "title": "Slow", "delay_ms": 1500,
                 "messages": [{"id": 3, "content": {"@type": "messageText",
                                                  "text": "名称：Film 描述：https://pan.quark.cn/s/abc"}}]},
        "stuck": {"chat_id": -1001000000078, "title": "Stuck", "delay_ms": 20000, "messages": []},
        "films": {"chat_id": -1001000000079, "title": "Films",
                  "messages": [video_message(1, VIDEO, 4 << 20)]},
    },
    # Its parts take far longer than a stop waits for running answers.
    "files": {str(VIDEO): {"size": 4 << 20, "seed": 5, "part_delay_ms": 60000}},
}

# The record of a signal that cuts a stop short.
SECOND_SIGNAL = ("WARNING - signal {number} while stopping: ending at once with status {status}, without "
                 "waiting any longer for running answers or for TDLib to close its Telegram clients")


class Shutdown(unittest.TestCase):
    def start(self):
        folder = tempfile.mkdtemp(prefix="chanrelay-stop-")
        running = loadkit.start_service(FIXTURE, folder)
        self.addCleanup(running.stop)
        return running

    def private_directories(self, running):
        return glob.glob(os.path.join(running.cache, "chanrelay-tdlib-*"))

    def test_a_signal_ends_with_status_zero_and_removes_private_directories(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number.name):
                running = self.start()
                self.assertTrue(self.private_directories(running))
                running.process.send_signal(number)
                self.assertEqual(running.process.wait(timeout=10), 0)
                self.assertEqual(self.private_directories(running), [])

    def test_a_running_answer_finishes_before_the_process_ends(self):
        running = self.start()
        answers = []
        request = threading.Thread(target=lambda: answers.append(
            running.get_json("/?keyword=Film&channelUsername=slow")))
        request.start()
        time.sleep(0.5)
        running.process.send_signal(signal.SIGTERM)
        request.join(timeout=10)
        self.assertEqual(answers, [(200, {"results": ["slow$$$https://pan.quark.cn/s/abc$$Film"]})])
        self.assertEqual(running.process.wait(timeout=10), 0)

    def test_a_stop_while_streams_wait_for_bytes_ends_cleanly(self):
        # Two viewers of one file: one waits for its window's bytes, the
        # other for its turn at the file. The stop ends the loop with both
        # still waiting, and whatever their waits leave behind must be sound.
        folder = tempfile.mkdtemp(prefix="chanrelay-stop-")
        running = loadkit.start_service(FIXTURE, folder, stats=True)
        self.addCleanup(running.stop)
        viewers = []
        for start in (0, 3 << 20):
            viewer = socket.create_connection(("127.0.0.1", running.port), timeout=10)
            self.addCleanup(viewer.close)
            viewer.sendall(f"GET /video?channelUsername=films&id=1 HTTP/1.1\r\nHost: x\r\n"
                           f"Range: bytes={start}-\r\n\r\n".encode())
            viewers.append(viewer)
        for viewer in viewers:
            self.assertTrue(viewer.recv(12).startswith(b"HTTP/1.1 206"))
        downloads = lambda: loadkit.stats(running)["files"].get(str(VIDEO), {}).get("download_calls", 0)  # noqa: E731
        self.assertGreaterEqual(loadkit.wait_until(lambda: downloads() >= 1, 10), 1)
        time.sleep(0.5)  # the second viewer is at its wait too
        running.process.send_signal(signal.SIGTERM)
        self.assertEqual(running.process.wait(timeout=30), 0, running.stderr()[-3000:])
        loadkit.assert_no_crash_report(self, running)

    def test_a_second_signal_ends_the_process_at_once(self):
        running = self.start()
        def wait_for_the_stuck_answer():
            try:
                running.get("/?keyword=x&channelUsername=stuck")
            except OSError:
                pass  # the process is gone before it answers

        threading.Thread(target=wait_for_the_stuck_answer, daemon=True).start()
        time.sleep(0.5)
        running.process.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        self.assertIsNone(running.process.poll())  # waiting for the stuck answer
        running.process.send_signal(signal.SIGTERM)
        self.assertEqual(running.process.wait(timeout=2), 128 + signal.SIGTERM)
        self.assertIn(SECOND_SIGNAL.format(number=15, status=143), running.stderr())

    def test_a_stop_waits_for_a_slow_close_of_tdlib_and_ends_cleanly(self):
        folder = tempfile.mkdtemp(prefix="chanrelay-stop-")
        running = loadkit.start_service(dict(FIXTURE, close_ms=7000), folder)
        self.addCleanup(running.stop)
        running.process.send_signal(signal.SIGTERM)
        time.sleep(5.5)
        # Still there past the few seconds a stop used to give TDLib: it is
        # closing, and nothing may tear down beneath it.
        self.assertIsNone(running.process.poll())
        self.assertTrue(self.private_directories(running))
        self.assertEqual(running.process.wait(timeout=60), 0)
        log = running.stderr()
        self.assertIn("INFO - stopping on signal 15", log)
        self.assertIn("INFO - waiting up to 60 s for TDLib to close 1 Telegram client(s)", log)
        self.assertNotIn("did not close", log)
        self.assertNotIn("TDLib:", log)  # no fatal line of TDLib's
        self.assertEqual(self.private_directories(running), [])

    def test_a_second_signal_while_tdlib_closes_ends_the_process_at_once(self):
        for first, second in ((signal.SIGTERM, signal.SIGTERM), (signal.SIGTERM, signal.SIGINT),
                              (signal.SIGINT, signal.SIGTERM)):
            with self.subTest(first=first.name, second=second.name):
                folder = tempfile.mkdtemp(prefix="chanrelay-stop-")
                running = loadkit.start_service(dict(FIXTURE, close_ms=30000), folder)
                self.addCleanup(running.stop)
                running.process.send_signal(first)
                deadline = time.time() + 10
                while "waiting up to 60 s for TDLib to close" not in running.stderr() and time.time() < deadline:
                    time.sleep(0.05)
                self.assertIn("INFO - waiting up to 60 s for TDLib to close 1 Telegram client(s)", running.stderr())
                self.assertIsNone(running.process.poll())  # TDLib is closing
                running.process.send_signal(second)
                self.assertEqual(running.process.wait(timeout=5), 128 + second)
                log = running.stderr()
                self.assertIn(SECOND_SIGNAL.format(number=int(second), status=128 + second), log)
                self.assertNotIn("TDLib:", log)  # no fatal line of TDLib's
                # The at_quick_exit clean-up still ran.
                self.assertEqual(self.private_directories(running), [])


if __name__ == "__main__":
    unittest.main()
