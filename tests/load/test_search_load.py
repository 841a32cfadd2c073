"""GET / and GET /login under load, and channels whose Telegram calls are slow,
failing or never answered.

wrk holds 256 connections open against GET / with ten channels and against
GET /login; every answer must be status 200 with exactly the body a quiet
request gave. Then a search whose channels are partly slow, partly failing
under the same load, and many searches at once that include a channel whose
calls are held: in the short form TDLib answers them late (as it does while
it waits out a flood wait), in the long form never, and the client's safety
limit (5 minutes) must free each of them with that channel's result empty;
either way other requests go on being served meanwhile. After each: the process is alive and its descriptors are back
to their idle count.

Resident memory after the search load is checked by test_search_memory.py;
here it is printed.
"""

import concurrent.futures
import json
import os
import time
import unittest
import urllib.parse

import loadkit
from loadkit import pick

CHANNELS = [f"chan{i:02d}" for i in range(10)]
KEYWORD = "movie"
COUNT = 10
SLOW_MS = 150
NEVER_MS = 24 * 3600 * 1000  # a day: stands for a Telegram that never answers
CALL_LIMIT_S = 300            # the TDLib client's safety limit per call
# How long the held channel's calls go unanswered: late, or (long form) never.
HELD_S = pick(12, CALL_LIMIT_S)
# A search of it waits for its resolution and then its search, each held; in
# the long form the resolution is freed by the limit.
HELD_SEARCH_S = pick(2 * HELD_S, CALL_LIMIT_S)
CONNECTIONS = 256


def link_message(post_id, channel_index, n):
    text = f"{KEYWORD} {n} 资源 https://pan.quark.cn/s/{channel_index:02d}{n:04d}abcdef 提取码 {n:04d}"
    return {"id": post_id, "content": {"@type": "messageText", "text": text}}


def channel(index, chat_id, messages=30, **extra):
    result = {"chat_id": chat_id, "title": f"Channel {index}",
              "messages": [link_message(i + 1, index, i) for i in range(messages)]}
    result.update(extra)
    return result


def fixture():
    channels = {name: channel(i, -1001000000100 - i) for i, name in enumerate(CHANNELS)}
    channels["slow1"] = channel(20, -1001000000200, delay_ms=SLOW_MS)
    channels["slow2"] = channel(21, -1001000000201, delay_ms=SLOW_MS)
    channels["badresolve"] = channel(22, -1001000000202, fail={"on": "resolve", "code": 400,
                                                               "message": "CHANNEL_INVALID"})
    channels["badsearch"] = channel(23, -1001000000203, fail={"on": "search", "code": 400,
                                                              "message": "CHANNEL_INVALID"})
    channels["never"] = channel(24, -1001000000204, delay_ms=pick(HELD_S * 1000, NEVER_MS))
    return {"me": {"first_name": loadkit.FIRST_NAME}, "channels": channels}


def search_target(channels):
    query = urllib.parse.urlencode({"keyword": KEYWORD, "channelUsername": ",".join(channels), "count": COUNT})
    return "/?" + query


def entries(result):
    return result.split("$$$", 1)[1].split("##")


@unittest.skipUnless(loadkit.have_wrk(), "wrk is not installed")
class SearchUnderLoad(loadkit.ServiceTest):
    @classmethod
    def setUpClass(cls):
        cls.start(fixture(), "chanrelay-load-search-")
        # Warm up: channels resolved and cached, every route answered once.
        cls.reference = {}
        for name in CHANNELS + ["slow1", "slow2"]:
            answer = loadkit.fetch(cls.port, search_target([name]))
            cls.reference[name] = json.loads(answer.body)["results"][0]
        loadkit.fetch(cls.port, "/login")
        time.sleep(1)
        cls.idle_rss = loadkit.rss_kib(cls.running.pid)
        cls.idle_fds = loadkit.fd_count(cls.running.pid)
        loadkit.figure("search idle", rss_mib=loadkit.mib(cls.idle_rss), fds=cls.idle_fds)

    def expected_body_file(self, answer):
        path = os.path.join(self.folder, f"expected-{time.time_ns()}.txt")
        with open(path, "wb") as out:
            out.write(answer.body)
        return path

    def load(self, scenario, target, expected, connections=CONNECTIONS, check_rss=False):
        """wrk at target for the scenario's time; every answer must be expected.
        Resident memory is printed; test_search_memory.py checks it for GET /."""
        idle_rss = loadkit.rss_kib(self.running.pid)  # idle, just before this load
        sampler = loadkit.Sampler(self.running.pid)
        prober = loadkit.Prober(self.port)
        cpu_before = loadkit.cpu_seconds(self.running.pid)
        result = loadkit.run_wrk(f"http://{loadkit.HOST}:{self.port}{target}", self.expected_body_file(expected),
                                 connections=connections, seconds=pick(6, 60))
        cpu = loadkit.cpu_seconds(self.running.pid) - cpu_before
        prober.stop()
        sampler.stop()
        errors = result["errors"]
        latency = result["latency_ms"]
        loadkit.figure(scenario, connections=connections, requests=result["requests"],
                       rps=round(result["requests"] / result["duration_s"]),
                       errors=sum(errors.values()), non_200=sum(n for s, n in result["statuses"].items()
                                                                 if s != "200"),
                       mismatched=result["mismatched"], p50_ms=latency["p50"], p90_ms=latency["p90"],
                       p99_ms=latency["p99"], max_ms=latency["max"], cpu_s=round(cpu, 2), **prober.figures())
        loadkit.assert_alive(self, self.running)
        self.assertEqual(prober.problems, [])
        self.assertGreater(result["requests"], 0, result["wrk_output"])
        self.assertEqual(errors, {"connect": 0, "read": 0, "write": 0, "status": 0, "timeout": 0},
                         result["wrk_output"])
        self.assertEqual(result["mismatched"], 0, f"first unexpected answer: {result['sample']}")
        self.assertEqual(set(result["statuses"]), {"200"})
        loadkit.settle_and_measure(self, self.running, self.idle_fds, idle_rss, scenario, sampler,
                                   check_rss=check_rss)
        return result

    def test_search_of_ten_channels(self):
        expected = loadkit.fetch(self.port, search_target(CHANNELS))
        self.assertEqual(expected.status, 200)
        self.assertEqual(expected.header("content-type"), "application/json")
        results = json.loads(expected.body)["results"]
        self.assertEqual(len(results), 10)
        for name, result in zip(CHANNELS, results):
            self.assertTrue(result.startswith(f"{name}$$$"), result)
            self.assertEqual(len(entries(result)), COUNT, result)
            self.assertEqual(result, self.reference[name])
        self.load("GET / ten channels", search_target(CHANNELS), expected)

    def test_login(self):
        expected = loadkit.fetch(self.port, "/login")
        self.assertEqual((expected.status, expected.body.decode()), (200, "已登录"))
        self.load("GET /login", "/login", expected, check_rss=True)

    def test_slow_and_failing_channels(self):
        names = ["chan00", "slow1", "badresolve", "chan01", "badsearch", "missing", "slow2"]
        errors_before = self.running.stderr().count("ERROR - ")
        expected = loadkit.fetch(self.port, search_target(names))
        self.assertEqual(expected.status, 200)
        results = json.loads(expected.body)["results"]
        self.assertEqual(results, [self.reference["chan00"], self.reference["slow1"], "", self.reference["chan01"],
                                   "", "", self.reference["slow2"]])
        self.assertTrue(all(self.reference[n] for n in ("chan00", "chan01", "slow1", "slow2")))
        # Each failing channel is logged as an error and leaves the others alone.
        self.assertEqual(self.running.stderr().count("ERROR - ") - errors_before, 3)
        result = self.load("GET / slow and failing channels", search_target(names), expected, connections=200)
        # Every slow search waits for its channel, so no answer came sooner.
        self.assertGreaterEqual(result["latency_ms"]["p50"], SLOW_MS * 0.9)

    def test_calls_that_never_answer(self):
        hanging = pick(20, 100)
        names = ["chan00", "never", "chan01"]
        errors_before = self.running.stderr().count("ERROR - ")
        idle_rss = loadkit.rss_kib(self.running.pid)
        sampler = loadkit.Sampler(self.running.pid)
        started = time.time()

        def hang():
            answer = loadkit.fetch(self.port, search_target(names), timeout=HELD_SEARCH_S * 3)
            return answer, time.time() - started

        with concurrent.futures.ThreadPoolExecutor(hanging) as pool:
            futures = [pool.submit(hang) for _ in range(hanging)]
            time.sleep(1)
            # Meanwhile the service goes on answering other requests at once.
            waited = []
            for _ in range(5):
                begin = time.time()
                login = loadkit.fetch(self.port, "/login", timeout=10)
                search = loadkit.fetch(self.port, search_target(CHANNELS), timeout=10)
                waited.append(time.time() - begin)
                self.assertEqual((login.status, login.body.decode()), (200, "已登录"))
                self.assertEqual(json.loads(search.body)["results"], [self.reference[n] for n in CHANNELS])
            self.assertTrue(all(not f.done() for f in futures), "a search with the silent channel ended early")
            answers = [f.result() for f in futures]
        sampler.stop()
        times = sorted(t for _, t in answers)
        loadkit.figure("GET / with a channel that never answers", searches=hanging,
                       freed_after_s_min=round(times[0], 1), freed_after_s_max=round(times[-1], 1),
                       other_requests_ms_max=round(max(waited) * 1000, 1))
        for answer, _ in answers:
            self.assertEqual(answer.status, 200)
            first, held, last = json.loads(answer.body)["results"]
            self.assertEqual((first, last), (self.reference["chan00"], self.reference["chan01"]))
            if loadkit.LONG:
                self.assertEqual(held, "")  # freed by the safety limit
            else:
                self.assertTrue(held.startswith("never$$$https://pan.quark.cn/s/24"), held)
        # Answered when TDLib answered, or freed by the limit: not before, and not long after.
        self.assertGreaterEqual(times[0], HELD_SEARCH_S - 1)
        self.assertLess(times[-1], HELD_SEARCH_S * 1.5)
        self.assertEqual(self.running.stderr().count("ERROR - ") - errors_before, hanging if loadkit.LONG else 0)
        loadkit.settle_and_measure(self, self.running, self.idle_fds, idle_rss,
                                   "GET / with a channel that never answers", sampler)


if __name__ == "__main__":
    unittest.main()
