#!/usr/bin/env python3
"""Several accounts under Telegram's per-account limits: the shipped binary
with --accounts 1, 2 and 4, signed in to the stand-in libtdjson whose
fixture gives every account `flood_limits` of 30 searchChatMessages per 30 s
and a 120 s wait beyond them (longer than TDLib holds a query, so it is
answered with 429).

Searches: GET / over 10 channels, offered at three times one account's budget
(3 channel searches a second) for --seconds; printed per account count: the
share of channel results that came back empty because of a flood wait, p50
and p95 latency beside the unloaded latency, and the Telegram search calls of
each account (the stand-in's stats) beside its budget over the run. Streams:
20 streams of 20 files at once at 80 ms per part over 1 and 4 accounts, the
aggregate beside one account's. Prints figures; asserts nothing.

    bench/pool_bench.py --build-dir build/test [--seconds 120] [--accounts 1,2,4] [--stream-seconds 10]
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import latency_bench  # noqa: E402  (its socket reader of /video)

CHANNELS = [f"chan{n}" for n in range(10)]
BUDGET_CALLS, BUDGET_SECONDS, WAIT_SECONDS = 30, 30, 120
OFFERED_PER_SECOND = 3 * BUDGET_CALLS / BUDGET_SECONDS  # channel searches a second
STREAM_SIZE = 64 << 20


def phone(k):
    return f"+1555000{k:04d}"


def code(k):
    return f"{22220 + k}"


def accounts(count):
    return [{"me": {"first_name": f"Bench{k}", "id": 100000001 + k},
             "sign_in": {"phone": phone(k), "code": code(k), "password": None}} for k in range(count)]


def search_fixture(account_count, limited=True):
    channels = {}
    for n, name in enumerate(CHANNELS):
        channels[name] = {"chat_id": -1001000000100 - n, "title": name, "messages": [
            {"id": 1, "content": {"@type": "messageText", "text": f"film https://pan.quark.cn/s/c{n}"}}]}
    data = {"accounts": accounts(account_count), "channels": channels}
    if limited:
        data["flood_limits"] = [{"method": "searchChatMessages", "requests": BUDGET_CALLS,
                                 "per_seconds": BUDGET_SECONDS, "wait_seconds": WAIT_SECONDS}]
    return data


def held_fixture(account_count):
    """No limits, but the first search of chan0 is held 30 s by TDLib (a silent flood wait)."""
    data = search_fixture(account_count, limited=False)
    data["channels"]["chan0"]["flood_wait"] = {"on": "search", "seconds": 30, "times": 1}
    return data


def stream_fixture(account_count, files):
    data = latency_bench.fixture(STREAM_SIZE, 80, files)
    del data["me"], data["sign_in"]
    data["accounts"] = accounts(account_count)
    return data


class Service:
    def __init__(self, binary, build_dir, fixture_object, account_count):
        self.folder = tempfile.mkdtemp(prefix="chanrelay-pool-bench-")
        with open(os.path.join(self.folder, "fixture.json"), "w") as out:
            json.dump(fixture_object, out)
        self.stats_path = os.path.join(self.folder, "stats.json")
        env = dict(os.environ, API_ID="12345", API_HASH="0123456789abcdef0123456789abcdef",
                   LD_LIBRARY_PATH=os.path.join(build_dir, "tests", "stand_in_tdjson", "lib"),
                   FAKE_TDJSON_FIXTURE=os.path.join(self.folder, "fixture.json"),
                   FAKE_TDJSON_STATS=self.stats_path, TMPDIR=self.folder)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        typed = "".join(f"{phone(k)}\n{code(k)}\n" for k in range(account_count))
        self.err_path = os.path.join(self.folder, "service.err")
        self.process = subprocess.Popen(
            [binary, "--port", str(self.port), "--accounts", str(account_count)], env=env, cwd=self.folder,
            stdin=subprocess.PIPE, stdout=open(os.path.join(self.folder, "service.out"), "w"),
            stderr=open(self.err_path, "w"))
        self.process.stdin.write(typed.encode())
        self.process.stdin.close()
        deadline = time.time() + 90
        while not self.signed_in(account_count):
            if time.time() > deadline or self.process.poll() is not None:
                sys.exit("the service did not sign its accounts in (see " + self.folder + ")")
            time.sleep(0.2)

    def signed_in(self, account_count):
        health = self.health()
        joined = len(health.get("accounts", [])) if account_count > 1 else 1
        return health.get("signed_in") and joined == account_count

    def health(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/health", timeout=5) as answer:
                return json.loads(answer.read())
        except OSError as error:
            body = getattr(error, "read", lambda: b"{}")()
            try:
                return json.loads(body)
            except ValueError:
                return {}

    def search(self, channels):
        started = time.perf_counter()
        url = f"http://127.0.0.1:{self.port}/?keyword=film&channelUsername={','.join(channels)}"
        with urllib.request.urlopen(url, timeout=120) as answer:
            results = json.loads(answer.read())["results"]
        return results, time.perf_counter() - started

    def flood_refusals(self):
        with open(self.err_path, errors="replace") as err:
            log = err.read()
        return log.count("Telegram asks to wait") + log.count("retry after")

    def search_calls(self):
        time.sleep(0.3)
        with open(self.stats_path) as f:
            return [a.get("calls", {}).get("searchChatMessages", 0) for a in json.load(f)["accounts"]]

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
        shutil.rmtree(self.folder, True)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def unloaded_latency(args):
    """GET / over the 10 channels, one at a time, without limits: the p50 the loaded runs are held to."""
    service = Service(args.binary, args.build_dir, search_fixture(1, limited=False), 1)
    try:
        service.search(CHANNELS)  # resolves every channel once
        return statistics.median(service.search(CHANNELS)[1] for _ in range(5))
    finally:
        service.stop()


def loaded(args, account_count):
    service = Service(args.binary, args.build_dir, search_fixture(account_count), account_count)
    try:
        interval = len(CHANNELS) / OFFERED_PER_SECOND
        latencies, results, threads, lock = [], [], [], threading.Lock()

        def one():
            got, took = service.search(CHANNELS)
            with lock:
                results.extend(got)
                latencies.append(took)

        started = time.time()
        while time.time() - started < args.seconds:
            thread = threading.Thread(target=one)
            thread.start()
            threads.append(thread)
            time.sleep(interval)
        for thread in threads:
            thread.join()
        empty = sum(1 for r in results if r == "")
        refused = min(empty, service.flood_refusals())
        return {"empty": refused / len(results), "p50": percentile(latencies, 0.5),
                "p95": percentile(latencies, 0.95), "calls": service.search_calls(), "results": len(results)}
    finally:
        service.stop()


def held(args, account_count):
    """The slowest of GET / over the 10 channels while one account's search is silently held."""
    service = Service(args.binary, args.build_dir, held_fixture(account_count), account_count)
    try:
        return max(service.search(CHANNELS)[1] for _ in range(3))
    finally:
        service.stop()


def streams(args, account_count, count=20):
    service = Service(args.binary, args.build_dir, stream_fixture(account_count, count), account_count)
    try:
        reads = latency_bench.run_all([latency_bench.Reading(service.port, n, 0, seconds=args.stream_seconds)
                                       for n in range(1, count + 1)])
        return sum(r.body for r in reads) / (max(r.ended for r in reads) - min(r.began for r in reads))
    finally:
        service.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build/test")
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--accounts", default="1,2,4")
    parser.add_argument("--stream-seconds", type=float, default=10)
    parser.add_argument("--skip-streams", action="store_true")
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    args.binary = os.path.join(args.build_dir, "chanrelay")
    counts = [int(n) for n in args.accounts.split(",")]

    base = unloaded_latency(args)
    print(f"unloaded GET / over {len(CHANNELS)} channels: p50 {base * 1000:.0f} ms")
    print(f"offered: {OFFERED_PER_SECOND:g} channel searches/s = 3x one account's budget "
          f"({BUDGET_CALLS} per {BUDGET_SECONDS} s), for {args.seconds:g} s\n")
    budget = BUDGET_CALLS * args.seconds / BUDGET_SECONDS
    print("| accounts | empty for a flood wait (goal) | p50 | p95 (goal <= 2x unloaded) | search calls per account (one account's budget over the run) |")
    print("|---|---|---|---|---|")
    for count in counts:
        figures = loaded(args, count)
        goal = "0 %" if count >= 4 else ("most" if count == 1 else "-")
        print(f"| {count} | {figures['empty'] * 100:.0f} % of {figures['results']} ({goal}) | "
              f"{figures['p50'] * 1000:.0f} ms | {figures['p95'] * 1000:.0f} ms "
              f"({figures['p95'] / base:.1f}x) | {', '.join(map(str, figures['calls']))} "
              f"({budget:.0f}) |", flush=True)

    slowest = held(args, 4)
    print(f"\na silent 30 s flood wait on one of 4 accounts: slowest GET / {slowest:.2f} s (goal <= 2 s; "
          f"1 account: {held(args, 1):.2f} s)", flush=True)

    if not args.skip_streams:
        one = streams(args, 1)
        four = streams(args, 4)
        print(f"\n20 streams at 80 ms per part: 1 account {one / 1e6:.2f} MB/s; 4 accounts {four / 1e6:.2f} MB/s "
              f"= {four / one:.2f}x one account (goal >= 3.2x)")


if __name__ == "__main__":
    main()
