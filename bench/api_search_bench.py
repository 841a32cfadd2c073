#!/usr/bin/env python3
"""/api/search benchmark: the shipped binary signed in to the stand-in
libtdjson, which answers every call about a channel 150 ms late (about
Telegram's pace), with 100 default channels (--channels).

With the cache off: the latency of one channel searched alone (the slowest of
five, the yardstick) and of one request over all 100 default channels, which
is held to 1.3x the yardstick; at --search-concurrency 128 (every channel in
flight) and at the default 32 (four waves, for comparison). With the cache
on (--cache-ttl 60): one request fills it, then 200 repeats on one
kept-alive connection give the p50 of an answer from the cache, held to 5 ms.
The channels are resolved once before measuring, so that the figures are
searches alone. Prints each figure beside its limit; asserts nothing.

    bench/api_search_bench.py --build-dir build
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

import requests

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "load"))

CHANNELS = [f"chan{i:03d}" for i in range(100)]
DELAY_MS = 150


def fixture(first_name):
    def message(post_id, channel):
        text = f"名称：Film {post_id} 描述：夸克 https://pan.quark.cn/s/{channel}{post_id:04d} 提取码：ab{post_id:02d}"
        return {"id": post_id, "date": 1765000000 + post_id * 60,
                "content": {"@type": "messageText", "text": text}}

    channels = {name: {"chat_id": -1001000001000 - i, "title": name, "delay_ms": DELAY_MS,
                       "messages": [message(n + 1, name) for n in range(10)]}
                for i, name in enumerate(CHANNELS)}
    return {"me": {"first_name": first_name}, "channels": channels}


def timed(session, port, **params):
    start = time.perf_counter()
    answer = session.get(f"http://127.0.0.1:{port}/api/search", params=params, timeout=60)
    elapsed = time.perf_counter() - start
    answer.raise_for_status()
    data = answer.json()["data"]
    return elapsed * 1000, data


def share(figure, limit):
    return f"{figure / limit * 100:.0f}% of the limit"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build")
    options = parser.parse_args()
    build_dir = os.path.abspath(options.build_dir)
    os.environ["CHANRELAY_BINARY"] = os.path.join(build_dir, "chanrelay")
    os.environ["CHANRELAY_BUILD_DIR"] = build_dir
    import loadkit  # reads the two variables above when it loads

    folder = tempfile.mkdtemp(prefix="chanrelay-api-bench-")
    rows = []
    try:
        for concurrency in ("128", "32"):
            work = os.path.join(folder, f"off-{concurrency}")
            os.makedirs(work)
            running = loadkit.start_service(
                fixture(loadkit.FIRST_NAME), work,
                args=("--channels", ",".join(CHANNELS), "--search-concurrency", concurrency))
            try:
                session = requests.Session()
                timed(session, running.port, kw="warmup")  # resolves every channel
                alone = max(timed(session, running.port, kw=f"Film", channels=channel, refresh=True)[0]
                            for channel in CHANNELS[:5])
                every, data = timed(session, running.port, kw="Film")
                assert data["pending_channels"] == 0 and data["total"] == 1000, data["total"]
                rows.append((f"100 default channels, cache off, --search-concurrency {concurrency}",
                             every, 1.3 * alone, f"1.3x one channel alone ({alone:.0f} ms)"))
            finally:
                running.stop()

        work = os.path.join(folder, "on")
        os.makedirs(work)
        running = loadkit.start_service(fixture(loadkit.FIRST_NAME), work,
                                        args=("--channels", ",".join(CHANNELS), "--search-concurrency", "128",
                                              "--cache-ttl", "60"))
        try:
            session = requests.Session()
            first, data = timed(session, running.port, kw="Film")
            assert data["pending_channels"] == 0
            repeats = [timed(session, running.port, kw="Film")[0] for _ in range(200)]
            rows.append(("100 default channels, cache on: the filling request", first, None, "(for reference)"))
            rows.append(("100 default channels, cache on: repeat, p50 of 200", statistics.median(repeats), 5.0,
                         "5 ms"))
            rows.append(("100 default channels, cache on: repeat, p99 of 200",
                         sorted(repeats)[int(len(repeats) * 0.99) - 1], None, "(for reference)"))
        finally:
            running.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    print(f"\n| /api/search ({DELAY_MS} ms a Telegram call) | latency | limit | share |")
    print("|---|---|---|---|")
    for name, figure, limit, label in rows:
        limit_text = f"{limit:.0f} ms: {label}" if limit and limit >= 10 else (f"{label}" if limit else label)
        print(f"| {name} | {figure:.1f} ms | {limit_text} | {share(figure, limit) if limit else ''} |")


if __name__ == "__main__":
    main()
