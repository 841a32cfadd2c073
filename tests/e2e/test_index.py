"""The post index (--index) of the shipped binary against the stand-in: what
start-up accepts at PATH, and searches answered from the index once a
channel is read into it."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

import requests

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "load"))

import loadkit  # noqa: E402  (starts the binary signed in from a stored session)
import service  # noqa: E402

QUARK = "https://pan.quark.cn/s/3a1f9c2b7d8e"


def text(post_id, body, date=1700000000):
    return {"id": post_id, "date": date + post_id,
            "content": {"@type": "messageText", "text": {"@type": "formattedText", "text": body, "entities": []}}}


def channel_health(running, name):
    _, health = running.get_json("/health")
    for channel in health["index"]["channels"]:
        if channel["channel"] == name:
            return channel
    return None


def wait_complete(test, running, name, timeout=30):
    done = loadkit.wait_until(lambda: (channel_health(running, name) or {}).get("complete"), timeout)
    test.assertTrue(done, f"{name} was not read to its first post: {channel_health(running, name)}\n"
                          f"{running.stdout()[-2000:]}")
    return channel_health(running, name)


def search(running, channel, keyword):
    """GET / for one channel: its result text."""
    query = urllib.parse.urlencode({"channelUsername": channel, "keyword": keyword})
    status, body = running.get_json(f"/?{query}")
    assert status == 200, body
    return body["results"][0]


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


class IndexedSearch(unittest.TestCase):
    """Telegram's word search (the stand-in's "words"), a channel read into the index."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="chanrelay-index-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.path = os.path.join(self.folder, "posts.index")

    def start(self, fixture, *args):
        running = loadkit.start_service(fixture, self.folder, stats=True,
                                        args=("--index", self.path, "--channels", "films", *args))
        self.addCleanup(running.stop)
        return running

    def test_a_post_the_word_search_misses_is_found_in_the_index(self):
        posts = [text(1, "名称：测试中文电影 描述：好片 " + QUARK)]
        fixture = {"me": {"first_name": loadkit.FIRST_NAME}, "search_match": "words",
                   "channels": {"films": {"chat_id": -1001000000501, "title": "Films", "messages": posts},
                                "unindexed": {"chat_id": -1001000000502, "title": "U", "messages": posts}}}
        running = self.start(fixture)
        wait_complete(self, running, "films")
        searches_before = loadkit.stats(running)["accounts"][0]["queries"].get("searchChatMessages", 0)
        self.assertIn(QUARK, search(running, "films", "中文"))
        self.assertIn(QUARK, search(running, "films", "電影"))  # Traditional finds Simplified
        # The same post in a channel not indexed: Telegram's word search finds nothing.
        self.assertNotIn(QUARK, search(running, "unindexed", "中文"))
        searches = loadkit.stats(running)["accounts"][0]["queries"].get("searchChatMessages", 0)
        self.assertEqual(searches - searches_before, 1, "only the unindexed channel was searched at Telegram")
        _, _, metrics = running.get("/metrics")
        figures = dict(line.rsplit(" ", 1) for line in metrics.decode().splitlines() if line.startswith("chanrelay_index"))
        self.assertEqual(float(figures['chanrelay_index_searches_total{source="index"}']), 2)
        self.assertEqual(float(figures['chanrelay_index_searches_total{source="live"}']), 1)
        self.assertEqual(float(figures["chanrelay_index_posts"]), 1)
        self.assertGreater(float(figures["chanrelay_index_bytes"]), 0)
        self.assertGreaterEqual(float(figures['chanrelay_index_sync_calls_total{method="history"}']), 2)

    def test_backfill_reads_every_post_once_and_a_restart_resumes_without_reading_again(self):
        fixture = {"me": {"first_name": loadkit.FIRST_NAME},
                   "channels": {"films": {"chat_id": -1001000000503, "title": "Films",
                                          "generate": {"posts": 450, "seed": 3}}}}
        running = self.start(fixture)
        first = wait_complete(self, running, "films")
        self.assertEqual(first["posts"], 450)
        self.assertEqual((first["oldest_id"], first["newest_id"]), (1, 450))
        self.assertIn("index: films: read to its first post, 450 posts", running.stdout() + running.stderr())
        first_reads = loadkit.stats(running)["channels"]["films"]["history"]
        running.stop()
        os.remove(running.stats_path)
        running = self.start(fixture)

        def reads():
            return loadkit.stats(running)["channels"].get("films", {}).get("history", 0)
        # Read to the end already: only the newest page is read again (and
        # what TDLib preloads by itself after it).
        self.assertTrue(loadkit.wait_until(lambda: reads() >= 1, 10))
        time.sleep(1)
        self.assertEqual(channel_health(running, "films")["posts"], 450)
        self.assertLessEqual(reads(), 3)
        self.assertGreaterEqual(first_reads, 5)

    def test_kill_during_backfill_leaves_an_index_the_next_start_completes(self):
        fixture = {"me": {"first_name": loadkit.FIRST_NAME},
                   "channels": {"films": {"chat_id": -1001000000504, "title": "Films", "delay_ms": 30,
                                          "generate": {"posts": 3000, "seed": 5}}}}
        running = self.start(fixture)
        self.assertTrue(loadkit.wait_until(lambda: (channel_health(running, "films") or {}).get("posts", 0) > 300,
                                           30))
        running.process.kill()
        running.process.wait()
        running.stop()
        running = self.start(fixture)
        done = wait_complete(self, running, "films", timeout=60)
        self.assertEqual(done["posts"], 3000)
        self.assertEqual((done["oldest_id"], done["newest_id"]), (1, 3000))

    def test_new_posts_edits_and_deletions_reach_searches(self):
        fixture = {"me": {"first_name": loadkit.FIRST_NAME},
                   "channels": {"films": {"chat_id": -1001000000505, "title": "Films", "messages": [
                       text(1, "名称：旧片 描述：" + QUARK), text(2, "名称：将改 描述：" + QUARK),
                       text(3, "名称：将删 描述：" + QUARK)],
                       "later": [{"after_ms": 1500, "add": text(4, "名称：新片星际 描述：" + QUARK)},
                                 {"after_ms": 1500, "edit": {"id": 2, "text": "名称：改好了 描述：" + QUARK}},
                                 {"after_ms": 1500, "delete": [3]}]}}}
        running = self.start(fixture, "--index-join")
        wait_complete(self, running, "films")
        self.assertIn(QUARK, search(running, "films", "将删"))
        self.assertTrue(loadkit.wait_until(lambda: QUARK in search(running, "films", "星际"), 10),
                        "the new post was not found")
        self.assertTrue(loadkit.wait_until(lambda: QUARK in search(running, "films", "改好"), 5))
        self.assertNotIn(QUARK, search(running, "films", "将改"))
        self.assertTrue(loadkit.wait_until(lambda: QUARK not in search(running, "films", "将删"), 5))

    def test_a_refreshed_search_merges_telegrams_posts_with_the_index_by_post(self):
        def post(post_id, body, link):
            return text(post_id, f"名称：{body} 描述：{link}")
        links = {k: f"https://pan.quark.cn/s/{k}a1f9c2b7d8e" for k in "abcd"}
        # Post 1 is only a substring match (Telegram's word search misses it); post 2 a word match;
        # later Telegram gets post 3 and a new link in post 2, which the opened channel's TDLib hears
        # of only at the next difference, a minute on.
        fixture = {"me": {"first_name": loadkit.FIRST_NAME}, "search_match": "words",
                   "difference_interval_ms": 60000,
                   "channels": {"films": {"chat_id": -1001000000506, "title": "Films", "messages": [
                       post(1, "测试中文电影", links["a"]), post(2, "中文 字幕", links["b"])],
                       "later": [{"after_ms": 3000, "add": post(3, "中文 新片", links["c"])},
                                 {"after_ms": 3000, "edit": {"id": 2, "text": f"名称：中文 字幕 描述：{links['d']}"}}]}}}
        running = self.start(fixture)
        wait_complete(self, running, "films")

        def api(refresh, count=10):
            answer = requests.get(f"http://127.0.0.1:{running.port}/api/search", timeout=30, params={
                "kw": "中文", "channels": "films", "count": count, "res": "results", "refresh": refresh})
            self.assertEqual(answer.status_code, 200, answer.text)
            return [(int(r["message_id"]), r["links"][0]["url"]) for r in answer.json()["data"]["results"]]

        def searches():
            return loadkit.stats(running)["accounts"][0]["queries"].get("searchChatMessages", 0)

        self.assertTrue(loadkit.wait_until(lambda: (3, links["c"]) in api("true"), 15),
                        "Telegram's new post never came into a refreshed search")
        # The index has not heard of the changes: the merge, not the index, brings them.
        self.assertEqual(channel_health(running, "films")["newest_id"], 2, "the index read the new post already")
        before = searches()
        self.assertEqual(api("false"), [(2, links["b"]), (1, links["a"])])
        self.assertEqual(searches(), before, "a search of a complete channel asked Telegram")
        # Each post once; a post in both has Telegram's (fresher) text, and so its edit time, which
        # orders the answer; the newest `count` posts kept.
        for count, expected in ((10, [(2, links["d"]), (3, links["c"]), (1, links["a"])]),
                                (2, [(2, links["d"]), (3, links["c"])])):
            self.assertEqual(api("true", count), expected)
            self.assertGreater(searches(), before, "a refreshed search did not ask Telegram")
            before = searches()


class IndexUnderTelegramsLimits(unittest.TestCase):
    """Sync meeting Telegram's limits and a full disk: the users' searches go on."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="chanrelay-index-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.path = os.path.join(self.folder, "posts.index")

    def test_a_flood_wait_on_history_never_holds_up_a_users_search(self):
        fixture = {"me": {"first_name": loadkit.FIRST_NAME},
                   # Past TDLib's 60 s: answered 429 at once, the history method closed.
                   "flood_limits": [{"method": "getChatHistory", "requests": 3, "per_seconds": 30,
                                     "wait_seconds": 600}],
                   "channels": {"films": {"chat_id": -1001000000511, "title": "Films",
                                          "generate": {"posts": 2000, "seed": 9}},
                                "news": {"chat_id": -1001000000512, "title": "News",
                                         "messages": [text(1, "名称：今日 描述：" + QUARK)]}}}
        running = loadkit.start_service(fixture, self.folder, stats=True,
                                        args=("--index", self.path, "--channels", "films"))
        self.addCleanup(running.stop)

        def history_wait():
            _, health = running.get_json("/health")
            return health["flood_wait_seconds"]
        self.assertTrue(loadkit.wait_until(history_wait, 20), "the backfill met no flood wait")
        self.assertFalse(channel_health(running, "films")["complete"])
        started = time.monotonic()
        self.assertIn(QUARK, search(running, "news", "今日"))
        self.assertLess(time.monotonic() - started, 3)
        # The half-read channel is searched at Telegram for what it lacks.
        self.assertIn("https://", search(running, "films", "链接"))

    def test_past_the_join_limit_channels_are_opened_and_their_new_posts_still_found(self):
        later = [{"after_ms": 2500, "add": text(9, "名称：新片沙丘 描述：" + QUARK)}]
        fixture = {"me": {"first_name": loadkit.FIRST_NAME}, "channels_limit": 1, "difference_interval_ms": 1000,
                   "channels": {name: {"chat_id": chat, "title": name, "later": later,
                                       "messages": [text(1, "名称：旧片 描述：" + QUARK)]}
                                for name, chat in (("films", -1001000000513), ("shows", -1001000000514))}}
        running = loadkit.start_service(fixture, self.folder, stats=True,
                                        args=("--index", self.path, "--channels", "films,shows", "--index-join"))
        self.addCleanup(running.stop)
        for name in ("films", "shows"):
            wait_complete(self, running, name)
        for name in ("films", "shows"):
            self.assertTrue(loadkit.wait_until(lambda: QUARK in search(running, name, "沙丘"), 10), name)
        self.assertIn("may join no more channels", running.stdout() + running.stderr())

    def test_a_full_disk_stops_the_sync_with_one_error_and_searches_go_on(self):
        disk = os.path.join(self.folder, "disk")
        os.makedirs(disk)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", disk],
                          capture_output=True).returncode != 0:
            self.skipTest("no small file system can be mounted here")
        self.addCleanup(subprocess.run, ["umount", "-l", disk])
        fixture = {"me": {"first_name": loadkit.FIRST_NAME},
                   "channels": {"films": {"chat_id": -1001000000515, "title": "Films",
                                          "generate": {"posts": 3000, "seed": 11}}}}
        running = loadkit.start_service(fixture, self.folder,
                                        args=("--index", os.path.join(disk, "posts.index"), "--channels", "films"))
        self.addCleanup(running.stop)

        def writable():
            _, health = running.get_json("/health")
            return health["index"]["writable"]
        self.assertTrue(loadkit.wait_until(lambda: not writable(), 30), "the disk never filled")
        log = running.stdout() + running.stderr()
        self.assertEqual(log.count("cannot be written"), 1, log[-2000:])
        # Searches go on: the channel is read in part, the rest asked of Telegram.
        self.assertIn("https://", search(running, "films", "链接"))
        loadkit.assert_alive(self, running)


if __name__ == "__main__":
    unittest.main()
