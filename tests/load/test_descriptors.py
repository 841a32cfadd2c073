"""Running out of descriptors: the service started with a limit of 64 open
files, and more connections opened than that.

While it is saturated it must neither crash nor spin (its CPU time stays
low), and the connections it did take must still be answered; once the
connections close it must accept and serve again, with its descriptors back
to their idle count. The cycle is run twice (five times in the long form),
so recovering once is not luck.
"""

import json
import socket
import time
import unittest
import urllib.parse

import loadkit
from loadkit import pick

LIMIT = 64
CONNECTIONS = 150


def fixture():
    messages = [{"id": i + 1, "content": {"@type": "messageText",
                                          "text": f"movie {i} https://pan.quark.cn/s/fd{i:04d}abcdef"}}
                for i in range(10)]
    return {"me": {"first_name": loadkit.FIRST_NAME},
            "channels": {"chan00": {"chat_id": -1001000000400, "title": "Channel", "messages": messages}}}


SEARCH = "/?" + urllib.parse.urlencode({"keyword": "movie", "channelUsername": "chan00", "count": 5})


class OutOfDescriptors(loadkit.ServiceTest):
    @classmethod
    def setUpClass(cls):
        cls.start(fixture(), "chanrelay-load-fds-", nofile=LIMIT)
        cls.search = loadkit.fetch(cls.port, SEARCH)
        assert cls.search.status == 200 and json.loads(cls.search.body)["results"][0].startswith("chan00$$$")
        time.sleep(0.5)
        cls.idle_fds = loadkit.fd_count(cls.running.pid)
        cls.idle_rss = loadkit.rss_kib(cls.running.pid)
        loadkit.figure("descriptors idle", limit=LIMIT, fds=cls.idle_fds, rss_mib=loadkit.mib(cls.idle_rss))

    def assert_serves(self):
        login = loadkit.fetch(self.port, "/login", timeout=10)
        self.assertEqual((login.status, login.body.decode()), (200, "已登录"))
        search = loadkit.fetch(self.port, SEARCH, timeout=10)
        self.assertEqual((search.status, search.body), (200, self.search.body))

    def saturate_once(self, cycle):
        pid = self.running.pid
        clients = []
        try:
            for _ in range(CONNECTIONS):
                clients.append(socket.create_connection((loadkit.HOST, self.port), timeout=10))
            # The service takes connections until no descriptor is left.
            saturated = loadkit.wait_until(lambda: loadkit.fd_count(pid) >= LIMIT, 10)
            self.assertTrue(saturated, f"only {loadkit.fd_count(pid)} descriptors open with {CONNECTIONS} "
                                       f"connections and a limit of {LIMIT}")
            time.sleep(0.5)
            # Saturated, it waits instead of spinning on accept.
            cpu_before, wall_before = loadkit.cpu_seconds(pid), time.time()
            time.sleep(pick(3, 10))
            cpu = loadkit.cpu_seconds(pid) - cpu_before
            wall = time.time() - wall_before
            fds_saturated = loadkit.fd_count(pid)
            loadkit.assert_alive(self, self.running)
            # A connection it took is still answered (the first ones are
            # taken first), and the answer is whole.
            first = clients[0]
            first.sendall(loadkit.request_bytes("/login", close=False))
            answer, rest = loadkit.read_answer(first)
            self.assertEqual((answer.status, answer.body.decode(), rest), (200, "已登录", b""))
            loadkit.figure(f"descriptors saturated (cycle {cycle})", connections=CONNECTIONS,
                           fds=fds_saturated, cpu_share=round(cpu / wall, 3), cpu_s=round(cpu, 2),
                           wall_s=round(wall, 1))
            self.assertLess(cpu / wall, 0.2, "the service spins while it is out of descriptors")
        finally:
            for c in clients:
                c.close()
        # Once they close it serves again, new and waiting connections alike.
        back = loadkit.wait_until(lambda: loadkit.fd_count(pid) <= self.idle_fds, 15)
        self.assertTrue(back, f"{loadkit.fd_count(pid)} descriptors open after the connections closed, "
                              f"{self.idle_fds} at idle:\n" + "\n".join(loadkit.descriptor_targets(pid)))
        self.assert_serves()

    def test_saturate_and_recover(self):
        for cycle in range(pick(2, 5)):
            self.saturate_once(cycle + 1)
        loadkit.settle_and_measure(self, self.running, self.idle_fds, self.idle_rss, "descriptors")

    def test_connections_beyond_the_limit_are_served_in_turn(self):
        """More clients than descriptors, each sending its request at once:
        every one of them is answered, in the order the service gets to it."""
        pid = self.running.pid
        clients = []
        answered = 0
        try:
            for _ in range(CONNECTIONS):
                c = socket.create_connection((loadkit.HOST, self.port), timeout=30)
                c.sendall(loadkit.request_bytes("/login"))
                clients.append(c)
            for c in clients:
                answer, rest = loadkit.read_answer(c)
                self.assertEqual((answer.status, answer.body.decode()), (200, "已登录"))
                answered += 1
        finally:
            for c in clients:
                c.close()
        loadkit.figure("descriptors, requests beyond the limit", connections=CONNECTIONS, answered=answered)
        self.assertTrue(loadkit.wait_until(lambda: loadkit.fd_count(pid) <= self.idle_fds, 15))
        self.assert_serves()


if __name__ == "__main__":
    unittest.main()
