#!/usr/bin/env python3
"""Search cache benchmark: GET / of the shipped binary, signed in to the
stand-in libtdjson, which answers every call about a channel 150 ms late (about
Telegram's pace).

A burst of 2,000 requests over 20 keywords, each request naming the same 5
channels, at 50 kept-alive connections (bench/search_burst), with the cache
off and with --cache-ttl 60; with the cache on, the burst runs once on an
empty cache and once more on the filled one, and then 500 requests one after
the other on one connection give the latency of a lone hit. Before each
service's first burst one request per channel resolves the channels, so that
the bursts measure searches alone. Telegram searches are counted from the
stand-in's stats file. Prints the figures as a Markdown table; asserts nothing.

    bench/search_cache_bench.py --build-dir build
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "load"))

KEYWORDS = [f"kw{i:02d}" for i in range(20)]
CHANNELS = [f"chan{i}" for i in range(5)]
DELAY_MS = 150


def fixture(first_name):
    def message(post_id, channel, keyword):
        text = f"名称：{keyword} film {post_id} 描述：https://pan.quark.cn/s/{channel}{post_id:04d}"
        return {"id": post_id, "content": {"@type": "messageText", "text": text}}

    channels = {name: {"chat_id": -1001000000500 - i, "title": name, "delay_ms": DELAY_MS,
                       "messages": [message(n + 1, name, KEYWORDS[n % len(KEYWORDS)]) for n in range(60)]}
                for i, name in enumerate(CHANNELS)}
    return {"me": {"first_name": first_name}, "channels": channels}


def target(keyword):
    return "/?" + urllib.parse.urlencode({"keyword": keyword, "channelUsername": ",".join(CHANNELS)})


def searches(loadkit, running):
    time.sleep(0.3)  # the stats file is rewritten just after each request
    return loadkit.stats(running)["requests"].get("searchChatMessages", 0)


def burst(build_dir, port, targets_file, requests, connections):
    done = subprocess.run([os.path.join(build_dir, "bench", "search_burst"), str(port), str(requests),
                           str(connections), targets_file], capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--connections", type=int, default=50)
    options = parser.parse_args()
    build_dir = os.path.abspath(options.build_dir)
    os.environ["CHANRELAY_BINARY"] = os.path.join(build_dir, "chanrelay")
    os.environ["CHANRELAY_BUILD_DIR"] = build_dir
    import loadkit  # reads the two variables above when it loads

    folder = tempfile.mkdtemp(prefix="chanrelay-cache-bench-")
    targets_file = os.path.join(folder, "targets.txt")
    with open(targets_file, "w") as out:
        out.write("\n".join(target(k) for k in KEYWORDS) + "\n")
    rows = []
    try:
        for name, args, runs in [("cache off", (), ["burst"]),
                                 ("cache on (--cache-ttl 60)", ("--cache-ttl", "60"),
                                  ["burst, empty cache", "burst, filled cache", "lone hits"])]:
            work = os.path.join(folder, name.split()[1])
            os.makedirs(work)
            running = loadkit.start_service(fixture(loadkit.FIRST_NAME), work, stats=True, args=args)
            try:
                for channel in CHANNELS:
                    loadkit.fetch(running.port, "/?keyword=warmup&channelUsername=" + channel)
                for run in runs:
                    before = searches(loadkit, running)
                    lone = run == "lone hits"
                    figures = burst(build_dir, running.port, targets_file, 500 if lone else options.requests,
                                    1 if lone else options.connections)
                    figures["searches"] = searches(loadkit, running) - before
                    rows.append((name, run, figures))
                    print(json.dumps({"case": name, "run": run, **figures}), flush=True)
            finally:
                running.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    off_rps = rows[0][2]["rps"]
    print(f"\n| {options.requests:,} GET / (20 keywords x 5 channels, {DELAY_MS} ms a call) | requests/s | p50 | p99 "
          "| Telegram searches | vs. cache off |")
    print("|---|---|---|---|---|---|")
    for name, run, f in rows:
        print(f"| {name}: {run} ({f['requests']} requests) | {f['rps']:,.0f} | {f['p50_ms']:.2f} ms "
              f"| {f['p99_ms']:.2f} ms | {f['searches']:,} | {f['rps'] / off_rps:.1f}x |")
    bad = [(n, r) for n, r, f in rows if f["non_200"] or f["mismatched"] or f["failed_connections"]]
    if bad:
        print(f"\nanswers that were not 200, differed for one target, or lost connections in: {bad}")


if __name__ == "__main__":
    main()
