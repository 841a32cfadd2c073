#!/usr/bin/env python3
"""The post index (--index) against its yardsticks, in one run: the shipped
binary signed in to the stand-in libtdjson, whose channels are generated
share-link posts ("generate": 200 channels of 5,000 posts by default).

1. Backfill: a service with --index syncs every channel from nothing. Its
   time and getChatHistory calls are printed beside what the fixture's
   getChatHistory flood limit allows (`--history-limit` calls per 30 s of
   Telegram's time, `--time-scale` real seconds per Telegram second, 100
   posts a call at best).
2. Searches from the index: the service restarted on the same file, every
   Telegram call 150 ms late; /api/search over 1, 10 and 100 channels and
   GET / over one channel, newest 10 per channel, for keywords of 1, 2, 3 and
   5 Chinese characters, a Latin word and a mixed title. p50/p95 beside a
   memmem scan of the same posts in this process (newest first, stopping at
   the 10th match: bytes.find runs CPython's two-way/fastsearch in C) and
   beside the live search of the same channels (a service without --index);
   Telegram calls made for complete channels (none expected).
3. Recall: the index's posts against the exact substring truth computed
   here (case-folded, URL paths left out, as the index leaves them out), and
   the recall of Telegram-like word search (the stand-in's
   "search_match": "words") on the same queries.
4. Index bytes per post beside 2.5x the posts' text bytes, and the service's
   resident memory with the index beside the idle service without it.
5. Freshness: a post added on Telegram ("later") to an opened channel is
   timed until a search finds it, beside the difference interval + 1 s, and
   to a joined one (--index-join) beside 1 s. The moment Telegram has the
   post is seen through a live search of a twin channel not indexed.

Each figure is printed beside its limit and the share reached; nothing is
asserted.

    bench/index_bench.py --build-dir build/dev [--channels 200 --posts 5000]
"""

import argparse
import bisect
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

import requests

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "load"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "stand_in_tdjson"))

from generated_posts import generated_post_text  # noqa: E402

DELAY_MS = 150
COUNT = 10
URL_PATH = re.compile(r"(https?://[^/\s]+)[^\s]*")


def channel_names(n):
    return [f"gen{i:03d}" for i in range(n)]


def fixture(names, posts, delay_ms, history_limit, time_scale, words=False):
    channels = {name: {"chat_id": -1001000100000 - i, "title": name, "delay_ms": delay_ms,
                       "generate": {"posts": posts, "seed": i + 1}}
                for i, name in enumerate(names)}
    result = {"me": {"first_name": "Ada"}, "channels": channels, "time_scale": time_scale,
              "flood_limits": [{"method": "getChatHistory", "requests": history_limit, "per_seconds": 30,
                                "wait_seconds": 25}]}
    if words:
        result["search_match"] = "words"
    return result


def searched_text(text):
    """What a substring search looks in: the text case-folded, URL paths left out."""
    return URL_PATH.sub(r"\1", text).casefold()


class Corpus:
    """Every channel's posts newest first, as one buffer per channel for the scan."""

    def __init__(self, names, posts):
        self.texts = {}
        self.buffers = {}
        self.starts = {}
        self.text_bytes = 0
        for i, name in enumerate(names):
            texts = []
            for p in range(posts, 0, -1):
                raw = generated_post_text(i + 1, p)
                self.text_bytes += len(raw.encode())
                texts.append(searched_text(raw))
            joined, starts, at = [], [], 0
            for t in texts:
                b = t.encode()
                starts.append(at)
                joined.append(b)
                at += len(b) + 1
            self.texts[name] = texts
            self.buffers[name] = b"\x00".join(joined)
            self.starts[name] = starts

    def truth(self, name, keyword, count=COUNT):
        """Post ids of the newest `count` posts holding every part of the keyword."""
        parts = keyword.casefold().split()
        found = []
        total = len(self.texts[name])
        for k, text in enumerate(self.texts[name]):
            if all(p in text for p in parts):
                found.append(total - k)
                if len(found) == count:
                    break
        return found

    def scan(self, name, keyword, count=COUNT):
        """The yardstick: memmem over the channel's buffer, newest first, up to `count` matches."""
        needle = keyword.casefold().encode()
        buffer, starts = self.buffers[name], self.starts[name]
        found, at = 0, 0
        while found < count:
            hit = buffer.find(needle, at)
            if hit < 0:
                break
            k = bisect.bisect_right(starts, hit) - 1
            found += 1
            at = starts[k + 1] if k + 1 < len(starts) else len(buffer)
        return found


def keywords():
    """A keyword of each kind: words and runs of the generated titles (generated_posts.py), inside longer
    runs of Chinese text, where Telegram's word search finds only those at a run's start."""
    return [("1 Chinese character", "剧"), ("2 Chinese characters", "星际"), ("3 Chinese characters", "复仇者"),
            ("5 Chinese characters", "复仇者联盟"), ("Latin word", "Dune"), ("mixed title", "4K】星际")]


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def timed(session, url, params, json=True):
    start = time.perf_counter()
    answer = session.get(url, params=params, timeout=120)
    elapsed = (time.perf_counter() - start) * 1000
    answer.raise_for_status()
    return elapsed, answer.json() if json else None


def api_posts(data):
    """Post ids by channel in an /api/search answer (res=results)."""
    found = {}
    for item in data["data"]["results"]:
        found.setdefault(item["channel"], []).append(int(item["message_id"]))
    return found


def health(port):
    return requests.get(f"http://127.0.0.1:{port}/health", timeout=10).json()


def freshness(run_service, work, join, interval):
    """Seconds from Telegram having a new post to a search of the index finding it; the difference
    interval used. The post is added to the indexed channel and to a twin searched live (not a default
    channel), whose search tells when Telegram has it."""
    added_after_ms = 4000
    marker, link = "新帖到了星际穿越", "https://pan.quark.cn/s/9f3e1d7c5b2a"
    post = {"id": 301, "date": 1700000000 + 301 * 60,
            "content": {"@type": "messageText", "text": {"@type": "formattedText", "text": f"{marker} {link}",
                                                         "entities": []}}}
    channels = {name: {"chat_id": -1001000200000 - i, "title": name, "generate": {"posts": 300, "seed": 900},
                       "later": [{"after_ms": added_after_ms, "add": post}]}
                for i, name in enumerate(("fresh", "twin"))}
    fix = {"me": {"first_name": "Ada"}, "channels": channels, "difference_interval_ms": int(interval * 1000)}
    os.makedirs(work, exist_ok=True)
    running = loadkit_module().start_service(
        fix, work, args=("--channels", "fresh", "--new-names-per-minute", "0", "--index", os.path.join(work, "posts.index"),
                         *(("--index-join",) if join else ())))
    session = requests.Session()
    base = f"http://127.0.0.1:{running.port}"

    def found(channel):
        answer = session.get(base + "/", params={"keyword": marker, "channelUsername": channel}, timeout=30)
        return link in answer.text

    try:
        deadline = time.time() + 60
        while not any(c.get("complete") for c in health(running.port).get("index", {}).get("channels", [])):
            if time.time() > deadline:
                raise AssertionError("the indexed channel was never read to its first post")
            time.sleep(0.05)
        while not found("twin"):
            if time.time() > deadline:
                raise AssertionError("Telegram never had the new post")
            time.sleep(0.02)
        on_telegram = time.time()
        while not found("fresh"):
            if time.time() > on_telegram + 60:
                raise AssertionError("the index never found the new post")
            time.sleep(0.02)
        return time.time() - on_telegram, interval
    finally:
        running.stop()


def loadkit_module():
    import loadkit
    return loadkit


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--channels", type=int, default=200)
    parser.add_argument("--posts", type=int, default=5000, help="posts per channel")
    parser.add_argument("--history-limit", type=int, default=30, help="getChatHistory calls per 30 s")
    parser.add_argument("--time-scale", type=float, default=0.02, help="real seconds per Telegram second")
    parser.add_argument("--repeats", type=int, default=20)
    parser.add_argument("--live-repeats", type=int, default=5)
    parser.add_argument("--difference-interval", type=float, default=5,
                        help="seconds between the difference polls of an opened channel (Telegram's: about 30)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    options = parser.parse_args()
    build_dir = os.path.abspath(options.build_dir)
    os.environ["CHANRELAY_BINARY"] = os.path.join(build_dir, "chanrelay")
    os.environ["CHANRELAY_BUILD_DIR"] = build_dir
    import loadkit  # reads the two variables above when it loads

    names = channel_names(options.channels)
    total_posts = options.channels * options.posts
    print(f"generating the truth of {total_posts} posts ...", flush=True)
    corpus = Corpus(names, options.posts)
    kinds = keywords()
    folder = tempfile.mkdtemp(prefix="chanrelay-index-bench-")
    index_path = os.path.join(folder, "posts.index")
    rows = []

    def row(name, figure, unit, limit=None, label=""):
        rows.append((name, figure, unit, limit, label))
        print(f"{name}: {figure:g} {unit} [{label}]", flush=True)

    def run_service(work, fix, args):
        os.makedirs(work, exist_ok=True)
        return loadkit.start_service(fix, work, stats=True, args=("--channels", ",".join(names), "--new-names-per-minute", "0", *args))

    try:
        # 1. Backfill.
        running = run_service(os.path.join(folder, "backfill"),
                              fixture(names, options.posts, 0, options.history_limit, options.time_scale),
                              ("--index", index_path))
        began = time.time()
        shown = None
        try:
            while True:
                state = health(running.port).get("index", {})
                channels = state.get("channels", [])
                done = sum(1 for c in channels if c.get("complete"))
                posts = sum(c.get("posts", 0) for c in channels)
                if (done, posts) != shown:
                    print(f"backfill: {done}/{len(names)} channels complete, {posts}/{total_posts} posts, "
                          f"{time.time() - began:.0f} s", flush=True)
                    shown = (done, posts)
                if done == len(names):
                    break
                if running.process.poll() is not None:
                    raise AssertionError(f"the service ended: {running.stderr()[-2000:]}")
                time.sleep(1)
            took = time.time() - began
            calls = loadkit.stats(running)["accounts"][0]["queries"].get("getChatHistory", 0)
            telegram_seconds = took / options.time_scale
            allowed_calls = options.history_limit * telegram_seconds / 30
            allowed_posts_per_s = allowed_calls * 100 / took
            row("backfill: posts per second", total_posts / took, "posts/s", allowed_posts_per_s,
                f"{options.history_limit} getChatHistory per 30 s of 100 posts ({options.time_scale} s a second)")
            row("backfill: getChatHistory calls", calls, "calls", allowed_calls, "what the flood limit allowed")
            index_bytes = health(running.port)["index"]["bytes"]
            backfilled_rss = loadkit.rss_kib(running.pid) / 1024
        finally:
            running.stop()

        # 2. Searches from the index, every Telegram call 150 ms late.
        slow = fixture(names, options.posts, DELAY_MS, options.history_limit, options.time_scale)
        running = run_service(os.path.join(folder, "indexed"), slow, ("--index", index_path))
        widest = min(100, len(names))
        sets = [(n, names[:n]) for n in sorted({1, min(10, widest), widest})]
        try:
            session = requests.Session()
            base = f"http://127.0.0.1:{running.port}"
            before = loadkit.stats(running)["accounts"][0]["queries"]
            indexed, index_times = {}, {}
            for kind, keyword in kinds:
                for n, chosen in sets:
                    times, scans = [], []
                    for _ in range(options.repeats):
                        ms, data = timed(session, base + "/api/search",
                                         {"kw": keyword, "channels": ",".join(chosen), "count": COUNT, "res": "results"})
                        times.append(ms)
                        start = time.perf_counter()
                        for name in chosen:
                            corpus.scan(name, keyword)
                        scans.append((time.perf_counter() - start) * 1000)
                    indexed[(kind, n)] = data
                    factor = (6 if kind == "1 Chinese character" else 0.2) if n > 1 else 4
                    for label, share in (("p50", 0.5), ("p95", 0.95)):
                        scanned = percentile(scans, share)
                        row(f"/api/search {n} ch, {kind} ({keyword}): {label}", percentile(times, share), "ms",
                            factor * scanned, f"{factor:g}x the scan's {label} ({scanned:.2f} ms)")
                    index_times[(kind, n)] = times
                times, scans = [], []
                for _ in range(options.repeats):
                    times.append(timed(session, base + "/", {"keyword": keyword, "channelUsername": names[0],
                                                            "count": COUNT})[0])
                    start = time.perf_counter()
                    corpus.scan(names[0], keyword)
                    scans.append((time.perf_counter() - start) * 1000)
                scan95 = percentile(scans, 0.95)
                row(f"GET / 1 ch, {kind}: p95", percentile(times, 0.95), "ms", 4 * scan95,
                    f"4x the scan's p95 ({scan95:.2f} ms)")
            # The floor of an HTTP round trip from here: a page that asks nothing.
            floor = [timed(session, base + "/login", None, json=False)[0] for _ in range(options.repeats)]
            row("HTTP floor: GET /login p50 (beside the 1-channel scan's p95 x4)", statistics.median(floor), "ms")
            after = loadkit.stats(running)["accounts"][0]["queries"]
            searches = after.get("searchChatMessages", 0) - before.get("searchChatMessages", 0)
            row("Telegram searches for complete channels", searches, "calls", 0, "none")
            indexed_rss = loadkit.rss_kib(running.pid) / 1024
        finally:
            running.stop()

        # 3. Live searches of the same channels, and Telegram-like word search's recall.
        running = run_service(os.path.join(folder, "live"),
                              fixture(names, options.posts, DELAY_MS, options.history_limit, options.time_scale,
                                      words=True), ())
        try:
            session = requests.Session()
            base = f"http://127.0.0.1:{running.port}"
            idle_rss = loadkit.rss_kib(running.pid) / 1024
            widest_names = names[:widest]
            timed(session, base + "/api/search", {"kw": "warmup", "channels": ",".join(widest_names)})
            for kind, keyword in kinds:
                for n, chosen in sets:
                    lives = []
                    for _ in range(options.live_repeats):
                        ms, live = timed(session, base + "/api/search",
                                         {"kw": keyword, "channels": ",".join(chosen), "count": COUNT,
                                          "res": "results"})
                        lives.append(ms)
                    live50 = statistics.median(lives)
                    for label, share in (("p50", 0.5), ("p95", 0.95)):
                        row(f"/api/search {n} ch, {kind}: index {label} beside live",
                            percentile(index_times[(kind, n)], share), "ms", 0.1 * live50,
                            f"0.1x the live search's p50 ({live50:.0f} ms, p95 {percentile(lives, 0.95):.0f} ms)")
                truth = {name: corpus.truth(name, keyword) for name in widest_names}
                expected = sum(len(t) for t in truth.values())
                got_index = api_posts(indexed[(kind, widest)])
                got_words = api_posts(live)
                differences = sum(len(set(truth[n]) ^ set(got_index.get(n, []))) for n in widest_names)
                words_found = sum(len(set(truth[n]) & set(got_words.get(n, []))) for n in widest_names)
                row(f"recall, {kind}: index differences from the substring truth", differences, "posts", 0,
                    f"0 of {expected}")
                row(f"recall, {kind}: Telegram-like word search", 100 * words_found / max(expected, 1), "%",
                    100, f"{words_found} of {expected} true posts")
        finally:
            running.stop()

        row("index bytes per post", index_bytes / total_posts, "bytes", 2.5 * corpus.text_bytes / total_posts,
            "2.5x the posts' text bytes")
        row("RSS after the backfill, above the idle service", backfilled_rss - idle_rss, "MiB", 64,
            f"64 MiB (idle {idle_rss:.0f} MiB)")
        row("RSS after the searches, above the idle service", indexed_rss - idle_rss, "MiB", 64,
            f"64 MiB (idle {idle_rss:.0f} MiB)")

        # 5. Freshness.
        for join in (False, True):
            seconds, interval = freshness(run_service, os.path.join(folder, f"fresh-{join}"), join,
                                          options.difference_interval)
            limit, label = (1, "1 s") if join else (interval + 1, f"the difference interval + 1 s ({interval:g} s)")
            row(f"a new post found, {'joined' if join else 'opened'} channel", seconds, "s", limit, label)
    finally:
        if not options.keep:
            shutil.rmtree(folder, ignore_errors=True)

    print(f"\n| index, {options.channels} channels x {options.posts} posts | figure | limit | share |")
    print("|---|---|---|---|")
    def number(value):
        return f"{value:.2f}" if abs(value) < 10 else f"{value:.1f}"

    for name, figure, unit, limit, label in rows:
        limit_text = f"{number(limit)} {unit}: {label}" if limit is not None else label
        if limit is None:
            share = ""
        elif limit == 0:
            share = "met" if figure == 0 else "missed"
        else:
            share = f"{figure / limit * 100:.0f}%"
        print(f"| {name} | {number(figure)} {unit} | {limit_text} | {share} |")


if __name__ == "__main__":
    main()
