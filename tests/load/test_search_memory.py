"""Resident memory after GET / under load, on a service of its own: wrk at
256 connections against GET / with ten channels, in rounds. RSS must not grow
from round to round (a leak grows with the requests served) and must come
back near its idle level (twice idle plus 20 MiB) once the load is over.
"""

import json
import os
import time
import unittest

import loadkit
from loadkit import pick
from test_search_load import CHANNELS, CONNECTIONS, COUNT, fixture, search_target


@unittest.skipUnless(loadkit.have_wrk(), "wrk is not installed")
class SearchMemory(loadkit.ServiceTest):
    """Resident memory of a service of its own across rounds of GET / load
    with ten channels at 256 connections."""

    @classmethod
    def setUpClass(cls):
        cls.start(fixture(), "chanrelay-load-memory-")

    def test_memory_comes_back_after_search_load(self):
        port, pid = self.running.port, self.running.pid
        expected = loadkit.fetch(port, search_target(CHANNELS))
        self.assertEqual(len(json.loads(expected.body)["results"][9].split("##")), COUNT)
        expected_file = os.path.join(self.folder, "expected.txt")
        with open(expected_file, "wb") as out:
            out.write(expected.body)
        loadkit.fetch(port, "/login")
        time.sleep(1)
        idle_rss, idle_fds = loadkit.rss_kib(pid), loadkit.fd_count(pid)
        after = []
        requests = 0
        sampler = loadkit.Sampler(pid)
        for _ in range(pick(3, 6)):
            result = loadkit.run_wrk(f"http://{loadkit.HOST}:{port}{search_target(CHANNELS)}", expected_file,
                                     connections=CONNECTIONS, seconds=pick(5, 20))
            self.assertEqual((result["mismatched"], sum(result["errors"].values())), (0, 0))
            requests += result["requests"]
            self.assertTrue(loadkit.wait_until(lambda: loadkit.fd_count(pid) <= idle_fds, 15))
            time.sleep(2)
            after.append(loadkit.rss_kib(pid))
        sampler.stop()
        loadkit.figure("GET / memory across rounds", requests=requests, rss_idle_mib=loadkit.mib(idle_rss),
                       rss_peak_mib=loadkit.mib(sampler.peak_rss),
                       rss_after_rounds_mib=[loadkit.mib(a) for a in after])
        loadkit.assert_alive(self, self.running)
        # Back near idle once the load is over (memory freed but kept by the
        # allocator counts: it is what the system sees the service hold).
        loadkit.settle_and_measure(self, self.running, idle_fds, idle_rss, "GET / memory after the rounds")
        # And no growth with the requests served: the last round ends no
        # higher than the first two did.
        self.assertLessEqual(after[-1], max(after[:2]) + 16 * 1024,
                             f"RSS grows from round to round: {[loadkit.mib(a) for a in after]} MiB")


if __name__ == "__main__":
    unittest.main()
