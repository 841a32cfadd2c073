"""What one search request may cost, through the shipped binary against the
stand-in: the posts asked for per channel, the channels named, the places at
Telegram its leftovers keep, and the resolves that names never seen before
spend. Each bound is read off the stand-in's counts (fakeGetStats)."""

import os
import random
import string
import sys
import time
import unittest

import requests

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "load"))

import loadkit  # noqa: E402  (starts the binary signed in from a stored session)


def text(post_id, body):
    return {"id": post_id, "date": 1765000000 + post_id,
            "content": {"@type": "messageText", "text": {"@type": "formattedText", "text": body, "entities": []}}}


# 250 matching posts: without a bound a large count pages through all of them.
MANY = [text(n, f"Film {n} https://pan.quark.cn/s/many{n:04d}") for n in range(1, 251)]
SLOW = [f"slow{k:02d}" for k in range(12)]
FIXTURE = {
    "me": {"first_name": loadkit.FIRST_NAME},
    "channels": dict(
        {"films": {"chat_id": -1001000000501, "title": "Films", "messages": MANY},
         "quick": {"chat_id": -1001000000502, "title": "Quick",
                   "messages": [text(1, "Film https://pan.quark.cn/s/quick1")]}},
        **{name: {"chat_id": -1001000000600 - k, "title": name, "delay_ms": 1500,
                  "messages": [text(1, f"Film https://pan.quark.cn/s/{name}")]}
           for k, name in enumerate(SLOW)}),
}


class Case(loadkit.ServiceTest):
    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def searches(self, channel):
        return loadkit.stats(self.running)["channels"].get(channel, {}).get("search", 0)


class CountAndChannels(Case):
    @classmethod
    def setUpClass(cls):
        cls.start(FIXTURE, "chanrelay-bounds-", stats=True, args=("--max-channels", "5"))

    def test_a_huge_count_asks_for_100_posts(self):
        for count in ("1000000", "99999999999999999999"):
            with self.subTest(count=count):
                before = self.searches("films")
                answer = requests.get(self.url("/"), params={"keyword": "Film", "channelUsername": "films",
                                                             "count": count}, timeout=30)
                self.assertEqual(answer.status_code, 200)
                (result,) = answer.json()["results"]
                self.assertEqual(result.count("##") + 1, 100)
                # 100 posts at TDLib's 20 a page: 5 searchChatMessages, not 13.
                self.assertEqual(self.searches("films") - before, 5)

    def test_more_channels_than_the_bound_are_refused_on_both_routes(self):
        message = "频道太多：一次最多 5 个 (too many channels: 6 named, at most 5 a request)"
        # GET / counts its items as received: a repeat is an item.
        answer = requests.get(self.url("/"), params={"keyword": "Film", "channelUsername": "quick," * 5 + "quick"},
                              timeout=30)
        self.assertEqual((answer.status_code, answer.json()), (400, {"error": message}))
        answer = requests.get(self.url("/"), params={"keyword": "Film", "channelUsername": ",".join(["quick"] * 5)},
                              timeout=30)
        self.assertEqual((answer.status_code, len(answer.json()["results"])), (200, 5))
        # /api/search counts channels: the one channel written six ways is one.
        names = ["quick", "@quick", "QUICK", "t.me/quick", "https://t.me/quick", "https://t.me/s/quick"]
        answer = requests.post(self.url("/api/search"), json={"kw": "Film", "channels": names}, timeout=30)
        self.assertEqual(answer.status_code, 200, answer.text)
        answer = requests.post(self.url("/api/search"), json={"kw": "Film", "channels": SLOW[:6]}, timeout=30)
        self.assertEqual((answer.status_code, answer.json()), (400, {"code": 400, "message": message}))
        for name in SLOW[:6]:
            self.assertEqual(self.searches(name), 0)


class Leftovers(Case):
    @classmethod
    def setUpClass(cls):
        cls.start(FIXTURE, "chanrelay-leftovers-", stats=True,
                  args=("--search-concurrency", "2", "--search-budget", "0"))

    def test_one_requests_leftovers_do_not_delay_the_next(self):
        answer = requests.get(self.url("/api/search"), params={"kw": "Film", "channels": ",".join(SLOW)}, timeout=30)
        self.assertEqual(answer.json()["data"]["pending_channels"], len(SLOW))
        # Twelve slow searches go on with two places; the next request's one
        # channel is searched before they are all done, not after.
        answer = requests.get(self.url("/"), params={"keyword": "Film", "channelUsername": "quick"}, timeout=60)
        self.assertEqual(answer.status_code, 200)
        self.assertIn("quick1", answer.json()["results"][0])
        searched = sum(self.searches(name) for name in SLOW)
        self.assertLess(searched, len(SLOW) // 2, "the next request waited behind the leftovers")
        self.assertTrue(loadkit.wait_until(lambda: sum(self.searches(name) for name in SLOW) == len(SLOW), 30))


class NewNames(Case):
    BOUND = 10

    @classmethod
    def setUpClass(cls):
        fixture = dict(FIXTURE, flood_limits=[{"method": "searchPublicChat", "requests": 20, "per_seconds": 60,
                                               "wait_seconds": 300}])
        cls.start(fixture, "chanrelay-names-", stats=True, args=("--new-names-per-minute", str(cls.BOUND)))

    def test_random_names_do_not_reach_telegrams_resolve_limit(self):
        def get(names):
            return requests.get(self.url("/"), params={"keyword": "Film", "channelUsername": ",".join(names)},
                                timeout=30)

        self.assertEqual(get(["quick"]).status_code, 200)
        rng = random.Random(7)
        made_up = ["x" + "".join(rng.choice(string.ascii_lowercase) for _ in range(9)) for _ in range(60)]
        statuses = [get(made_up[k:k + 3]).status_code for k in range(0, len(made_up), 3)]
        # 1 + 3 × 3 = 10 names admitted, then refused until the minute is over.
        self.assertEqual(statuses, [200] * 3 + [429] * 17)
        refused = get(made_up[-3:])
        self.assertEqual(refused.status_code, 429)
        self.assertIn("at most 10 a minute", refused.json()["error"])
        self.assertTrue(1 <= int(refused.headers["Retry-After"]) <= 60)
        # The names Telegram called unknown are not asked for again.
        self.assertEqual(get(made_up[:9]).json()["results"], [""] * 9)
        stats = loadkit.stats(self.running)
        self.assertEqual(stats["unknown_resolves"], 9)
        account = stats["accounts"][0]
        self.assertEqual(account["queries"]["searchPublicChat"], 10)
        self.assertEqual(account["flood_waits"].get("searchPublicChat", 0), 0)
        # The real channel is still searched.
        self.assertIn("quick1", get(["quick"]).json()["results"][0])
        # /api/search is bounded alike; its refusal is JSON of its own kind.
        answer = requests.get(self.url("/api/search"), params={"kw": "Film", "channels": "films,yfreshname"},
                              timeout=30)
        self.assertEqual(answer.status_code, 429)
        self.assertEqual(answer.json()["code"], 429)
        self.assertIn("Retry-After", answer.headers)


if __name__ == "__main__":
    unittest.main()
