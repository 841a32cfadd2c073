"""Three instances of the shipped binary sharing one index in PostgreSQL,
behind nginx: every instance answers alike, each channel's history is read
by one instance alone, and a channel whose syncing instance is killed is
taken over by another from where the index stands."""

import json
import os
import shutil
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "load"))

import loadkit  # noqa: E402  (starts the binary signed in from a stored session)
import nginx  # noqa: E402
import postgres  # noqa: E402

QUARK = "https://pan.quark.cn/s/3a1f9c2b7d8e"
CHANNELS = {"films": -1001000000701, "news": -1001000000702, "music": -1001000000703}
POSTS = 450
LEASE = 2      # seconds: CHANRELAY_INDEX_LEASE
REREAD = 1     # seconds: CHANRELAY_INDEX_REREAD
LATER_MS = 8000  # the later post, after each instance's stand-in became Ready: well after the kill


def text(post_id, body):
    return {"id": post_id, "date": 1700000000 + post_id,
            "content": {"@type": "messageText", "text": {"@type": "formattedText", "text": body, "entities": []}}}


def fixture():
    channels = {}
    for name, chat_id in CHANNELS.items():
        channels[name] = {
            "chat_id": chat_id, "title": name,
            "messages": [text(i, f"名称：{name}第{i}集 描述：{QUARK}") for i in range(1, POSTS + 1)],
            "later": [{"after_ms": LATER_MS, "add": text(POSTS + 1, f"名称：{name}后来的片 描述：{QUARK}")}]}
    return {"me": {"first_name": loadkit.FIRST_NAME}, "difference_interval_ms": 1000, "channels": channels}


def search(port, channel, keyword):
    query = urllib.parse.urlencode({"channelUsername": channel, "keyword": keyword})
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/?{query}", timeout=30) as answer:
        assert answer.status == 200
        return json.load(answer)["results"]


class InstancesSharingAnIndex(unittest.TestCase):
    def setUp(self):
        self.server = postgres.shared()
        if not os.path.exists(nginx.BINARY):
            self.skipTest(f"no nginx installed at {nginx.BINARY}")
        self.database = self.server.new_database()
        self.instances = []
        for number in range(3):
            folder = tempfile.mkdtemp(prefix=f"chanrelay-instance{number}-")
            self.addCleanup(shutil.rmtree, folder, True)
            running = loadkit.start_service(
                fixture(), folder, stats=True,
                args=("--index", self.server.uri(self.database), "--channels", ",".join(CHANNELS)),
                extra_env={"CHANRELAY_INDEX_LEASE": str(LEASE), "CHANRELAY_INDEX_REREAD": str(REREAD)})
            running.started = time.monotonic()
            self.addCleanup(running.stop)
            self.instances.append(running)
        # Round robin: consecutive searches reach every instance.
        self.balancer = nginx.start([running.port for running in self.instances])
        self.addCleanup(self.balancer.stop)

    def complete(self):
        rows = self.server.sql(self.database, "SELECT username, complete, posts FROM channels")
        return {name: (done == "t", int(posts)) for name, done, posts in rows}

    def history(self, running, name):
        return loadkit.stats(running)["channels"].get(name, {}).get("history", 0)

    def test_one_instance_reads_each_channel_all_answer_alike_and_a_killed_one_is_taken_over(self):
        whole = {name: (True, POSTS) for name in CHANNELS}
        self.assertTrue(loadkit.wait_until(lambda: self.complete() == whole, 30),
                        f"not every channel was read whole: {self.complete()}")

        # Each channel's history is read by one instance alone.
        for name in CHANNELS:
            reads = [self.history(running, name) for running in self.instances]
            self.assertEqual(sum(1 for count in reads if count > 0), 1, f"{name}: history reads {reads}")

        # Every instance, and nginx in front of them, answers alike from the index.
        for name in CHANNELS:
            direct = [search(running.port, name, "第12") for running in self.instances]
            through = [search(self.balancer.port, name, "第12") for _ in range(3)]
            self.assertIn(QUARK, json.dumps(direct[0], ensure_ascii=False))
            for answer in direct[1:] + through:
                self.assertEqual(answer, direct[0])

        # The instance syncing films dies before the later post comes.
        holder = next(running for running in self.instances if self.history(running, "films") > 0)
        holder_reads = self.history(holder, "films")
        others = [running for running in self.instances if running is not holder]
        reads_before = {id(running): self.history(running, "films") for running in others}
        later = "films后来"
        self.assertFalse(any(QUARK in json.dumps(search(running.port, "films", later), ensure_ascii=False)
                             for running in others), "the later post came before the kill: LATER_MS is too short")
        holder.process.kill()
        holder.process.wait()
        killed = time.monotonic()
        posted = max(running.started for running in others) + LATER_MS / 1000
        bound = max(killed, posted) + 2 * LEASE + REREAD

        def lease_holder():
            return self.server.sql(self.database, "SELECT holder FROM sync_leases WHERE username = 'films'")[0][0]
        self.assertIn(f":{holder.pid}:", lease_holder())
        self.assertTrue(loadkit.wait_until(lambda: f":{holder.pid}:" not in lease_holder(), 2 * LEASE + 5,
                                           period=0.1), "films was never taken over")
        taken = time.monotonic() - killed
        print(f"take-over: {taken:.1f} s after the kill, limit {2 * LEASE} s (two lease periods), "
              f"{taken / (2 * LEASE):.0%}", file=sys.stderr)
        self.assertLessEqual(taken, 2 * LEASE + 1)  # a second for the polls of the row

        def found():
            return QUARK in json.dumps(search(self.balancer.port, "films", later), ensure_ascii=False)
        self.assertTrue(loadkit.wait_until(found, bound + 5 - time.monotonic(), period=0.2),
                        "the later post was never found through the others")
        at = time.monotonic()
        print(f"the later post found {at - max(killed, posted):.1f} s after the kill and its posting, "
              f"limit {2 * LEASE + REREAD} s (two lease periods and the re-read), "
              f"{(at - max(killed, posted)) / (2 * LEASE + REREAD):.0%}", file=sys.stderr)
        self.assertLessEqual(at, bound + 1, f"found {at - bound:.1f} s past two lease periods and the re-read")
        # Taken over where the index stood: the history is not read again.
        taker_reads = [self.history(running, "films") - reads_before[id(running)] for running in others]
        self.assertEqual(sum(1 for count in taker_reads if count > 0), 1, f"reads after the kill: {taker_reads}")
        self.assertLess(max(taker_reads), holder_reads / 2, f"read again: {taker_reads} against {holder_reads}")
        self.assertEqual(self.complete()["films"], (True, POSTS + 1))
        for running in others:
            loadkit.assert_alive(self, running)


if __name__ == "__main__":
    unittest.main()
