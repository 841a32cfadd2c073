"""The opt-in search cache of the shipped binary (--cache-ttl), counted by the
Telegram searches the stand-in libtdjson receives (its stats file)."""

import concurrent.futures
import os
import shutil
import sys
import tempfile
import time
import unittest
import unittest.mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "load"))

import loadkit  # noqa: E402  (starts the binary signed in from a stored session)
import service  # noqa: E402

LINK = "https://pan.quark.cn/s/abc"
# A search of films asks Telegram twice: the page with its one post and the
# empty page that tells the search is over.
CALLS = 2
FILM = f"films$$${LINK}$$Film"
FIXTURE = {
    "me": {"first_name": loadkit.FIRST_NAME},
    "channels": {
        # Slow enough that searches sent together overlap.
        "films": {"chat_id": -1001000000301, "title": "Films", "delay_ms": 300,
                  "messages": [{"id": 3, "content": {"@type": "messageText", "text": f"名称：Film 描述：{LINK}"}}]},
        "broken": {"chat_id": -1001000000302, "title": "Broken", "delay_ms": 300, "messages": [],
                   "fail": {"on": "search", "code": 400, "message": "CHANNEL_INVALID"}},
    },
}


class CacheCase(unittest.TestCase):
    def start(self, *args, env=None):
        folder = tempfile.mkdtemp(prefix="chanrelay-cache-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        with unittest.mock.patch.dict(os.environ, env or {}):
            running = loadkit.start_service(FIXTURE, folder, stats=True, args=args)
        self.addCleanup(running.stop)
        return running

    def searches(self, running):
        """Telegram searches the stand-in received so far."""
        time.sleep(0.2)  # its stats file is rewritten just after each request
        return loadkit.stats(running)["requests"].get("searchChatMessages", 0)

    def results(self, running, target):
        status, body = running.get_json(target)
        self.assertEqual(status, 200)
        return body["results"]

    def at_once(self, running, n, target):
        with concurrent.futures.ThreadPoolExecutor(n) as pool:
            return list(pool.map(lambda _: self.results(running, target), range(n)))


class WithoutTheOption(CacheCase):
    def test_every_search_asks_telegram(self):
        running = self.start()
        for _ in range(2):
            self.assertEqual(self.results(running, "/?keyword=Film&channelUsername=films,films"), [FILM, FILM])
        self.assertEqual(self.searches(running), 4 * CALLS)
        self.assertEqual(self.at_once(running, 3, "/?keyword=Film&channelUsername=films"), [[FILM]] * 3)
        self.assertEqual(self.searches(running), 7 * CALLS)
        # --cache-ttl 0 is the same.
        zero = self.start("--cache-ttl", "0")
        for _ in range(2):
            self.assertEqual(self.results(zero, "/?keyword=Film&channelUsername=films,films"), [FILM, FILM])
        self.assertEqual(self.searches(zero), 4 * CALLS)


class WithTheCache(CacheCase):
    def test_identical_searches_sent_together_make_one_telegram_search(self):
        running = self.start("--cache-ttl", "60", env={"SPDLOG_LEVEL": "debug"})
        answers = self.at_once(running, 8, "/?keyword=Film&channelUsername=films,films")
        self.assertEqual(answers, [[FILM, FILM]] * 8)
        self.assertEqual(self.searches(running), CALLS)
        # Later ones are answered from the cache, pic applied to them.
        self.assertEqual(self.results(running, "/?keyword=Film&channelUsername=films&pic=1"),
                         [f"films$$${LINK}@3$$Film"])
        self.assertEqual(self.searches(running), CALLS)
        err = running.stderr()
        # The INFO lines are the usual ones; the cache shows at DEBUG only.
        self.assertEqual(err.count(" - INFO - 开始处理请求: channelUsernames=['films', 'films'], keyword=Film\n"), 8)
        self.assertEqual(err.count(" - INFO - 开始处理请求: channelUsernames=films, keyword=Film\n"), 17)
        requests_info = [line for line in err.splitlines()
                         if " - INFO - " in line and " - INFO - Telegram connection: " not in line]
        self.assertEqual(len(requests_info), 8 + 1 + 17, err)
        self.assertEqual(err.count(" - DEBUG - search cache miss: channelUsername=films, keyword=Film, count=4\n"), 1)
        self.assertEqual(err.count(" - DEBUG - search cache joins the search under way: channelUsername=films"), 15)
        self.assertEqual(err.count(" - DEBUG - search cache hit: channelUsername=films, keyword=Film, count=4\n"), 1)

    def test_keys_failures_and_the_quiet_log(self):
        running = self.start("--cache-ttl", "60")
        steps = [  # target, the Telegram calls it makes (broken fails at its first)
            ("/?keyword=Film&channelUsername=films", CALLS),
            ("/?keyword=Film&channelUsername=films&count=4", 0),
            ("/?keyword=Film&channelUsername=films&count=5", CALLS),
            ("/?keyword=Film%20&channelUsername=films", CALLS),
            ("/?keyword=Film&channelUsername=Films", CALLS),
            ("/?keyword=Film&channelUsername=%40films", CALLS),
            ("/?keyword=Film&channelUsername=Films&pic=1", 0),
            ("/?keyword=Film&channelUsername=broken", 1),
            ("/?keyword=Film&channelUsername=broken", 1),
        ]
        for target, calls in steps:
            with self.subTest(target=target):
                before = self.searches(running)
                self.results(running, target)
                self.assertEqual(self.searches(running) - before, calls)
        # Failures reach every search waiting for them and are not kept.
        self.assertEqual(self.at_once(running, 4, "/?keyword=Film&channelUsername=broken"), [[""]] * 4)
        self.assertEqual(running.stderr().count(" - ERROR - 获取消息时出错: "), 6)
        self.assertEqual(self.searches(running), 5 * CALLS + 3)
        self.assertNotIn(" - DEBUG - ", running.stderr())

    def test_entries_expire_after_the_ttl(self):
        running = self.start("--cache-ttl", "1")
        target = "/?keyword=Film&channelUsername=films"
        self.assertEqual(self.results(running, target), [FILM])
        self.assertEqual(self.results(running, target), [FILM])
        self.assertEqual(self.searches(running), CALLS)
        time.sleep(1.2)
        self.assertEqual(self.results(running, target), [FILM])
        self.assertEqual(self.searches(running), 2 * CALLS)


class TheOption(unittest.TestCase):
    def test_help_and_usage_errors(self):
        done = service.run(["--help"])
        self.assertEqual(done.returncode, 0)
        self.assertIn("--cache-ttl", done.stdout)
        self.assertIn("seconds to cache search results default 0 (no cache)", done.stdout)
        for value in ["-1", "1.5", "soon", ""]:
            with self.subTest(value=value):
                done = service.run(["--cache-ttl", value])
                self.assertEqual(done.returncode, 2)
                self.assertTrue(done.stderr.startswith("Usage: chanrelay"), done.stderr)
                self.assertIn("--cache-ttl", done.stderr)


if __name__ == "__main__":
    unittest.main()
