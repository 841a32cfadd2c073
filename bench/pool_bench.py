#!/usr/bin/env python3
"""Account pool benchmark: the shipped binary with --accounts 1, 2 and 4,
signed in from stored sessions to the stand-in libtdjson, whose fixture gives
every account Telegram's kind of limit: 30 searchChatMessages per 30 s, and a
FLOOD_WAIT of 120 s beyond it (longer than TDLib holds a query, so the search
is answered 429 at once and that account's searches stay closed for 120 s).
Every channel answers 150 ms late, about Telegram's pace.

Searches: GET / naming 10 channels at once, as a search page asks every
channel it lists in one request, one such request every 10/3 s: 3 channel
searches a second, three times one account's budget, for --duration seconds.
Every message of every channel holds a share link and every keyword matches
some, so a channel's result is never legitimately empty: an empty string is a
failed search (a found-nothing answer still names its channel, "name$$$"),
and the service's error records of the run say which failures were flood
waits. Before the load the channels are resolved on as many accounts as
their budget allows, and lone requests that resolve nothing give the
unloaded latency of the same service; the load starts once the window of
the limit has passed. Per account count: the share of
channel results empty because of a flood wait, p50/p95 latency beside the
unloaded one, the Telegram searches of each account (the stand-in's stats)
beside its budget.

Hedging: four accounts, one of them (account 0) limited to 5 searches per
30 s with a wait of 30 s, which TDLib holds silently; requests at one
account's budget (1 channel search a second) for --hedge-duration seconds;
the slowest request beside the 2 s goal.

Streams: 20 streams of 20 videos at once, 80 ms per part request (TDLib's
pace, 2 MiB in flight per account), over 1 and 4 accounts: the aggregate
beside one account's ceiling of 2 MiB per round trip.

Prints every figure beside the limit it is held against, a Markdown table,
and the goals as met or not met; asserts nothing. A binary without
--accounts gives the one-account figures alone.

    bench/pool_bench.py --build-dir build/test [--accounts 1,2,4] [--duration 120]
        [--hedge-duration 120] [--stream-seconds 10] [--skip searches,hedge,streams] [--keep]
"""

import argparse
import base64
import http.client
import json
import math
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

CHANNELS = [f"pool{i}" for i in range(10)]
KEYWORDS = [f"kw{i:02d}" for i in range(20)]
DELAY_MS = 150
LIMIT = {"method": "searchChatMessages", "requests": 30, "per_seconds": 30, "wait_seconds": 120}
SILENT = {"method": "searchChatMessages", "requests": 5, "per_seconds": 30, "wait_seconds": 30, "account": 0}
MOST_ACCOUNTS = 4
NAMES = ["Ada", "Bea", "Cy", "Dee"]
FLOOD_MARKERS = ("retry after", "asks to wait", "flood wait")
STREAMS, STREAM_RTT_MS, STREAM_MIB = 20, 80, 100
BUDGET_BYTES = 2 << 20  # TDLib's download budget of one client (FileDownloadManager)
HEDGE_GOAL_S = 2.0
# One account's budget, a quarter of the pool's: the other accounts stay clear of their own limit,
# hedged calls included, so the run shows the hedging alone.
HEDGE_RATE = LIMIT["requests"] / LIMIT["per_seconds"]
LONE_MOST = 3  # lone requests for the unloaded latency
MIB = 1 << 20


def accounts_fixture():
    return [{"me": {"id": 100000001 + k, "first_name": NAMES[k]}} for k in range(MOST_ACCOUNTS)]


def search_fixture(limits):
    def message(post_id, channel):
        keyword = KEYWORDS[post_id % len(KEYWORDS)]
        text = f"名称：{keyword} film {post_id} 描述：https://pan.quark.cn/s/{channel}{post_id:04d}"
        return {"id": post_id, "content": {"@type": "messageText", "text": text}}

    channels = {name: {"chat_id": -1001000000700 - i, "title": name, "delay_ms": DELAY_MS,
                       "messages": [message(n, name) for n in range(1, 61)]}
                for i, name in enumerate(CHANNELS)}
    return {"accounts": accounts_fixture(), "channels": channels, "flood_limits": limits}


def stream_fixture():
    import latency_bench  # its videos at Telegram's pace, and its stream reader
    one = latency_bench.fixture(STREAM_MIB * MIB, STREAM_RTT_MS, STREAMS)
    del one["me"], one["sign_in"]
    return dict(one, accounts=accounts_fixture())


def session_string(user_id):
    """A stored session as the stand-in writes it after a completed sign-in of that user:
    `1` and the URL-safe base64 of the zlib-compressed td.binlog."""
    state = {"authorized": True, "user_id": user_id, "first_name": "", "proxies": [], "next_proxy_id": 2}
    binlog = "FAKE-TDJSON td.binlog 1\n" + json.dumps(state) + "\n"
    return "1" + base64.urlsafe_b64encode(zlib.compress(binlog.encode(), 9)).decode().rstrip("=")


class Unsupported(Exception):
    """The binary refused the options (a binary without --accounts)."""


class Pool:
    """The binary with `accounts` accounts, each signed in from its stored session file."""

    def __init__(self, folder, fixture, accounts):
        import service
        os.makedirs(folder)
        self.accounts = accounts
        self.stats_path = os.path.join(folder, "stats.json")
        cache = os.path.join(folder, "tmp")
        work = os.path.join(folder, "work")
        os.makedirs(cache)
        os.makedirs(work)
        api_id = service.CREDENTIALS["API_ID"]
        for k in range(accounts):
            with open(os.path.join(work, f"{api_id}_session_{k}.txt"), "w") as out:
                out.write(session_string(100000001 + k))
        env = service.environment({"TMPDIR": cache, "FAKE_TDJSON_STATS": self.stats_path},
                                  fixture=service.write_fixture(folder, fixture))
        args = ["--accounts", str(accounts)] if accounts > 1 else []
        done = service.run(["--help"])
        if accounts > 1 and "--accounts" not in done.stdout + done.stderr:
            raise Unsupported("this binary has no --accounts option")
        self.running = service.Service(args=args, env=env, cwd=work)
        self.port = self.running.port
        deadline = time.time() + 60
        while self.signed_in() < accounts:
            if time.time() > deadline or self.running.process.poll() is not None:
                self.stop()
                sys.exit(f"the service did not sign in {accounts} accounts (see {folder})")
            time.sleep(0.1)

    def signed_in(self):
        try:
            health = json.loads(get(self.port, "/health")[1])
        except (OSError, ValueError):
            return 0
        if "accounts" in health:
            return sum(1 for a in health["accounts"] if a.get("signed_in"))
        return 1 if health.get("signed_in") else 0

    def stats(self):
        time.sleep(0.3)  # the stats file is rewritten just after each request
        with open(self.stats_path) as f:
            return json.load(f)["accounts"]

    def log(self):
        return self.running.stdout() + self.running.stderr()

    def stop(self):
        self.running.stop()


def get(port, target, timeout=120):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", target)
        answer = connection.getresponse()
        return answer.status, answer.read().decode()
    finally:
        connection.close()


def search_target(keyword):
    return "/?" + urllib.parse.urlencode({"keyword": keyword, "channelUsername": ",".join(CHANNELS)})


class Answer:
    """One GET / over the 10 channels: its latency and how each channel's result came back."""

    def __init__(self, port, keyword):
        began = time.perf_counter()
        try:
            status, body = get(port, search_target(keyword))
            results = json.loads(body)["results"] if status == 200 else []
        except (OSError, ValueError, KeyError) as error:
            status, results = repr(error), []
        self.latency = time.perf_counter() - began
        self.status = status
        self.found = sum(1 for r in results if "$$$" in r and not r.endswith("$$$"))
        self.nothing = sum(1 for r in results if r.endswith("$$$"))  # legitimately empty
        self.failed = len(CHANNELS) - self.found - self.nothing


def offered_load(port, channel_searches_per_s, seconds):
    """Requests of all channels at a fixed pace, each on its own thread whatever the others do."""
    period = len(CHANNELS) / channel_searches_per_s
    answers, threads, lock = [], [], threading.Lock()

    def one(keyword):
        answer = Answer(port, keyword)
        with lock:
            answers.append(answer)

    began = time.perf_counter()
    n = 0
    while n * period < seconds:
        time.sleep(max(0.0, began + n * period - time.perf_counter()))
        thread = threading.Thread(target=one, args=(KEYWORDS[n % len(KEYWORDS)],))
        thread.start()
        threads.append(thread)
        n += 1
    for thread in threads:
        thread.join()
    return answers


def flood_errors(log_before, log_after):
    """The search failures the service logged during the load, as (flood waits, others)."""
    lines = [line for line in log_after[len(log_before):].splitlines() if "获取消息时出错" in line]
    flood = sum(1 for line in lines if any(marker in line for marker in FLOOD_MARKERS))
    return flood, len(lines) - flood


def searches_of(stats, key="queries"):
    return [a.get(key, {}).get("searchChatMessages", 0) for a in stats]


def percentile(values, share):
    values = sorted(values)
    return values[min(len(values) - 1, int(share * len(values)))]


def resolves_of(stats):
    return [a.get("queries", {}).get("searchPublicChat", 0) for a in stats]


def warm_up(pool, spread):
    """Resolves the channels, on as many accounts as the budget allows: one request, then rounds of
    one request per account at once (the pool spreads calls under way, so each account resolves
    channels of its own), leaving room under each account's limit for the lone requests that follow.
    A service that has run a while knows every channel on every account."""
    get(pool.port, search_target(KEYWORDS[0]))
    if not spread:
        return
    spare = LIMIT["requests"] * pool.accounts - len(CHANNELS) * (1 + LONE_MOST)
    rounds = max(0, spare // (len(CHANNELS) * pool.accounts))
    for _ in range(rounds):
        threads = [threading.Thread(target=get, args=(pool.port, search_target(KEYWORDS[3 + k])))
                   for k in range(pool.accounts)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()


def lone_latency(pool):
    """The latency of a request by itself: the median of two lone requests that resolved nothing (each
    account knew its channels), out of at most LONE_MOST; of all of them when none was so (with False)."""
    warm, every = [], []
    for keyword in KEYWORDS[8:8 + LONE_MOST]:
        before = sum(resolves_of(pool.stats()))
        answer = Answer(pool.port, keyword)
        every.append(answer.latency)
        if sum(resolves_of(pool.stats())) == before:
            warm.append(answer.latency)
        if len(warm) == 2:
            break
    return (statistics.median(warm), True) if warm else (statistics.median(every), False)


def search_run(folder, accounts, seconds, rate, limits, spread=True):
    """One service under the offered load; its figures. Without `spread` the channels are resolved by
    one request alone (an account with a lower limit of its own cannot take more)."""
    pool = Pool(folder, search_fixture(limits), accounts)
    try:
        warm_up(pool, spread)
        unloaded, unloaded_warm = lone_latency(pool)
        warmed = resolves_of(pool.stats())[:accounts]
        time.sleep(LIMIT["per_seconds"] + 1)  # the window of the limit empties again
        before, log_before = pool.stats(), pool.log()
        answers = offered_load(pool.port, rate, seconds)
        after, log_after = pool.stats(), pool.log()
    finally:
        pool.stop()
    flood, other = flood_errors(log_before, log_after)
    failed = sum(a.failed for a in answers)
    latencies = [a.latency for a in answers]
    delta = lambda key: [x - y for x, y in zip(searches_of(after, key)[:accounts], searches_of(before, key))]
    return {"accounts": accounts, "seconds": seconds, "requests": len(answers), "results": len(answers) * len(CHANNELS),
            "failed": failed, "flood_failed": min(failed, flood), "other_failed": failed - min(failed, flood),
            "other_errors": other, "found": sum(a.found for a in answers),
            "not_200": sum(1 for a in answers if a.status != 200),
            "unloaded": unloaded, "unloaded_warm": unloaded_warm,
            "p50": statistics.median(latencies), "p95": percentile(latencies, 0.95), "max": max(latencies),
            "resolved_before": warmed, "resolves": [x - y for x, y in zip(resolves_of(after), resolves_of(before))],
            "queries": delta("queries"), "flood_waits": delta("flood_waits"),
            "too_many": delta("too_many_requests")}


class InFlightSampler:
    """What each account's TDLib client has in flight, from the stand-in's stats every quarter second:
    the parts of its downloads and how many downloads run."""

    def __init__(self, stats_path):
        self.stats_path, self.samples, self._stop = stats_path, [], threading.Event()
        self.round_trips = {}  # by account: the mean round trip of its parts as they landed, in ms
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.25):
            try:
                with open(self.stats_path) as f:
                    clients = json.load(f)["clients"]
            except (OSError, ValueError, KeyError):
                continue
            sample = {}
            self.round_trips = {c.get("account"): c.get("mean_part_round_trip_ms", 0) for c in clients
                                if c.get("parts_landed")}
            for c in clients:
                queue = c.get("download_queue") or []
                parts, downloads = sample.get(c.get("account"), (0, 0))
                sample[c.get("account")] = (parts + sum(d["parts_in_flight"] for d in queue),
                                            downloads + len(queue))
            self.samples.append(sample)

    def stop(self):
        self._stop.set()
        self._thread.join()

    def by_account(self, accounts):
        """Per account: the mean parts in flight and the mean downloads running over the samples."""
        busy = [s for s in self.samples if any(d for _, d in s.values())]
        return [(statistics.mean(s.get(k, (0, 0))[0] for s in busy) if busy else 0,
                 statistics.mean(s.get(k, (0, 0))[1] for s in busy) if busy else 0) for k in range(accounts)]


def stream_run(folder, accounts, seconds):
    import latency_bench
    pool = Pool(folder, stream_fixture(), accounts)
    sampler = InFlightSampler(pool.stats_path)
    pid = pool.running.process.pid
    try:
        ran, waited = latency_bench.scheduled(pid)
        reads = latency_bench.run_all([latency_bench.Reading(pool.port, n, 0, seconds=seconds)
                                       for n in range(1, STREAMS + 1)])
        ran_after, waited_after = latency_bench.scheduled(pid)
    finally:
        sampler.stop()
        pool.stop()
    total = sum(r.body for r in reads) / (max(r.ended for r in reads) - min(r.began for r in reads))
    return {"accounts": accounts, "aggregate": total,
            "per_stream_min": min(r.throughput() for r in reads),
            "first_byte_p50": statistics.median(r.first_byte for r in reads),
            "in_flight": sampler.by_account(accounts),
            "round_trips": [sampler.round_trips.get(k, 0) for k in range(accounts)],
            "cpu": ran_after - ran, "cpu_wait": waited_after - waited,
            "wall": max(r.ended for r in reads) - min(r.began for r in reads)}


def observed_ceiling(s):
    """2 MiB per account per round trip as the stand-in's parts took it in that run (a busy machine
    lands them late)."""
    return sum(BUDGET_BYTES / (rtt / 1000) for rtt in s["round_trips"] if rtt > 0)


def share(value, limit):
    return f"{100 * value / limit:.0f}%" if limit else "—"


def ms(seconds):
    return f"{seconds * 1000:.0f} ms"


def mib_s(value):
    return f"{value / MIB:.1f} MiB/s"


def budget_over(seconds):
    """The most searches one account may send in `seconds` without a flood wait (a sliding window)."""
    return LIMIT["requests"] * math.ceil(seconds / LIMIT["per_seconds"])


def print_search(r, seconds):
    budget = budget_over(seconds)
    print(f"  --accounts {r['accounts']}: {r['requests']} requests, {r['results']} channel results: "
          f"{r['found']} with links, {r['flood_failed']} empty by a flood wait "
          f"({share(r['flood_failed'], r['results'])}), {r['other_failed']} empty otherwise "
          f"({r['other_errors']} other errors logged), {r['not_200']} answers not 200")
    cold = "" if r["unloaded_warm"] else " (every lone request resolved a channel)"
    print(f"    latency p50 {ms(r['p50'])}, p95 {ms(r['p95'])}, max {ms(r['max'])}; unloaded "
          f"{ms(r['unloaded'])}{cold} (p95 {r['p95'] / r['unloaded']:.2f}x it, limit 2x)")
    for k, queries in enumerate(r["queries"]):
        print(f"    account {k}: {queries} searchChatMessages queries sent to Telegram of a budget of "
              f"{budget:.0f} over {seconds:g} s ({share(queries, budget)}), {r['flood_waits'][k]} flood waits "
              f"met, {r['too_many'][k]} answered 429; {r['resolved_before'][k]} channels resolved before the load, "
              f"{r['resolves'][k]} during it")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True, help="the build tree with chanrelay and the stand-in")
    parser.add_argument("--binary", help="the service binary (default: <build-dir>/chanrelay)")
    parser.add_argument("--accounts", default="1,2,4", help="account counts of the search runs")
    parser.add_argument("--duration", type=float, default=120, help="seconds of each search load")
    parser.add_argument("--hedge-duration", type=float, default=120, help="seconds of the hedging load")
    parser.add_argument("--stream-seconds", type=float, default=10, help="seconds each stream is read")
    parser.add_argument("--skip", default="", help="parts left out: searches, hedge, streams")
    parser.add_argument("--keep", action="store_true", help="keep the services' folders and logs, and name them")
    options = parser.parse_args()
    build_dir = os.path.abspath(options.build_dir)
    os.environ["CHANRELAY_BINARY"] = os.path.abspath(options.binary or os.path.join(build_dir, "chanrelay"))
    os.environ["CHANRELAY_BUILD_DIR"] = build_dir
    skip = set(options.skip.split(","))
    counts = [int(n) for n in options.accounts.split(",") if n]
    rate = 3 * LIMIT["requests"] / LIMIT["per_seconds"]  # channel searches a second
    folder = tempfile.mkdtemp(prefix="chanrelay-pool-bench-", dir=os.environ.get("BENCH_DIR"))
    searches, hedge, streams, missing = {}, None, {}, []
    try:
        if "searches" not in skip:
            print(f"GET / over {len(CHANNELS)} channels at {rate:g} channel searches/s (3x one account's "
                  f"budget of {LIMIT['requests']} per {LIMIT['per_seconds']} s, wait {LIMIT['wait_seconds']} s) "
                  f"for {options.duration:g} s, {DELAY_MS} ms a call:", flush=True)
            for n in counts:
                try:
                    searches[n] = search_run(os.path.join(folder, f"search{n}"), n, options.duration, rate,
                                             [LIMIT])
                    print_search(searches[n], options.duration)
                except Unsupported as why:
                    missing.append(f"--accounts {n}: {why}")
                    print(f"  --accounts {n}: not measured, {why}")
                sys.stdout.flush()
        if "hedge" not in skip:
            print(f"A silent flood wait of {SILENT['wait_seconds']} s on account 0 of {MOST_ACCOUNTS} "
                  f"({SILENT['requests']} searches per {SILENT['per_seconds']} s), one account's budget "
                  f"({HEDGE_RATE:g} channel search/s) for {options.hedge_duration:g} s:", flush=True)
            try:
                hedge = search_run(os.path.join(folder, "hedge"), MOST_ACCOUNTS, options.hedge_duration,
                                   HEDGE_RATE, [LIMIT, SILENT], spread=False)
                print(f"  slowest request {ms(hedge['max'])} of the {HEDGE_GOAL_S:g} s goal "
                      f"({share(hedge['max'], HEDGE_GOAL_S)}), p95 {ms(hedge['p95'])}, unloaded "
                      f"{ms(hedge['unloaded'])}; {hedge['failed']} of {hedge['results']} channel results empty; "
                      f"account 0 met {hedge['flood_waits'][0]} flood waits")
                print_search(hedge, options.hedge_duration)
            except Unsupported as why:
                missing.append(f"hedging: {why}")
                print(f"  not measured, {why}")
            sys.stdout.flush()
        if "streams" not in skip:
            ceiling = BUDGET_BYTES / (STREAM_RTT_MS / 1000)
            print(f"{STREAMS} streams of {STREAM_MIB} MiB videos at {STREAM_RTT_MS} ms per part, each read for "
                  f"{options.stream_seconds:g} s:", flush=True)
            for n in (1, MOST_ACCOUNTS):
                try:
                    streams[n] = stream_run(os.path.join(folder, f"streams{n}"), n, options.stream_seconds)
                    s = streams[n]
                    print(f"  --accounts {n}: aggregate {mib_s(s['aggregate'])} of {n} x 2 MiB per round trip = "
                          f"{mib_s(n * ceiling)} ({share(s['aggregate'], n * ceiling)}), slowest stream "
                          f"{mib_s(s['per_stream_min'])}, first byte p50 {ms(s['first_byte_p50'])}", flush=True)
                    budget_parts = BUDGET_BYTES // (64 << 10)
                    for k, (parts, downloads) in enumerate(s["in_flight"]):
                        print(f"    account {k}: {parts:.1f} parts in flight on average of the {budget_parts} "
                              f"its budget holds ({share(parts, budget_parts)}), {downloads:.1f} downloads "
                              f"running, parts landed {s['round_trips'][k]:.0f} ms after they went "
                              f"(nominal {STREAM_RTT_MS} ms)", flush=True)
                    print(f"    the service (the stand-in inside it): {s['cpu']:.1f} CPU s in {s['wall']:.1f} s, and "
                          f"{s['cpu_wait']:.1f} s its threads waited for a CPU (a loaded machine)", flush=True)
                    print(f"    the stand-in's own ceiling, 2 MiB per round trip as its parts landed: "
                          f"{mib_s(observed_ceiling(s))} ({share(s['aggregate'], observed_ceiling(s))} reached)",
                          flush=True)
                except Unsupported as why:
                    missing.append(f"streams over --accounts {n}: {why}")
                    print(f"  --accounts {n}: not measured, {why}", flush=True)
    finally:
        if options.keep:
            print(f"the services' folders and logs: {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)
    report(searches, hedge, streams, missing, options)


def report(searches, hedge, streams, missing, options):
    print()
    print(f"| GET / over {len(CHANNELS)} channels | empty by a flood wait | empty otherwise | p50 "
          "| p95 (vs. unloaded) | max | Telegram searches per account (budget per account) |")
    print("|---|---|---|---|---|---|---|")
    rows = [(f"--accounts {n}, 3x one account's budget, {options.duration:g} s", r) for n, r in searches.items()]
    if hedge:
        rows.append((f"--accounts {MOST_ACCOUNTS}, silent {SILENT['wait_seconds']} s wait on account 0, "
                     f"one account's budget, {options.hedge_duration:g} s", hedge))
    for name, r in rows:
        print(f"| {name} | {r['flood_failed']} of {r['results']} ({share(r['flood_failed'], r['results'])}) "
              f"| {r['other_failed']} | {ms(r['p50'])} | {ms(r['p95'])} ({r['p95'] / r['unloaded']:.2f}x of "
              f"{ms(r['unloaded'])}) | {ms(r['max'])} | {', '.join(str(q) for q in r['queries'])} "
              f"({budget_over(r['seconds'])}) |")
    if streams:
        ceiling = BUDGET_BYTES / (STREAM_RTT_MS / 1000)
        print()
        print(f"| {STREAMS} streams, {STREAM_RTT_MS} ms per part | aggregate | ceiling (2 MiB per round trip "
              "per account) | share | vs. one account |")
        print("|---|---|---|---|---|")
        for n, s in streams.items():
            versus = f"{s['aggregate'] / streams[1]['aggregate']:.2f}x" if 1 in streams else "—"
            print(f"| --accounts {n} | {mib_s(s['aggregate'])} | {mib_s(n * ceiling)} "
                  f"| {share(s['aggregate'], n * ceiling)} | {versus} |")
    print()
    goals = []
    four = searches.get(MOST_ACCOUNTS)
    if four:
        goals.append((f"{MOST_ACCOUNTS} accounts at 3x: no result empty by a flood wait "
                      f"({four['flood_failed']})", four["flood_failed"] == 0))
        goals.append((f"{MOST_ACCOUNTS} accounts at 3x: p95 {ms(four['p95'])} <= 2x unloaded "
                      f"{ms(four['unloaded'])}", four["p95"] <= 2 * four["unloaded"]))
    one = searches.get(1)
    if one:
        goals.append((f"1 account at 3x: most results empty by a flood wait "
                      f"({share(one['flood_failed'], one['results'])})", one["flood_failed"] > one["results"] / 2))
    if hedge:
        goals.append((f"silent wait on 1 of {MOST_ACCOUNTS}: every search answered within {HEDGE_GOAL_S:g} s "
                      f"(slowest {ms(hedge['max'])}, {hedge['failed']} empty)",
                      hedge["max"] <= HEDGE_GOAL_S and hedge["failed"] == 0))
    if 1 in streams and MOST_ACCOUNTS in streams:
        ratio = streams[MOST_ACCOUNTS]["aggregate"] / streams[1]["aggregate"]
        goals.append((f"{STREAMS} streams over {MOST_ACCOUNTS} accounts: aggregate >= 3.2x one account's "
                      f"({ratio:.2f}x)", ratio >= 3.2))
    for text, met in goals:
        print(f"goal {'met' if met else 'NOT MET'}: {text}")
    for text in missing:
        print(f"goal not measured: {text}")


if __name__ == "__main__":
    main()
